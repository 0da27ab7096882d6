"""What the module exposes and how it converts arguments."""

import ast
import os
import pydoc
import subprocess
import sys
from pathlib import Path

import pytest

import vexol
from vexol import _vexol_client as vc

PACKAGE_DIR = Path(vexol.__file__).parent
BACKEND_NONE = getattr(vc.BackendKind, "None")
ENGINE_NONE = getattr(vc.ProfilingEngine, "None")


def test_docstring_and_enumerations():
    assert vc.__doc__ == "VEXOL Internal C++ Binding"
    table = {
        vc.BackendKind: [("Auto", 0), ("Nvidia", 1), ("Amd", 2), ("None", 3)],
        vc.ProfilingEngine: [("None", 0), ("PcSampling", 1), ("SassMetrics", 2),
                             ("RangeProfiler", 3)],
    }
    for enum, members in table.items():
        assert list(enum.__members__) == [name for name, _ in members]
        for name, value in members:
            member = getattr(enum, name)
            assert int(member) == value and member.name == name
            assert enum(value) == member


def test_exported_values_and_the_none_clash():
    # BackendKind is exported first, so ProfilingEngine.None wins the name.
    assert getattr(vc, "None") == ENGINE_NONE
    assert getattr(vc, "None") != BACKEND_NONE
    assert vc.Auto == vc.BackendKind.Auto
    assert vc.PcSampling == vc.ProfilingEngine.PcSampling
    for name in ("Nvidia", "Amd"):
        assert getattr(vc, name) == getattr(vc.BackendKind, name)
    for name in ("SassMetrics", "RangeProfiler"):
        assert getattr(vc, name) == getattr(vc.ProfilingEngine, name)


def test_enumerations_are_not_arithmetic():
    # Classic enumerations: comparable with members, no arithmetic.
    with pytest.raises(TypeError):
        vc.BackendKind.Amd + 1
    with pytest.raises(TypeError):
        vc.ProfilingEngine.PcSampling | vc.ProfilingEngine.SassMetrics


INIT_OPTIONS_DEFAULTS = [
    ("app_name", "vexol", "train"),
    ("log_path", "", "/tmp/x"),
    ("sampling_auto_start", False, True),
    ("system_sample_rate_ms", 0, 250),
    ("kernel_sample_rate_ms", 0, -5),
    ("backend", vc.BackendKind.Auto, vc.BackendKind.Amd),
    ("enable_kernel_details", False, True),
    ("enable_debug_output", False, True),
    ("enable_stack_trace", True, False),
    ("profiling_engine", vc.ProfilingEngine.PcSampling, vc.ProfilingEngine.SassMetrics),
    ("record_launch_api_events", False, True),
]


def test_init_options_defaults_and_round_trip():
    fresh = vc.InitOptions()
    for attr, default, other in INIT_OPTIONS_DEFAULTS:
        assert getattr(fresh, attr) == default, attr
        assert type(getattr(fresh, attr)) is type(default), attr
        opts = vc.InitOptions()
        setattr(opts, attr, other)
        assert getattr(opts, attr) == other, attr
    # Attributes are per object, not shared.
    assert vc.InitOptions().app_name == "vexol"


def test_init_options_rejects_wrong_types():
    opts = vc.InitOptions()
    for attr, value in [("app_name", 3), ("system_sample_rate_ms", "5"),
                        ("system_sample_rate_ms", 2**31), ("backend", 1),
                        ("profiling_engine", 0), ("profiling_engine", vc.BackendKind.Auto)]:
        with pytest.raises(TypeError):
            setattr(opts, attr, value)


INIT_PARAMETERS = ["app_name", "log_path", "sampling_auto_start", "system_sample_rate_ms",
                   "kernel_sample_rate_ms", "backend", "enable_kernel_details",
                   "enable_debug_output", "enable_profiling", "enable_stack_trace",
                   "enable_perf_scope", "profiling_engine", "record_launch_api_events"]


def test_init_parameters_in_order():
    # The signature is the first docstring line, as pybind11 writes it.
    signature = vc.init.__doc__.splitlines()[0]
    params = [p.split(":")[0].strip() for p in signature[signature.index("(") + 1:
                                                          signature.rindex(")")].split(",")]
    assert params == INIT_PARAMETERS
    assert signature.startswith("init(app_name: str, log_path: str = '', ")
    assert signature.endswith("-> bool")


BAD_CALLS = [
    ("missing app_name", vc.init, (), {}),
    ("app_name not a str", vc.init, (42,), {}),
    ("app_name None", vc.init, (None,), {}),
    ("bool given a str", vc.init, ("a",), {"enable_debug_output": "yes"}),
    ("int given a float", vc.init, ("a",), {"system_sample_rate_ms": 1.5}),
    ("int given a str", vc.init, ("a",), {"kernel_sample_rate_ms": "10"}),
    ("int above 32 bits", vc.init, ("a",), {"system_sample_rate_ms": 2**31}),
    ("int below 32 bits", vc.init, ("a",), {"kernel_sample_rate_ms": -2**31 - 1}),
    ("plain int for backend", vc.init, ("a",), {"backend": 1}),
    ("plain int for engine", vc.init, ("a",), {"profiling_engine": 0}),
    ("engine for backend", vc.init, ("a",), {"backend": vc.PcSampling}),
    ("unknown keyword", vc.init, ("a",), {"enable_everything": True}),
    ("too many positionals", vc.init, ("a",) + (False,) * 12, {}),
    ("system_start int", vc.system_start, (5,), {}),
    ("system_stop None", vc.system_stop, (None,), {}),
    ("shutdown with argument", vc.shutdown, (1,), {}),
    ("Scope without name", vc.Scope, (), {}),
    ("Scope tag not a str", vc.Scope, ("s", 1), {}),
]


def test_bad_arguments_raise_type_error_before_the_session_api(tmp_path, monkeypatch):
    # An init that got through would open <app>.log files in the working directory.
    monkeypatch.chdir(tmp_path)
    for label, fn, args, kwargs in BAD_CALLS:
        with pytest.raises(TypeError):
            fn(*args, **kwargs)
        assert list(tmp_path.iterdir()) == [], label


# init's mistakes name the argument and what it takes, or what is wrong
# with the value, instead of listing a signature.
INIT_MISTAKES = [
    ({"enable_everything": True}, TypeError,
     r"^init\(\) got an unexpected keyword argument 'enable_everything' \(it takes app_name, log_path, "),
    ({}, TypeError, r"^init\(\) missing required argument 'app_name' \(str\)$"),
    ({"app_name": 42}, TypeError, r"^init\(\): app_name must be str, not int$"),
    ({"app_name": "a", "enable_debug_output": "yes"}, TypeError,
     r"^init\(\): enable_debug_output must be bool, not str$"),
    ({"app_name": "a", "system_sample_rate_ms": 1.5}, TypeError,
     r"^init\(\): system_sample_rate_ms must be int \(milliseconds\), not float$"),
    ({"app_name": "a", "kernel_sample_rate_ms": 2**31}, TypeError,
     r"^init\(\): kernel_sample_rate_ms must fit a 32-bit int \(milliseconds, 0 to 2147483647\), "
     r"got 2147483648$"),
    ({"app_name": "a", "backend": 1}, TypeError,
     r"^init\(\): backend must be BackendKind \(such as BackendKind.Auto\), not int$"),
    ({"app_name": "a", "profiling_engine": vc.BackendKind.Auto}, TypeError,
     r"^init\(\): profiling_engine must be ProfilingEngine \(such as ProfilingEngine.PcSampling\), "
     r"not BackendKind$"),
    ({"app_name": "a", "system_sample_rate_ms": -1}, ValueError,
     r"^init\(\): system_sample_rate_ms must not be negative \(milliseconds, .*\), got -1$"),
    ({"app_name": "a", "kernel_sample_rate_ms": -2**31}, ValueError,
     r"^init\(\): kernel_sample_rate_ms must not be negative .*got -2147483648$"),
    ({"app_name": "a\0b"}, ValueError, r"^init\(\): app_name must not contain a NUL character$"),
    ({"app_name": "a", "log_path": "run\0/x"}, ValueError,
     r"^init\(\): log_path must not contain a NUL character$"),
]


def test_init_mistakes_name_the_argument_and_open_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for kwargs, error, message in INIT_MISTAKES:
        with pytest.raises(error, match=message):
            vc.init(**kwargs)
        assert list(tmp_path.iterdir()) == [], kwargs
    with pytest.raises(TypeError, match=r"^init\(\) got multiple values for argument 'app_name'$"):
        vc.init("a", app_name="b")
    with pytest.raises(TypeError, match=r"^init\(\) takes at most 13 positional arguments \(14 given\)$"):
        vc.init("a", *(False,) * 13)
    # A NUL in a string is refused however the string is passed.
    with pytest.raises(ValueError, match="log_path"):
        vc.init("a", "run\0")


def test_help_documents_every_argument_with_unit_and_default():
    text = vc.init.__doc__
    assert pydoc.render_doc(vc.init).count(text.splitlines()[0]) == 1
    entries = {}
    for line in text.splitlines():
        head = line.split(" (", 1)
        if len(head) == 2 and head[0] in INIT_PARAMETERS and not line.startswith(" "):
            entries[head[0]] = head[1]
    assert list(entries) == INIT_PARAMETERS
    for name, head in entries.items():
        assert head.endswith(")"), name
        assert "default" in head or name == "app_name", name
    assert entries["app_name"] == "str, required)"
    assert entries["log_path"].startswith('str, default ""')
    assert entries["system_sample_rate_ms"].startswith("int, milliseconds, default 0")
    assert entries["kernel_sample_rate_ms"].startswith("int, milliseconds, default 0")
    assert entries["backend"] == "BackendKind, default BackendKind.Auto)"
    assert entries["profiling_engine"] == "ProfilingEngine, default ProfilingEngine.PcSampling)"
    for name in ("sampling_auto_start", "enable_kernel_details", "enable_debug_output", "enable_perf_scope",
                 "record_launch_api_events"):
        assert entries[name] == "bool, default False)", name
    for name in ("enable_profiling", "enable_stack_trace"):
        assert entries[name] == "bool, default True)", name


def test_32_bit_limits_are_accepted(tmp_path):
    base = tmp_path / "edge"
    assert vc.init("edge", str(base), system_sample_rate_ms=2**31 - 1,
                   kernel_sample_rate_ms=2**31 - 1, enable_profiling=False) is True
    vc.shutdown()
    assert (tmp_path / "edge.scope.log").exists()


def test_init_accepts_all_twelve_arguments_by_position(tmp_path):
    base = tmp_path / "pos"
    assert vc.init("pos", str(base), False, 0, 0, BACKEND_NONE,
                   False, False, False, True, False, vc.PcSampling) is True
    vc.shutdown()


def test_package_reexports_the_module():
    for name in vexol.__all__:
        assert getattr(vexol, name) is getattr(vc, name)
    assert set(vexol.__all__) == {"BackendKind", "ProfilingEngine", "InitOptions", "init",
                                  "system_start", "system_stop", "shutdown", "Scope"}
    # Not in __all__, which would let a star import hide the built-in range.
    assert vexol.range is vc.range


def test_top_level_name_is_the_same_module():
    import _vexol_client

    assert _vexol_client is vc
    assert _vexol_client.__doc__ == "VEXOL Internal C++ Binding"
    assert getattr(_vexol_client, "None") is getattr(_vexol_client.ProfilingEngine, "None")


def test_installed_layout_loads_without_library_path():
    # The extension finds libvexol next to itself through its run path.
    assert (PACKAGE_DIR / "libvexol.so").is_file()
    assert (PACKAGE_DIR / "py.typed").is_file()
    assert (PACKAGE_DIR / "_vexol_client.pyi").is_file()
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    code = ("import vexol._vexol_client as m, sys; "
            "sys.stdout.write(m.__doc__)")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd="/",
                         capture_output=True, text=True, check=True)
    assert out.stdout == "VEXOL Internal C++ Binding"
    maps = subprocess.run(
        [sys.executable, "-c",
         "import vexol, sys; sys.stdout.write(open('/proc/self/maps').read())"],
        env=env, cwd="/", capture_output=True, text=True, check=True).stdout
    # One library, the packaged one, serves the module.
    loaded = {line.split()[-1] for line in maps.splitlines() if "libvexol" in line}
    assert loaded == {str((PACKAGE_DIR / "libvexol.so").resolve())}


def _stub_names(tree: ast.Module) -> tuple[set[str], dict[str, set[str]]]:
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            classes[node.name] = {
                (n.target.id if isinstance(n, ast.AnnAssign) else n.name)
                for n in node.body
                if isinstance(n, (ast.AnnAssign, ast.FunctionDef))}
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    return top, classes


def test_type_stub_matches_the_module():
    tree = ast.parse((PACKAGE_DIR / "_vexol_client.pyi").read_text())
    top, classes = _stub_names(tree)
    # Everything public except "None", which a stub cannot spell.
    runtime = {n for n in dir(vc) if not n.startswith("_") and n != "None"}
    assert top - {"_P", "_R"} == runtime
    assert {a for a in classes["InitOptions"] if not a.startswith("_")} == {
        a for a in dir(vc.InitOptions()) if not a.startswith("_")}
    for enum in ("BackendKind", "ProfilingEngine"):
        members = set(getattr(vc, enum).__members__) - {"None"}
        assert members <= classes[enum]
    for guard in ("Scope", "range"):
        assert {"__enter__", "__exit__", "__call__"} <= classes[guard]
