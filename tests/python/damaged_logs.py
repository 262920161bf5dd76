"""A table of damaged data log files, each made from one good recording of six frames (frame
indices 10 to 15), and what every face (RecordIndex, TamsioPlayback, the C interface, the tamsio
command, the dataset) must make of it: the frames read before the end, and how the file ends.

Outcomes:
- "good": every frame record is read, nothing is said;
- "cut": a cut tail: the complete frames, then one warning, no error;
- "damage": the record index ends in damage: open_many, len() and the commands refuse the file,
  sequential reading gives the frames before the damage and then fails;
- "read damage": the headers are sound but a record fails when read: the index is complete,
  reading fails there, and the commands (which read every frame) refuse the file.
"""
import struct
from dataclasses import dataclass

import tamsio_api

HEADER = tamsio_api.RecordIndex.RECORD_HEADER_SIZE
FRAME_INDICES = [10, 11, 12, 13, 14, 15]


def good_recording(path):
    """The good recording at `path`: its bytes, each record's offset, and each record's length."""
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in FRAME_INDICES:
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i, timestamp_nanoseconds=i,
                                                        frame_index=i, elevations=2, azimuths=4))
    records = tamsio_api.RecordIndex(str(path)).records
    return path.read_bytes(), [int(o) for o in records["offset"]], [int(s) for s in records["data_size"]]


def put(data, offset, value):
    return data[:offset] + value + data[offset + len(value):]


def length(data, at, record, value):
    return put(data, at[record] + 20, struct.pack("<I", value))


@dataclass
class Case:
    make: object  # (bytes, record offsets, record lengths) -> the damaged bytes
    outcome: str  # "good", "cut", "damage", "read damage"
    frames: list  # frame indices sequential reading yields before the end or the failure
    end: str  # RecordIndex.end
    text: object = None  # (offsets, lengths, size of the damaged file) -> text the failure holds
    records: int = None  # frame records the index holds, when not len(frames)


CASES = {
    "payload cut": Case(lambda d, at, n: d[:-7], "cut", FRAME_INDICES[:5], "payload_cut",
                        lambda at, n, size: f"frame record 5 at byte {at[5]} has {n[5] - 7} of its {n[5]} payload bytes"),
    "record header cut": Case(lambda d, at, n: d[:at[5] + 10], "cut", FRAME_INDICES[:5], "record_header_cut",
                              lambda at, n, size: f"frame record 5 at byte {at[5]} has 10 of its {HEADER} header bytes"),
    "40 zero bytes after the last record": Case(
        lambda d, at, n: d + bytes(40), "damage", FRAME_INDICES, "bad_record_header",
        lambda at, n, size: f"frame record 6 at byte {size - 40}: record length at byte {size - 40 + 20} is 0 bytes, "
                            "shorter than any frame message"),
    "length past its message": Case(
        lambda d, at, n: length(d, at, 2, n[2] + 2000), "damage", FRAME_INDICES[:2], "length_past_message",
        lambda at, n, size: f"frame record 2 at byte {at[2]}: its length says {n[2] + 2000} payload bytes, past the end "
                            f"of the file, but its message ends after {n[2]} bytes and {size - at[3]} more bytes follow it"),
    "length 0xFFFFFFFF": Case(
        lambda d, at, n: length(d, at, 2, 0xFFFFFFFF), "damage", FRAME_INDICES[:2], "record_too_long",
        lambda at, n, size: f"frame record 2 at byte {at[2]}: Record length of 4294967295 bytes is above the limit"),
    "length too small": Case(
        lambda d, at, n: length(d, at, 2, n[2] - 16), "damage", FRAME_INDICES[:2], "bad_record_header",
        lambda at, n, size: "", records=3),
    "bad payload": Case(
        lambda d, at, n: put(d, at[2] + HEADER, b"\xff" * 8), "read damage", FRAME_INDICES[:2], "complete",
        lambda at, n, size: "ParseError", records=6),
    "16 bytes of 0xFF over record 5's header": Case(
        lambda d, at, n: put(d, at[5], b"\xff" * 16), "damage", FRAME_INDICES[:5], "bad_record_header",
        lambda at, n, size: f"frame record 5 at byte {at[5]}: timestamp nanoseconds at byte {at[5] + 8} are -1, "
                            "outside 0..999999999"),
    "garbage after the signature": Case(
        lambda d, at, n: put(d, 8, struct.pack("<qiI", -8_200_000_000_000_000_000, 7, 0x48070719)), "damage", [],
        "bad_file_header", lambda at, n, size: "file header: creation time at byte 8 is -8200000000000000000 s, "
                                                "before 1970"),
    "nanoseconds of the creation time": Case(
        lambda d, at, n: put(d, 16, struct.pack("<i", 1_000_000_000)), "damage", [], "bad_file_header",
        lambda at, n, size: "file header: creation nanoseconds at byte 16 are 1000000000, outside 0..999999999"),
    "a newer API": Case(
        lambda d, at, n: put(d, 20, struct.pack("<I", 0x00080012)), "damage", [], "unsupported",
        lambda at, n, size: "unsupported: file header: written by API 0.8.0-dev (byte 20), newer than this "
                            "reader's 0.7.1-dev"),
    "a newer message version": Case(
        lambda d, at, n: put(d, at[4] + 12, struct.pack("<I", 0x00030051)), "damage", FRAME_INDICES[:4],
        "unsupported", lambda at, n, size: f"unsupported: frame record 4 at byte {at[4]}: message version at byte "
                                           f"{at[4] + 12} is 0.3.0, newer than this reader's 0.2.2"),
    "a message type outside the known ones": Case(
        lambda d, at, n: put(d, at[3] + 24, struct.pack("<H", 9)), "damage", FRAME_INDICES[:3], "bad_record_header",
        lambda at, n, size: f"frame record 3 at byte {at[3]}: message type at byte {at[3] + 24} is 9"),
    "a record time that is not its frame's": Case(
        lambda d, at, n: put(d, at[3] + 8, struct.pack("<i", 999)), "read damage", FRAME_INDICES[:3], "complete",
        lambda at, n, size: f"frame record 3 at byte {at[3]}: record time 1700000013.000000999 s is not its frame's "
                            "time 1700000013.000000013 s", records=6),
    "a record that is not a frame": Case(
        lambda d, at, n: put(d, at[3] + 24, struct.pack("<H", 1)), "good", [10, 11, 12, 14, 15], "complete"),
}


def make(case, good, path):
    """Writes `case`'s file at `path` from the good recording `good`; the text its failure holds."""
    data, offsets, lengths = good
    damaged = CASES[case].make(data, offsets, lengths)
    path.write_bytes(damaged)
    text = CASES[case].text
    return None if text is None else text(offsets, lengths, len(damaged))
