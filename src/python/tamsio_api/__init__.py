"""tamsio_api: the host-side kit of the Nimbar LiDAR.

Every class, function and constant comes from the compiled extension module
(tamsio_api._tamsio_api) and is the same object here: classes and exceptions
report `tamsio_api` as their module. The package's own Python modules are
imported by name (`from tamsio_api import dataset`).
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
