"""Sinks that show frames as they come, each importing its optional library only when it is used:

    rerun      the rerun viewer: log_frame(frame), send_blueprint() (needs rerun-sdk)
    foxglove   Foxglove channels, a server or an MCAP file: log_frame(frame, stats) (needs foxglove-sdk)
    figure     a matplotlib picture of one frame: frame_figure(frame) (needs matplotlib)

Reach them as attributes (`tamsio_api.sinks.rerun.log_frame(frame)`) or by name
(`from tamsio_api.sinks import rerun as viz`).
"""

_SINKS = {"figure", "foxglove", "rerun"}


def __getattr__(name):
    # `tamsio_api.sinks.rerun.log_frame(frame)` works without an import of its own; the sink's
    # library is imported then, not with the package.
    if name in _SINKS:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
