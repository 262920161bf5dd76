"""Where the commands get frames from: the sensor, through a NimbarClient made
from the command's options and run for --seconds or --frames with a report
once a second, or a data log file, checked through its record index and read
through TamsioPlayback. Also the client's loss counts and the kit's programs
installed beside this one (nimbar-sim, tamsio-pcap)."""
import ipaddress
import os
import shutil
import stat
import sys
import time
from pathlib import Path

from tamsio_cli import values
from tamsio_cli.errors import CliError, warn

DEFAULT_GROUP = "239.255.42.1"
DEFAULT_PORT = 5678
DEFAULT_INTERFACE = "127.0.0.1"
MB = 1_048_576
# Seconds a run waits for its first datagram before it says that nothing arrives.
QUIET_HINT_SECONDS = 3.0


# ---- the sensor --------------------------------------------------------------------------


def add_sensor_options(p, length=True):
    g = p.add_argument_group("sensor")
    g.add_argument("--group", help=f"multicast group the sensor sends to (default {DEFAULT_GROUP})")
    g.add_argument("--port", type=values.port(), help=f"UDP port (default {DEFAULT_PORT})")
    g.add_argument("--interface", help=f"local interface to join the group on (default {DEFAULT_INTERFACE})")
    g.add_argument("--sensor", metavar="ADDR", help="take datagrams only from the sensor at this IPv4 address "
                   "(default: any sender)")
    g.add_argument("--config", metavar="FILE", help="client configuration (JSON); --group, --port and "
                   "--interface override its receiver addresses")
    g.add_argument("--valid-only", action="store_true", help="drop invalid points in the client")
    if length:
        g.add_argument("--seconds", type=values.seconds("--seconds"),
                       help="stop after this many seconds (default: Ctrl+C)")
        g.add_argument("--frames", type=values.count("--frames"), help="stop after this many frames")


def _is_ipv4(text, multicast=False):
    try:
        a = ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return a.is_multicast or not multicast


def listening_on(config):
    """"GROUP:PORT via INTERFACE" of a client configuration, as a hint names it."""
    multicast = config.to_dict()["receiver"]["multicast"]
    host, _, port = multicast["bind_addr"].rpartition(":")
    return f"{multicast['group_addr'] or host}:{port} via {multicast['interface_addr']}"


def make_client(args):
    """A started NimbarClient on the sensor options of `args`; `args.listening_on`
    becomes where it listens ("GROUP:PORT via INTERFACE")."""
    import tamsio_api

    if args.config:
        must_exist(args.config, "configuration file", "no such configuration file")
        try:
            config = tamsio_api.NimbarConfig.from_json(args.config)
        except ValueError as e:
            raise CliError(f"{args.config}: {str(e).splitlines()[0]}") from None
    else:
        config = tamsio_api.NimbarConfig()
    if not args.config or any(v is not None for v in (args.group, args.port, args.interface)):
        group = DEFAULT_GROUP if args.group is None else args.group
        port = DEFAULT_PORT if args.port is None else args.port
        interface = DEFAULT_INTERFACE if args.interface is None else args.interface
        try:
            if not ipaddress.IPv4Address(group).is_multicast:
                raise ValueError("not a multicast group")
            ipaddress.IPv4Address(interface)
        except ValueError:
            bad = group if args.group is not None and not _is_ipv4(group, multicast=True) else interface
            what = "--group" if bad == group else "--interface"
            raise CliError(f"{what} {bad}: not an IPv4 {'multicast group' if what == '--group' else 'address'}") \
                from None
        if not 0 < port < 65536:
            raise CliError(f"--port {port}: not a port number (1 to 65535)")
        config.set_bind_addr(f"{group}:{port}")
        config.set_group_addr(group)
        config.set_interface_addr(interface)
    if args.sensor is not None:
        if not _is_ipv4(args.sensor) or ipaddress.IPv4Address(args.sensor).is_multicast:
            raise CliError(f"--sensor {args.sensor}: not an IPv4 address")
        config.set_source_addr(args.sensor)
    config.set_keep_invalid_points(not args.valid_only)
    args.listening_on = listening_on(config)
    try:
        client = tamsio_api.NimbarClient(config)
        client.start()
    except OSError as e:
        raise CliError(str(e).splitlines()[0]) from None
    return client


class Losses:
    """Datagrams lost and dropped so far, from the client's statistics."""

    def __init__(self, client):
        self.client = client

    def read(self):
        s = self.client.stats()
        lost = s.peaks_lost + s.heartbeats_lost
        dropped = s.backpressure_drops + s.ramps_dropped + s.undecodable
        return lost, dropped


class SensorRun:
    """A started client run until Ctrl+C, --seconds or --frames: on_frame sees
    every frame (returning False ends the run), on_second is called once a
    second. When no datagram at all has arrived after QUIET_HINT_SECONDS, one
    line on standard error says where the client listens. The client is
    stopped at the end, whatever ends the run."""

    def __init__(self, client, seconds=None, frames=None, listening_on=None):
        self.client = client
        self.seconds = seconds
        self.max_frames = frames
        self.losses = Losses(client)
        self.listening_on = listening_on

    def nothing_received(self):
        s = self.client.stats()
        return s.peaks_received + s.heartbeats_received + s.undecodable + s.foreign_datagrams == 0

    def on_frame(self, frame):
        return True

    def on_second(self, elapsed):
        pass

    def run(self):
        """(frames, seconds) of the run."""
        started = time.monotonic()
        report_at = started + 1.0
        hint_at = started + QUIET_HINT_SECONDS if self.listening_on else None
        count = 0
        try:
            while self.client.is_running():
                now = time.monotonic()
                if hint_at is not None and now >= hint_at:
                    hint_at = None
                    if self.nothing_received():
                        print(f"nothing received on {self.listening_on}; is the sensor streaming there?",
                              file=sys.stderr, flush=True)
                if self.seconds is not None and now - started >= self.seconds:
                    break
                if self.max_frames is not None and count >= self.max_frames:
                    break
                frame = self.client.receive_frame(min(0.1, max(0.0, report_at - now)))
                if frame is not None:
                    count += 1
                    if self.on_frame(frame) is False:
                        break
                if time.monotonic() >= report_at:
                    self.on_second(time.monotonic() - started)
                    report_at += 1.0
        except KeyboardInterrupt:
            pass
        finally:
            self.client.stop()
        return count, time.monotonic() - started


def live_frame(args, skip, timeout):
    """The frame after the first `skip` the sensor sends within `timeout` seconds, or None."""
    seen, frame = 0, None
    client = make_client(args)
    try:
        deadline = time.monotonic() + timeout
        while seen <= skip and time.monotonic() < deadline and client.is_running():
            f = client.receive_frame(0.1)
            if f is not None:
                seen += 1
                frame = f
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()
    return frame if seen > skip else None


# ---- a data log file -------------------------------------------------------------------------


def must_exist(path, kind="data log file", missing="no such file"):
    """Refuses a path that is not a regular file to read (missing, a folder, a FIFO that would wait
    for a writer, a symbolic link that loops) or whose name the kit cannot open (not UTF-8); `kind`
    names the file the command wants, `missing` what it says when there is none."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise CliError(f"{path}: {missing}") from None
    except OSError as e:
        raise CliError(f"{path}: {e.strerror or e}") from None
    if stat.S_ISDIR(mode):
        raise CliError(f"{path}: a folder, not a {kind}")
    if not stat.S_ISREG(mode):
        raise CliError(f"{path}: not a regular file (a FIFO, socket or device), not a {kind}")
    try:
        os.fspath(path).encode("utf-8")
    except UnicodeEncodeError:
        raise CliError(f"{path}: the file name is not UTF-8; rename or link it to a UTF-8 name") from None


class Recording:
    """A data log file checked through its RecordIndex (`index`); frames() reads it through
    TamsioPlayback. A file whose only damage is a cut tail (it ends inside the header or the
    payload of the record after its last complete one, as a recorder stopped mid-write or a copy
    cut short leaves it) gives its complete frames, with one warning on standard error when it is
    opened; any other damage (the core's index says which), and every failure, is a CliError
    naming the file. Frames are numbered by position among the frame records (`frames_at` holds
    their record numbers), as len() and playback[i] number them."""

    def __init__(self, path):
        import tamsio_api
        from tamsio_api import record_checks

        self.path = path
        must_exist(path)
        try:
            with open(path, "rb"):
                pass
            self.index = tamsio_api.RecordIndex(path)
        except OSError as e:
            raise CliError(f"{path}: {e}") from None
        damage = record_checks.damage(self.index)
        if damage:
            raise CliError(f"{path}: {damage}")
        self.frames_at = record_checks.frame_records(self.index.records)
        self.cut_short = self.index.cut_tail
        self.warned = False
        if self.cut_short:
            last = self._last_complete_frame()
            if last is not False:  # else that record is damaged too, and reading it ends the command
                self._reached_cut(last)

    def _last_complete_frame(self):
        """The frame index of the last complete record that holds a frame, None when none does, False
        when that record's message cannot be read."""
        import numpy as np
        import tamsio_api

        if len(self.frames_at) == 0:
            return None
        record = self.index.records[self.frames_at[-1]]
        try:
            with open(self.path, "rb") as f:
                f.seek(int(record["offset"]) + self.index.RECORD_HEADER_SIZE)
                return tamsio_api.TamsioFrame.from_bytes(f.read(int(record["data_size"]))).frame_index
        except (OSError, ValueError):
            return False

    def _reached_cut(self, last_frame_index):
        """Warns once of the cut tail, after the frame index of the last frame before it."""
        if self.cut_short and not self.warned:
            self.warned = True
            after = "before its first frame" if last_frame_index is None else f"after frame {last_frame_index}"
            warn(f"{self.path}: cut short {after} ({self.cut_short}); using the complete frames")

    def __len__(self):
        """The number of frames: the frame records."""
        return len(self.frames_at)

    def position(self, record):
        """The frame position of frame record number `record`."""
        import numpy as np

        return int(np.searchsorted(self.frames_at, record))

    def timestamps(self):
        """Each frame's record timestamp in seconds since the Unix epoch, in file order."""
        records = self.index.records[self.frames_at]
        return [int(s) + int(ns) * 1e-9
                for s, ns in zip(records["timestamp_seconds"], records["timestamp_nanoseconds"])]

    def frames(self, filter_points=False):
        """The frames of the file, in order; one that cannot be read ends the command."""
        for _, frame in self.records(filter_points):
            yield frame

    def records(self, filter_points=False, positions=None):
        """(record number, frame) of each readable frame, in file order, counting records from 0; only
        those whose numbers are in `positions` (ascending, as selection.select gives them) when it is
        given, reading no further than the last of them, nor past the records the file held when it was
        opened (a recorder may still be appending to it). The numbers of the invalid frames playback
        skips (with a warning) collect in `skipped`; a record that cannot be read ends the command, named
        by its number; the cut tail ends the reading with the one warning this Recording gives."""
        import warnings

        import tamsio_api

        wanted = None
        if positions is not None:
            wanted = set(int(p) for p in positions)
            if not wanted:
                return
            end = max(wanted)

        self.skipped = []
        playback = tamsio_api.TamsioPlayback(filter_points=filter_points)
        try:
            playback.open(str(self.path))
        except OSError as e:
            raise CliError(f"{self.path}: {e}") from None
        done = 0  # records read so far
        if wanted:
            # Straight to the first chosen record: the frames before it are not read at all.
            frames_before = self.position(min(wanted))
            if frames_before:
                try:
                    playback.seek(frames_before)
                except (OSError, IndexError) as e:
                    raise CliError(f"{self.path}: {e}") from None
                done = playback.records_read
        last = None  # frame index of the last frame read
        while True:
            try:
                with warnings.catch_warnings():
                    # The cut tail's warning is this Recording's own, given once.
                    warnings.simplefilter("ignore", UserWarning)
                    frame = next(playback)
            except StopIteration:
                self.skipped.extend(range(done, min(playback.records_read, len(self.index))))
                self._reached_cut(last)
                return
            except OSError as e:
                # The failing record is the last one read, unless its header could not be read at all.
                failed = max(done, playback.records_read - 1)
                raise CliError(f"{self.path}: damaged: frame record {failed}: {e}") from None
            record = playback.records_read - 1
            if record >= len(self.index):  # appended after the file was opened: not part of this reading
                self.skipped.extend(range(done, len(self.index)))
                self._reached_cut(last)
                return
            self.skipped.extend(range(done, record))
            done = record + 1
            last = frame.frame_index
            if wanted is None or record in wanted:
                yield record, frame
            if wanted is not None and record >= end:
                return


# ---- the kit's programs --------------------------------------------------------------------


def find_tool(name):
    """The installed program `name` (the wheel's own, beside this interpreter or on PATH), else a
    build's, else None."""
    try:
        import tamsio_programs
    except ImportError:
        pass
    else:
        found = tamsio_programs.program_path(name)
        if found:
            return found
    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    found = shutil.which(name)
    if found:
        return found
    repo = Path(__file__).resolve().parent.parent.parent
    for built in sorted(repo.glob(f"build/*/tools/{name}")):
        return str(built)
    return None
