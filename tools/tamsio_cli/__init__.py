"""The `tamsio` command: listen, record, info, export, slice, view, serve, capture and replay.

`frame_figure(frame)` gives the picture `tamsio view` draws as a matplotlib
Figure, for notebooks."""
from tamsio_cli.view import frame_figure

__all__ = ["frame_figure"]
