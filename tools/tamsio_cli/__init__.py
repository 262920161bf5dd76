"""The `tamsio` command: listen, record, info, export, slice, view, viz, serve, capture and replay.

The command parses, runs and reports; what it does with frames is the library's (tamsio_api:
recording, playout, export, sinks), which notebooks use directly, e.g.
`tamsio_api.sinks.figure.frame_figure(frame)` for the picture `tamsio view` draws. The names
`tamsio_cli.frame_figure`, `tamsio_cli.viz`, `tamsio_cli.foxglove_sink` and
`tamsio_cli.rosbag2_sink` still work for one release, with a DeprecationWarning."""


def __getattr__(name):
    # Imported on first use, so that `tamsio` starts without NumPy and matplotlib.
    if name == "frame_figure":
        from tamsio_api.sinks.figure import frame_figure
        from tamsio_cli.deprecated import warn_moved

        warn_moved("tamsio_cli.frame_figure", "tamsio_api.sinks.figure.frame_figure")
        return frame_figure
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
