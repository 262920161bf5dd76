"""The `tamsio` command: listen, record, info, export, slice, view, viz, serve, capture and replay.

`frame_figure(frame)` gives the picture `tamsio view` draws as a matplotlib
Figure, for notebooks; `tamsio_cli.viz.log_frame(frame)` shows a frame in the
rerun viewer as `tamsio viz` does, after `rerun.init(...)`."""
from tamsio_cli.view import frame_figure

__all__ = ["frame_figure"]
