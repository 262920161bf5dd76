"""Signatures of every public callable of the module, as inspect and help() see them.

The parameters are checked against the module's type stub (installed as
tamsio_api/__init__.pyi), which therefore has to stay in step with the
bindings.
"""
import ast
import enum
import inspect
import pathlib
import pydoc

import pytest

import tamsio_api
from tamsio_api import NimbarClient, NimbarConfig, TamsioFrame, create_test_frame

STUB = pathlib.Path(tamsio_api.__file__).with_name("__init__.pyi")


def stub_parameters():
    """Qualified name -> [(parameter name, default or inspect.Parameter.empty)] from the stub."""
    out = {}

    def params(fn):
        args = fn.args.posonlyargs + fn.args.args
        defaults = [inspect.Parameter.empty] * (len(args) - len(fn.args.defaults))
        defaults += [ast.literal_eval(d) for d in fn.args.defaults]
        return [(a.arg, d) for a, d in zip(args, defaults)]

    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = params(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    out[f"{node.name}.{item.name}"] = params(item)
    return out


STUB_PARAMETERS = stub_parameters()


def public_callables():
    """Qualified name -> object, for every public function, class, constructor and method.

    Enumerations are left out: Python's enum machinery gives them their call
    signature, and the stub lists their members instead."""
    out = {}
    for name, obj in vars(tamsio_api).items():
        if name.startswith("_") or not callable(obj) or (isinstance(obj, type) and issubclass(obj, enum.Enum)):
            continue
        out[name] = obj
        if isinstance(obj, type):
            for attr, value in vars(obj).items():
                # _asdict: a named tuple's method, public despite its underscore.
                if attr in ("__init__", "_asdict") or (not attr.startswith("_") and callable(getattr(obj, attr))):
                    out[f"{name}.{attr}"] = getattr(obj, attr)
    return out


CALLABLES = public_callables()


def described(sig):
    return [(p.name, p.default) for p in sig.parameters.values()]


# Classes whose instances only the module makes, so there is no constructor
# to describe: RecordStatus (its three instances are class attributes).
NOT_CONSTRUCTIBLE = {"RecordStatus", "RecordStatus.__init__"}


@pytest.mark.parametrize("qualname", sorted(CALLABLES))
def test_signature_names_the_real_parameters(qualname):
    obj = CALLABLES[qualname]
    if qualname in NOT_CONSTRUCTIBLE:
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(tamsio_api, qualname.split(".")[0])()
        return
    sig = inspect.signature(obj)
    if isinstance(obj, type):
        # The class is called with its constructor's parameters, self left out.
        expected = STUB_PARAMETERS[f"{qualname}.__init__"][1:]
    else:
        expected = STUB_PARAMETERS[qualname]
    assert described(sig) == expected


def test_stub_lists_nothing_the_module_lacks():
    constructors = {n for n in STUB_PARAMETERS if n.endswith(".__init__")}
    dunders = {n for n in STUB_PARAMETERS if n.rsplit(".", 1)[-1].startswith("__")}
    assert set(STUB_PARAMETERS) - set(CALLABLES) <= dunders - {n for n in dunders if n.endswith(".__init__")} | constructors
    assert {n.rsplit(".", 1)[0] for n in constructors} <= set(CALLABLES)


def test_the_walk_reaches_every_kind_of_callable():
    for name in ["TamsioFrame", "TamsioFrame.__init__", "TamsioFrame.spherical", "TamsioFrame.xyz_columns",
                 "NimbarConfig.__init__", "NimbarConfig.from_json", "NimbarConfig.set_real_only_channels",
                 "NimbarClient", "NimbarClient.__init__", "NimbarClient.wait_for_shutdown",
                 "create_test_frame", "init_tamsio_logging"]:
        assert name in CALLABLES


frame = create_test_frame(elevations=1, azimuths=1)
config = NimbarConfig()

# call as written, its signature
BOUND = [
    ("TamsioFrame", TamsioFrame, "()"),
    ("NimbarConfig", NimbarConfig, "()"),
    ("NimbarClient", NimbarClient, "(config)"),
    ("frame.spherical", frame.spherical, "(degrees=None)"),
    ("frame.valid_spherical_v", frame.valid_spherical_v, "(degrees=None)"),
    ("frame.xyz", frame.xyz, "()"),
    ("frame.points_columns", frame.points_columns, "()"),
    ("TamsioFrame.spherical", TamsioFrame.spherical, "(self, /, degrees=None)"),
    ("config.set_pfa", config.set_pfa, "(v)"),
    ("config.set_vel_corr_file", config.set_vel_corr_file, "(path)"),
    ("config.set_real_only_channels", config.set_real_only_channels, "(channels)"),
    ("NimbarConfig.set_pfa", NimbarConfig.set_pfa, "(self, /, v)"),
    ("NimbarConfig.from_json", NimbarConfig.from_json, "(path)"),
    ("config.from_json", config.from_json, "(path)"),
    ("NimbarClient.start", NimbarClient.start, "(self, /)"),
    ("create_test_frame", create_test_frame,
     "(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None, elevations=None, "
     "azimuths=None, range=None, drop_center=None)"),
]


@pytest.mark.parametrize("obj, text", [b[1:] for b in BOUND], ids=[b[0] for b in BOUND])
def test_bound_and_unbound_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


@pytest.mark.parametrize("obj, lines", [
    (TamsioFrame, ["class TamsioFrame(", "spherical(self, /, degrees=None)", "Get XYZ coordinates as (N, 3) array",
                   "xyz_columns()", "__init__(self, /)"]),
    (NimbarConfig, ["__init__(self, /)", "set_vel_corr_file(self, /, path)", "from_json(path)",
                    "Velocity correction multiplier."]),
    (NimbarClient, ["NimbarClient(config)", "__init__(self, /, config)", "wait_for_shutdown(self, /)",
                    "Start receiving and processing data."]),
    (create_test_frame, ["create_test_frame(timestamp_seconds=None, timestamp_nanoseconds=None"]),
], ids=["TamsioFrame", "NimbarConfig", "NimbarClient", "create_test_frame"])
def test_help_shows_the_parameters(obj, lines):
    text = pydoc.plain(pydoc.render_doc(obj))
    for line in lines:
        assert line in text


def test_methods_still_work_through_every_way_of_calling():
    f = create_test_frame(elevations=2, azimuths=2)
    assert TamsioFrame.spherical(f, degrees=True).tolist() == f.spherical(True).tolist()
    assert TamsioFrame.n_points.__get__(f) == 4
    c = NimbarConfig()
    NimbarConfig.set_batch_size(c, v=64)
    method = c.set_spatial_min_neighbors
    method(7)
    assert "batch_size: 64" in repr(c) and "min_neighbors: 7" in repr(c)

    class Sub(TamsioFrame):
        def __init__(self):
            super().__init__()
            self.extra = 1

    assert Sub().n_points == 0 and Sub().xyz().shape == (0, 3)
