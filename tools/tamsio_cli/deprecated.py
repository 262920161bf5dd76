"""Names that moved from this package to the library (tamsio_api) and keep working here for one
release, each use saying where it is now with a DeprecationWarning."""
import importlib
import warnings


def warn_moved(old, new):
    warnings.warn(f"{old} is now {new}; the old name goes in the next release", DeprecationWarning, stacklevel=3)


def forward(old_module, new_module):
    """A module-level __getattr__ for `old_module` that hands out the names of `new_module`."""
    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(f"module {old_module!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(new_module), name, forward)
        if value is forward:
            raise AttributeError(f"module {old_module!r} has no attribute {name!r}")
        warn_moved(f"{old_module}.{name}", f"{new_module}.{name}")
        return value
    return __getattr__
