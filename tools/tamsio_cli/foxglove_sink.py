"""Moved: the Foxglove sink is tamsio_api.sinks.foxglove (log_frame, FoxgloveSink, ...). Its names
still work from here for one release, with a DeprecationWarning."""
from tamsio_cli.deprecated import forward

__getattr__ = forward(__name__, "tamsio_api.sinks.foxglove")
