"""Reading Tamsio data log files for the command line: the file's headers and
records walked without decoding frames (for damage, versions and time span),
and frames read through `TamsioPlayback`."""
import os
import struct

PREFIX = struct.Struct("<4sI")            # magic, file_header_size
FILE_HEADER = struct.Struct("<qiIIQ")     # created s, created ns, api_version, frame_header_size, total_frames
RECORD_HEADER = struct.Struct("<qiIIIH")  # ts s, ts ns, message_version, frame_index_log, data_size, message_type
FIRST_RECORD = PREFIX.size + FILE_HEADER.size
KINDS = {0: "Unknown", 1: "Proto", 2: "API"}


class Damaged(Exception):
    """A file that is not a complete Tamsio data log; the text names where."""


def unpack_version(packed):
    """'0.7.1-dev' style text of a packed version, as the data log stores them."""
    b0 = packed & 0xFF
    kind = b0 & 15 if (b0 & 15) < 5 else 0
    stage = 0 if b0 == 0 or b0 >= 128 else (b0 >> 4) & 7
    text = f"{packed >> 24}.{(packed >> 16) & 0xFF}.{(packed >> 8) & 0xFF}"
    if stage == 1:
        text += "-dev"
    elif stage not in (0, 5):
        text += f"-stage{stage}"
    return text, KINDS[kind]


class RecordInfo:
    __slots__ = ("position", "offset", "seconds", "nanoseconds", "message_version", "frame_index_log", "data_size",
                 "message_type")

    def __init__(self, position, offset, fields):
        self.position, self.offset = position, offset
        (self.seconds, self.nanoseconds, self.message_version, self.frame_index_log, self.data_size,
         self.message_type) = fields

    @property
    def timestamp(self):
        return self.seconds + self.nanoseconds * 1e-9


def walk(path):
    """(file header dict, list of RecordInfo) of a data log; raises Damaged or OSError."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(FIRST_RECORD)
        if len(head) < PREFIX.size or head[:4] != b"TMSO":
            raise Damaged("not a Tamsio data log (no TMSO signature at byte 0)")
        if len(head) < FIRST_RECORD:
            raise Damaged(f"file header cut short: {len(head)} of {FIRST_RECORD} bytes")
        created_s, created_ns, api_version, _, _ = FILE_HEADER.unpack_from(head, PREFIX.size)
        header = {"created": created_s + created_ns * 1e-9, "api_version": api_version}
        records = []
        offset = FIRST_RECORD
        while offset < size:
            f.seek(offset)
            raw = f.read(RECORD_HEADER.size)
            if len(raw) < RECORD_HEADER.size:
                raise Damaged(f"frame record {len(records)} at byte {offset} cut short: "
                              f"{len(raw)} of its {RECORD_HEADER.size} header bytes")
            rec = RecordInfo(len(records), offset, RECORD_HEADER.unpack(raw))
            end = offset + RECORD_HEADER.size + rec.data_size
            if end > size:
                raise Damaged(f"frame record {len(records)} at byte {offset} cut short: payload of "
                              f"{rec.data_size} bytes, {size - offset - RECORD_HEADER.size} left")
            records.append(rec)
            offset = end
    return header, records


def frames(path, filter_points=False):
    """The frames of a data log, in order; a frame that does not decode raises Damaged."""
    import tamsio_api

    playback = tamsio_api.TamsioPlayback(filter_points=filter_points)
    playback.open(str(path))
    position = 0
    while True:
        try:
            frame = next(playback)
        except StopIteration:
            return
        except OSError as e:
            raise Damaged(f"frame record {position}: {e}") from None
        position += 1
        yield frame
