"""tamsio_api: the host-side kit of the Nimbar LiDAR.

Every class, function and constant comes from the compiled extension module
(tamsio_api._tamsio_api) and is the same object here: classes and exceptions
report `tamsio_api` as their module. The package's own Python modules are
imported on first use, as attributes (`tamsio_api.export.write(frames, "run.las")`)
or by name (`from tamsio_api import dataset`):

    recording    a data log file checked and read frame by frame (Recording)
    playout      frames paced as recorded, or the sensor's newest (FilePlayout, LivePlayout)
    export       frames to PLY, PCD, LAS, CSV, Parquet, MCAP and ROS 2 bags (write)
    sinks        frames shown as they come: sinks.rerun, sinks.foxglove, sinks.figure
    dataset      many recordings as one Dask table or Parquet dataset; cluster: local workers
    errors       DataLogError, OutputError, MissingLibrary
"""
from tamsio_api import _tamsio_api


def _export_extension(namespace):
    """Copies every name the extension module defines into `namespace`, except the attributes
    that say where a module comes from."""
    own = {"__name__", "__file__", "__loader__", "__spec__", "__package__", "__path__", "__builtins__",
           "__cached__"}
    for name, value in vars(_tamsio_api).items():
        if name not in own:
            namespace[name] = value


_export_extension(globals())
del _export_extension

# The package's Python modules, imported when first named: `import tamsio_api` stays quick and needs
# none of their optional libraries.
_MODULES = {"cluster", "dataset", "errors", "export", "parquet_frames", "playout", "record_checks", "recording",
            "sinks"}


def __getattr__(name):
    if name in _MODULES:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
