"""Type stubs for the tamsio_api extension module (host kit of the Nimbar LiDAR)."""

import datetime
import enum
import numpy as np
import numpy.typing as npt
from types import TracebackType
from typing import Any, ClassVar, Iterator, Sequence, SupportsFloat, SupportsIndex, TypeAlias, overload

# What the arguments take: integers through __index__ (int, NumPy integers),
# real numbers through __float__ or __index__, bools as bool or NumPy's bool_
# (never the int 1). A str must be encodable as UTF-8 (ValueError otherwise).
_Int: TypeAlias = SupportsIndex
_Real: TypeAlias = SupportsFloat | SupportsIndex
_Bool: TypeAlias = bool | np.bool_

class TamsioFrame:
    """Python-exposed frame containing point cloud data"""

    def __init__(self) -> None: ...
    @property
    def n_points(self) -> int: ...
    @property
    def n_valid_points(self) -> int: ...
    @property
    def frame_index(self) -> int: ...
    @property
    def timestamp(self) -> float: ...
    @property
    def timestamp_ns(self) -> int:
        """Frame time in nanoseconds since the Unix epoch, exactly"""
    @property
    def config(self) -> str:
        """Configuration text carried with the frame (empty in the frames this kit builds)"""
    @property
    def device_id(self) -> str: ...
    def describe(self) -> None: ...
    def valid_mask(self) -> list[bool]: ...
    def xyz(self) -> npt.NDArray[np.float32]: ...
    def valid_xyz(self) -> npt.NDArray[np.float32]: ...
    def xyzv(self) -> npt.NDArray[np.float32]: ...
    def valid_xyzv(self) -> npt.NDArray[np.float32]: ...
    def spherical(self, degrees: _Bool | None = None) -> npt.NDArray[np.float32]: ...
    def valid_spherical(self, degrees: _Bool | None = None) -> npt.NDArray[np.float32]: ...
    def spherical_v(self, degrees: _Bool | None = None) -> npt.NDArray[np.float32]: ...
    def valid_spherical_v(self, degrees: _Bool | None = None) -> npt.NDArray[np.float32]: ...
    def points(self) -> npt.NDArray[np.float32]: ...
    def valid_points(self) -> npt.NDArray[np.float32]: ...
    def points_extended(self) -> npt.NDArray[np.float32]: ...
    def valid_points_extended(self) -> npt.NDArray[np.float32]: ...
    def special_test(self) -> npt.NDArray[np.float32]: ...
    def valid_special_test(self) -> npt.NDArray[np.float32]: ...
    @staticmethod
    def xyz_columns() -> list[str]: ...
    @staticmethod
    def xyzv_columns() -> list[str]: ...
    @staticmethod
    def spherical_columns() -> list[str]: ...
    @staticmethod
    def spherical_v_columns() -> list[str]: ...
    @staticmethod
    def points_columns() -> list[str]: ...
    @staticmethod
    def points_extended_columns() -> list[str]: ...
    @staticmethod
    def special_test_columns() -> list[str]: ...
    # Typed columns, the range image and the message bytes.
    def to_structured(self, valid_only: _Bool | None = None) -> np.ndarray[Any, np.dtype[np.void]]:
        """Every point as one record; fields as in structured_dtype()."""
    @staticmethod
    def structured_dtype() -> np.dtype[np.void]:
        """x, y, z, radial_vel, snr_linear, calibrated_reflectance, noise_mean_estimate,
        min_ramp_snr (float32), nanosecs_since_frame (int32), point_index (uint32),
        azimuth_idx, elevation_idx, drop_reason (uint16)."""
    def xyz_view(self) -> npt.NDArray[np.float32]:
        """Read-only (N, 3) view of the frame's own points; keeps the frame alive."""
    def records_view(self) -> np.ndarray[Any, np.dtype[np.void]]:
        """Read-only view of the frame's own 44-byte point records; keeps the frame alive."""
    @staticmethod
    def records_dtype() -> np.dtype[np.void]:
        """nanosecs_since_frame (int32), point_index (uint32), x, y, z, radial_vel, snr_linear,
        calibrated_reflectance, noise_mean_estimate, min_ramp_snr (float32), drop_reason (uint16)."""
    def range_image(self, field: str | None = None, keep_invalid: _Bool | None = None) -> npt.NDArray[np.float32]:
        """Elevation-by-azimuth image of one field (default range), NaN where no point is."""
    def to_bytes(self) -> bytes:
        """The frame as a Cap'n Proto TamsioFrame message."""
    @staticmethod
    def from_bytes(data: bytes | bytearray | memoryview) -> TamsioFrame:
        """A frame from its message bytes; ValueError if they cannot be decoded."""
    def __copy__(self) -> TamsioFrame: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> TamsioFrame: ...

class DropReason(enum.IntEnum):
    """Why a point is invalid: the values of its drop_reason, 1 (Valid) for a valid point."""

    Unknown = 0
    Valid = 1
    InvalidPeak = 2
    Reserved3 = 3
    InvalidPeakZeroNme = 4
    Reserved5 = 5
    Reserved6 = 6
    Reserved7 = 7
    Reserved8 = 8
    InvalidInterpolation = 9
    Reserved10 = 10
    Reserved11 = 11
    AzimuthBoundsExceeded = 12
    ElevationBoundsExceeded = 13
    InvalidPeakSnrThreshold = 14
    Reserved15 = 15
    OutlierRejection = 16
    Reserved17 = 17
    Reserved18 = 18
    Reserved19 = 19
    TimestampMismatch = 20
    Rejected = 21

class TamsioClientStats(tuple[int, ...]):
    """Counts of a TamsioClient since its creation, final once it is closed (a named tuple).
    Each field is the figure that the client's summary logs when it is released."""

    _fields: ClassVar[tuple[str, ...]]
    def __init__(self, iterable: Sequence[int] = (), /) -> None: ...
    def _asdict(self) -> dict[str, int]:
        """A dict of each field's name and value, in field order."""
    @property
    def frames_read(self) -> int: ...
    @property
    def frames_dropped(self) -> int: ...
    @property
    def point_groups_received(self) -> int: ...
    @property
    def point_groups_dropped(self) -> int: ...
    @property
    def undecodable(self) -> int: ...
    @property
    def foreign_datagrams(self) -> int: ...

class TamsioClient:
    """Python wrapper for PointsClient
    Provides simple interface for receiving frames over UDP

    The client runs from its creation until it is closed (close(), the end of a
    `with` block, or the object's release)."""

    def __init__(
        self,
        bind_addr: str,
        group_addr: str,
        interface_addr: str,
        filter_points: bool | None = None,
        use_msg_stamps: bool | None = None,
        track_timing: bool | None = None,
        disable_spn: bool | None = None,
        source_addr: str | None = None,
    ) -> None:
        """Create a new multicast client (raises OSError "Failed to create runtime: ..." or
        "Failed to create client: ..."). Releasing the object shuts the client and its runtime down."""
    def try_receive_frame(self) -> TamsioFrame | None:
        """Try to get the latest frame if available

        Returns:
            TamsioFrame if new data is available, None otherwise"""
    # Waiting instead of polling, statistics, and `with TamsioClient(...) as client:`,
    # with the names and meanings of NimbarClient's.
    def receive_frame(self, timeout: _Real | None = None) -> TamsioFrame | None:
        """The next frame not returned before, waiting up to timeout seconds (None: no limit)
        without holding the interpreter lock; None on timeout, once closed, or once Ctrl+C (or
        another console shutdown signal) came during a wait: the client takes those signals
        only while it waits, and afterwards returns None at once."""
    def frames(self, timeout: _Real | None = None) -> Iterator[TamsioFrame]:
        """receive_frame(timeout) until it gives None: until close(), Ctrl+C during a wait or a timeout."""
    def stats(self) -> TamsioClientStats:
        """Counts since creation, final once closed."""
    def close(self) -> None:
        """Release the client (socket closed, summary logged, runtime shut down); safe to repeat."""
    def __enter__(self) -> TamsioClient: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...

class NimbarConfig:
    """Configuration for the Nimbar LiDAR pipeline.

    Construct either from a JSON file or with defaults and setters."""

    def __init__(self) -> None: ...
    @staticmethod
    def from_json(path: str) -> NimbarConfig:
        """Load a NimbarConfig from a JSON file. Raises ValueError with the whole cause chain,
        or for a path that cannot be encoded as UTF-8."""
    def __repr__(self) -> str: ...
    def set_bind_addr(self, v: str) -> None: ...
    def set_group_addr(self, v: str) -> None: ...
    def set_interface_addr(self, v: str) -> None: ...
    def set_source_addr(self, v: str) -> None: ...
    def set_use_msg_timestamp(self, v: _Bool) -> None: ...
    def set_batch_size(self, v: _Int) -> None: ...
    def set_recv_buffer_size(self, v: _Int) -> None: ...
    def set_receiver_channel_capacity(self, v: _Int) -> None: ...
    def set_peaks_per_frame(self, v: _Int) -> None: ...
    def set_pfa(self, v: _Real) -> None: ...
    def set_real_only_channels(self, channels: Sequence[_Int]) -> None: ...
    def set_vel_corr_file(self, path: str) -> None: ...
    def set_vel_corr_factor(self, v: _Real) -> None: ...
    def set_refl_scale_file(self, path: str) -> None: ...
    def set_bandwidth_hz(self, v: _Real) -> None: ...
    def set_elevation_fov_deg(self, v: _Real) -> None: ...
    def set_force_positive_range(self, v: _Bool) -> None: ...
    def set_discard_first_n_peaks(self, v: _Int) -> None: ...
    def set_keep_invalid_points(self, v: _Bool) -> None: ...
    def set_range_min(self, v: _Real) -> None: ...
    def set_range_max(self, v: _Real) -> None: ...
    def set_doppler_min(self, v: _Real) -> None: ...
    def set_doppler_max(self, v: _Real) -> None: ...
    def set_azimuth_deg_min(self, v: _Real) -> None: ...
    def set_azimuth_deg_max(self, v: _Real) -> None: ...
    def set_elevation_deg_min(self, v: _Real) -> None: ...
    def set_elevation_deg_max(self, v: _Real) -> None: ...
    def set_spatial_range_threshold(self, v: _Real) -> None: ...
    def set_spatial_doppler_threshold(self, v: _Real) -> None: ...
    def set_spatial_min_neighbors(self, v: _Int) -> None: ...
    def set_interp_range_threshold(self, v: _Real) -> None: ...
    def set_interp_doppler_threshold(self, v: _Real) -> None: ...
    def set_missing_elevations(self, v: Sequence[_Int]) -> None: ...
    def set_mirror_peaks(self, v: _Bool) -> None: ...
    def set_mirror_group_addr(self, v: str) -> None: ...
    def set_mirror_bind_addr(self, v: str) -> None: ...
    def set_eval_mode(self, v: _Bool) -> None: ...
    def set_report_dir(self, v: str) -> None: ...
    # Reading the configuration back.
    def to_dict(self) -> dict[str, dict[str, Any]]:
        """Every section and key as plain values (absent optionals as None)."""
    def to_json(self, path: str) -> None:
        """Write a JSON file that from_json reads back to the same configuration.
        ValueError for NaN or infinite values, OSError when the file cannot be written."""

class NimbarClientStats(tuple[int, ...]):
    """Counts of a NimbarClient's current run, or of its latest run once stopped (a named tuple)."""

    _fields: ClassVar[tuple[str, ...]]
    def __init__(self, iterable: Sequence[int] = (), /) -> None: ...
    def _asdict(self) -> dict[str, int]:
        """A dict of each field's name and value, in field order."""
    @property
    def peaks_received(self) -> int: ...
    @property
    def peaks_lost(self) -> int: ...
    @property
    def peaks_duplicated(self) -> int: ...
    @property
    def heartbeats_received(self) -> int: ...
    @property
    def heartbeats_lost(self) -> int: ...
    @property
    def heartbeats_duplicated(self) -> int: ...
    @property
    def backpressure_drops(self) -> int: ...
    @property
    def undecodable(self) -> int: ...
    @property
    def ramps_received(self) -> int: ...
    @property
    def ramps_dropped(self) -> int: ...
    @property
    def ramps_duplicated(self) -> int: ...
    @property
    def frames_published(self) -> int: ...
    @property
    def frames_read(self) -> int: ...
    @property
    def frames_skipped(self) -> int: ...
    @property
    def peaks_reordered(self) -> int: ...
    @property
    def ramps_late(self) -> int: ...
    @property
    def foreign_datagrams(self) -> int: ...
    @property
    def peaks_stray(self) -> int: ...
    @property
    def sensor_restarts(self) -> int: ...

class NimbarClient:
    """Python client for receiving frames from a Nimbar LiDAR sensor.

    Creation and start() raise OSError ("Failed to create NimbarClient: ...",
    "Failed to start NimbarClient: ..."). Releasing the object stops the client
    and waits until its worker threads have exited."""
    def __init__(self, config: NimbarConfig) -> None: ...
    def start(self) -> None:
        """Start receiving and processing data."""
    def stop(self) -> None:
        """Stop receiving and processing data. Safe to call multiple times."""
    def try_receive_frame(self) -> TamsioFrame | None:
        """The newest frame not returned before, or None."""
    def is_running(self) -> bool:
        """True if the client is running and no OS shutdown has been requested."""
    def wait_for_shutdown(self) -> None:
        """Block until an OS shutdown signal or stop(); Python signal handlers still run."""
    # Waiting instead of polling, statistics, and `with NimbarClient(config) as client:`.
    def receive_frame(self, timeout: _Real | None = None) -> TamsioFrame | None:
        """The next frame not returned before, waiting up to timeout seconds (None: no limit)
        without holding the interpreter lock; None on timeout or when the client does not run."""
    def frames(self, timeout: _Real | None = None) -> Iterator[TamsioFrame]:
        """receive_frame(timeout) until it gives None: until stop(), Ctrl+C or a timeout."""
    def stats(self) -> NimbarClientStats:
        """Counts of the current run, or of the latest run once stopped."""
    def __enter__(self) -> NimbarClient: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...

__version__: str

def init_tamsio_logging() -> None: ...
def example_config() -> str:
    """Path of the example client configuration installed with the module (every key at its default).
    FileNotFoundError when this installation does not carry it."""
def create_default_frame() -> TamsioFrame: ...
def create_test_frame(
    timestamp_seconds: _Int | None = None,
    timestamp_nanoseconds: _Int | None = None,
    frame_index: _Int | None = None,
    elevations: _Int | None = None,
    azimuths: _Int | None = None,
    range: _Real | None = None,
    drop_center: _Bool | None = None,
) -> TamsioFrame: ...

# ---- Recording and playback ---------------------------------------------------

import os
from types import TracebackType
from typing import ClassVar, Iterator, Literal

class RecordStatus:
    """Simple result status for recording operations"""

    OK: ClassVar[RecordStatus]
    """Frame recorded successfully, continue recording"""
    SPLIT: ClassVar[RecordStatus]
    """Frame recorded, but file was split due to reaching limits"""
    STOP: ClassVar[RecordStatus]
    """Recording limit reached, should stop recording"""

    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class TamsioRecorder:
    """Python wrapper for TamsioRecorder
    Provides interface for recording frames to disk with automatic file splitting

    Sizes are in MB of 1,048,576 bytes. Every failure raises OSError."""

    def __init__(
        self,
        output_path: str | os.PathLike[str],
        timestamp_filename: _Bool | None = None,
        frames_per_file: _Int | None = None,
        duration_per_file: _Int | None = None,
        size_per_file_mb: _Int | None = None,
        max_total_frames: _Int | None = None,
        max_total_duration: _Int | None = None,
        max_total_size_mb: _Int | None = None,
        buffer_size_mb: _Int | None = None,
    ) -> None: ...
    def record_frame(self, frame: TamsioFrame) -> RecordStatus:
        """Record a frame: RecordStatus.OK, SPLIT (first frame of a new file) or STOP (a total limit is reached)."""
    def finalize(self) -> None:
        """Finalize the recording and close the current file. A second call does nothing."""
    @property
    def frames_recorded(self) -> int: ...
    @property
    def split_count(self) -> int: ...
    @property
    def paths(self) -> list[str]:
        """Paths of the files created so far, in order (kept after finalize)."""
    @property
    def is_active(self) -> bool: ...
    def __enter__(self) -> TamsioRecorder: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> bool: ...

class TamsioPlayback:
    """Python wrapper for TamsioPlayback
    Provides simple frame-by-frame playback control

    Iterating yields TamsioFrame objects, paced to the recorded timing when a
    rate is given, starting over at the end with loopback, and skipping invalid
    frames with a warning on standard error. Failures raise OSError; a rate that
    is not a positive finite number raises ValueError."""

    def __init__(
        self, rate: _Real | None = None, loopback: _Bool | None = None, filter_points: _Bool | None = None
    ) -> None: ...
    def open(self, file_path: str | os.PathLike[str]) -> None: ...
    def open_many(self, file_paths: Sequence[str | os.PathLike[str]]) -> None:
        """Open several data log files as one recording, in the order given (a split recording's
        NAME.000.tmso, NAME.001.tmso, ...), and stand at the first frame. Every file is checked and
        its record headers walked now: OSError naming the file when one cannot be read, is damaged
        (RecordIndex.damage), or is cut short but is not the last; a last file cut short at its tail
        is read up to its last complete frame, with one UserWarning naming it. Read errors name their
        file."""
    def reset(self) -> None:
        """Go back to the first frame; a paced run keeps its timing."""
    def __len__(self) -> int:
        """The number of frames (records whose header says TamsioFrame) in every open file; walks the
        record headers on first use. OSError without a file, or with the damage's text for a damaged
        file (RecordIndex.damage)."""
    @overload
    def __getitem__(self, key: SupportsIndex) -> TamsioFrame: ...
    @overload
    def __getitem__(self, key: slice) -> list[TamsioFrame]: ...
    def __getitem__(self, key: SupportsIndex | slice) -> TamsioFrame | list[TamsioFrame]:
        """Frame i as iterating from the start yields it, or a list of frames for a slice
        (playback[10:200:5]); negative indices count from the end. IndexError past the end;
        OSError when the frame cannot be read, as iterating over it would raise. The iteration
        position does not move."""
    def seek(self, index: SupportsIndex) -> None:
        """Stand before frame `index` (negative counts from the end; len(self) stands at the end):
        iteration continues with that frame and frame_index becomes the index. A paced run starts
        over. IndexError outside -len(self)..len(self)."""
    def between(self, t0: SupportsIndex | datetime.datetime | None = None,
                t1: SupportsIndex | datetime.datetime | None = None) -> list[TamsioFrame]:
        """The frames whose sensor time (the record's timestamp) t has t0 <= t < t1, in frame order:
        t0 is included, t1 is not; None leaves that side open. Times are ints (or numpy integers) of
        nanoseconds since the Unix epoch, or datetime objects with a time zone (a naive datetime raises
        ValueError)."""
    @property
    def paths(self) -> list[str]:
        """The files being played, in order: the opened file, or open_many's files."""
    def record_index(self) -> RecordIndex:
        """The RecordIndex of the open file: walked on the first call, then kept until another
        file is opened; the playback's position does not move. OSError "No file is open" without a file."""
    @property
    def is_open(self) -> bool: ...
    @property
    def frame_index(self) -> int: ...
    @property
    def records_read(self) -> int:
        """Records read since open or reset, skipped invalid frames and a failed record included."""
    @property
    def frame_timestamp(self) -> float: ...
    @property
    def rate(self) -> float | None: ...
    @property
    def loopback(self) -> bool: ...
    def __iter__(self) -> Iterator[TamsioFrame]: ...
    def __next__(self) -> TamsioFrame: ...
    def __enter__(self) -> TamsioPlayback: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> bool: ...

class RecordIndex:
    """The records of a Tamsio data log file, from one pass over their headers

    Payloads are not read: each record's offset, timestamp, payload size,
    running record number, message version and message type, and what follows the last
    complete record. A damaged file is described, not refused."""

    FIRST_RECORD_OFFSET: ClassVar[int]
    """Byte offset of the first record (the prefix and file header before it): 36"""
    RECORD_HEADER_SIZE: ClassVar[int]
    """Bytes of each record's header: 26"""

    def __init__(self, file_path: str | os.PathLike[str]) -> None:
        """Walk the record headers of a data log file; OSError when it cannot be read."""
    def __len__(self) -> int: ...
    @property
    def records(self) -> np.ndarray[Any, np.dtype[np.void]]:
        """The complete records in file order, read-only: offset (uint64), timestamp_seconds (int64),
        timestamp_nanoseconds (int32), data_size, frame_index_log (uint32: the recording's running
        record number, not the frame's index), message_version (uint32, packed), message_type (uint16)."""
    @property
    def file_size(self) -> int: ...
    @property
    def end(self) -> Literal["complete", "no_signature", "file_header_cut", "record_header_cut", "payload_cut",
                             "record_too_long", "length_past_message", "bad_file_header", "bad_record_header",
                             "unsupported"]:
        """What follows the last complete record: nothing, a cut tail (record_header_cut, payload_cut:
        the complete frames are used) or damage (every other value: refused by every face)."""
    @property
    def end_offset(self) -> int:
        """First byte after the complete records and the headers before them."""
    @property
    def cut_data_size(self) -> int | None:
        """Payload size declared by the record the end of the file cuts short (or whose length is above
        the limit)."""
    @property
    def damage(self) -> str | None:
        """The error text playback meets at end_offset, naming the record and byte, or None where the
        file ends readably (complete, or a cut tail)."""
    @property
    def cut_tail(self) -> str | None:
        """How the record after the last complete one is cut short ("frame record 7 at byte 4130 has
        512 of its 4096 payload bytes"), or None when the file does not end in a cut tail."""
    @property
    def created_seconds(self) -> int | None: ...
    @property
    def created_nanoseconds(self) -> int | None: ...
    @property
    def api_version(self) -> int | None:
        """Packed interface version of the writer."""
    @staticmethod
    def version_text(packed: _Int) -> str:
        """The short form (0.7.1-dev) of a packed version."""
