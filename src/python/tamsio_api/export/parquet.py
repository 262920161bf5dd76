"""Parquet: many frames in one file, one row group per frame, as tamsio_api.parquet_frames writes it
(the file tamsio_api.dataset writes too). Needs pyarrow."""
from tamsio_api import parquet_frames
from tamsio_api.errors import OutputError


class ParquetFile(parquet_frames.ParquetFile):
    """The Parquet file of tamsio_api.parquet_frames; a frame time it cannot hold is an OutputError."""

    def add(self, table, frame, message_version=None):
        try:
            super().add(table, frame, message_version)
        except parquet_frames.TimeBeyondParquet as e:
            raise OutputError(f"--format parquet: {e}") from None


File = ParquetFile
