"""MCAP: many frames in one file, each a foxglove.PointCloud message (with the sensor's transform
and the file's counters) written through tamsio_api.sinks.foxglove. Needs foxglove-sdk."""
from tamsio_api.errors import OutputError

# zstd's fastest level: a sensor frame's points shrink to about 40%, against 27% at zstd's default
# level, which takes 1.4 times as long.
MCAP_ZSTD_LEVEL = 1


class McapFile:
    """Frames as foxglove.PointCloud messages in one MCAP file (chunks compressed by zstd at level
    MCAP_ZSTD_LEVEL), through tamsio_api.sinks.foxglove: per frame its cloud (every field, the points of the
    export), the sensor's transform and the file's counters (frames: those written so far;
    frame_indices_skipped: the frame indices missing between them), each with the frame's exact
    time as log and publish time. The file is created when the export opens it."""

    def __init__(self, path):
        import foxglove
        from foxglove.mcap import MCAPCompression, MCAPWriteOptions

        from tamsio_api.sinks import foxglove as foxglove_sink

        self.fox = foxglove_sink
        self.context = foxglove.Context()
        options = MCAPWriteOptions(compression=MCAPCompression.Zstd, compression_level=MCAP_ZSTD_LEVEL)
        self.writer = foxglove.open_mcap(path, allow_overwrite=True, context=self.context, writer_options=options)
        self.sink = foxglove_sink.FoxgloveSink(self.context, invalid_points=False)
        self.frames = self.frame_indices_skipped = 0
        self.last = None

    def add(self, table, frame, message_version=None):
        if self.last is not None and frame.frame_index > self.last + 1:
            self.frame_indices_skipped += frame.frame_index - self.last - 1
        self.last = frame.frame_index
        self.frames += 1
        try:
            self.sink.log(frame, {"frames": self.frames, "frame_indices_skipped": self.frame_indices_skipped},
                          points=getattr(table, "points", table))
        except self.fox.OutOfRange as e:
            raise OutputError(f"--format mcap: {e}") from None

    def close(self):
        self.sink.close()
        try:
            self.writer.close()
        except OSError:
            raise
        except Exception as e:  # the writer's own failure to finish the file
            raise OSError(str(e)) from None


File = McapFile
