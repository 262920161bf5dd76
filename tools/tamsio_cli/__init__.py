"""The `tamsio` command: listen, record, info, export, slice, view, viz, serve, capture and replay.

`frame_figure(frame)` gives the picture `tamsio view` draws as a matplotlib
Figure, for notebooks; `tamsio_cli.viz.log_frame(frame)` shows a frame in the
rerun viewer as `tamsio viz` does, after `rerun.init(...)`."""
__all__ = ["frame_figure"]


def __getattr__(name):
    # Imported on first use, so that `tamsio` starts without NumPy and matplotlib.
    if name == "frame_figure":
        from tamsio_cli.view import frame_figure

        return frame_figure
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
