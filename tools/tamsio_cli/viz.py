"""Moved: the rerun sink is tamsio_api.sinks.rerun (log_frame, send_blueprint, FrameLogger, ...).
Its names still work from here for one release, with a DeprecationWarning."""
from tamsio_cli.deprecated import forward

__getattr__ = forward(__name__, "tamsio_api.sinks.rerun")
