"""Checks of a data log file's record index that need more than the record headers.

A record whose length runs past the end of the file is normally the tail of a recording cut short
(a recorder stopped mid-write): the frames before it are complete and are used. But when the
record's own message (a framed Cap'n Proto message: its segment table gives its length) ends
before the end of the file and more bytes follow it, the length is damaged instead, and taking it
for a cut tail would silently hide the records after it."""
import struct

__all__ = ["length_past_message"]


def message_size(path, start, left):
    """The length of the framed message at byte `start` of `path`, with `left` bytes from there to
    the end of the file, as its segment table gives it (the segment count less one, each segment's
    size in words, the table padded to a word); None when the table is not all there. OSError when
    the file cannot be read."""
    with open(path, "rb") as f:
        f.seek(start)
        head = f.read(min(left, 4))
        if len(head) < 4:
            return None
        segments = struct.unpack("<I", head)[0] + 1
        table = (4 + 4 * segments + 7) // 8 * 8
        if table > left:
            return None
        sizes = struct.unpack(f"<{segments}I", f.read(4 * segments))
    return table + 8 * sum(sizes)


def length_past_message(path, index):
    """How the record that ends `index` (a tamsio_api.RecordIndex of `path`) is damaged when its
    length runs past the end of the file although its message ends before that, with bytes after
    it; None when the index does not end so (a true cut tail, or no cut at all)."""
    if index.end != "payload_cut":
        return None
    start = index.end_offset + index.RECORD_HEADER_SIZE
    left = index.file_size - start
    message = message_size(path, start, left)
    if message is None or message >= left:
        return None
    return (f"frame record {len(index)} at byte {index.end_offset}: its length says {index.cut_data_size} "
            f"payload bytes, past the end of the file, but its message ends after {message} bytes and "
            f"{left - message} more bytes follow it")
