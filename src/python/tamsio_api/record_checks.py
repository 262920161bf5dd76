"""What a data log file's record index (tamsio_api.RecordIndex, walked by the core) says of the file
as a whole, in the words of tamsio_api.recording.Recording, which every reader of the package uses:
the damage that keeps it from being read, and which records are frames. The checks themselves are the core's: a file the index
calls damaged is refused by every face, and a file cut short at its tail (the index's `cut_tail`)
gives its complete frames."""
import numpy as np

__all__ = ["FRAME_RECORD", "damage", "frame_records"]

# The message type of a record whose header says it holds a frame.
FRAME_RECORD = 2


def damage(index):
    """"damaged: ..." (or "unsupported: ..." for a version newer than this reader) when the file
    ends in damage, naming the record and byte where the text can; None when it ends readably
    (complete, or a cut tail)."""
    text = index.damage
    if text is None:
        return None
    if index.end == "no_signature":
        return "damaged: not a Tamsio data log (no TMSO signature at byte 0)"
    if index.end == "file_header_cut":
        return f"damaged: file header cut short: {index.file_size} of {index.FIRST_RECORD_OFFSET} bytes"
    if text.startswith("unsupported: "):
        return text
    return f"damaged: {text}"


def frame_records(records):
    """The record numbers of the frame records (header type TamsioFrame) of a RecordIndex's `records`,
    in file order: frame position i of the file is record frame_records(records)[i]."""
    return np.flatnonzero(records["message_type"] == FRAME_RECORD)
