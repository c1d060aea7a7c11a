import ast
import glob
import os
import subprocess
import sys

import pytest

import vekton

PACKAGE_DIR = os.path.dirname(vekton.__file__)
ORDER = [
    "Cluster", "Core", "CollaborationModel", "CoreStatus", "SchedulePolicy", "LatencySetPolicy",
    "MaintenancePolicy", "InferenceResult", "CoreAllocationPolicy", "Scale", "CoreId", "Buffer", "CoreMode",
    "BufferInfo", "ModelConfig", "LogLevel", "set_log_level", "CacheType", "CacheInfo", "start_tracing_events",
    "stop_tracing_events", "get_model_summary", "__version__", "version", "Accelerator", "VektonError",
]


def test_module_body_registers_in_order():
    names = [k for k in vars(vekton) if k in ORDER]
    assert names == ORDER
    assert vekton.__name__ == "vekton" and vekton.__doc__ is None
    assert not hasattr(vekton, "__all__")


def test_signatures_name_classes_registered_before_them():
    overloads = [line for line in vekton.ModelConfig.include.__doc__.splitlines() if line[:1].isdigit()]
    assert overloads == [
        "1. include(self: vekton.ModelConfig, arg0: vekton.Cluster, arg1: vekton.Core) -> bool",
        "2. include(self: vekton.ModelConfig, arg0: vekton.Cluster) -> bool",
        "3. include(self: vekton.ModelConfig, arg0: vekton.Core) -> bool"]
    docs = [
        (vekton.CoreId.cluster.fget, "(self: vekton.CoreId) -> vekton.Cluster"),
        (vekton.CacheInfo.cache_type.fset, "(self: vekton.CacheInfo, arg0: vekton.CacheType) -> None"),
        (vekton.ModelConfig.get_core_mode, "get_core_mode(self: vekton.ModelConfig) -> vekton.CoreMode"),
        (vekton.ModelConfig.core_ids.fget, "(arg0: vekton.ModelConfig) -> list[vekton.CoreId]"),
        (vekton.set_log_level, "set_log_level(arg0: vekton.LogLevel) -> None"),
        (vekton.Buffer.set_buffer, "set_buffer(self: vekton.Buffer, arg0: numpy.ndarray[numpy.int8]) -> None"),
        (vekton.start_tracing_events, "start_tracing_events(arg0: str) -> bool"),
    ]
    for fn, sig in docs:
        assert fn.__doc__.strip() == sig
    assert "2. set_single_core_mode(self: vekton.ModelConfig, arg0: list[vekton.CoreId]) -> bool" in (
        vekton.ModelConfig.set_single_core_mode.__doc__)


def test_version_attributes():
    import vekton.version as version

    assert version is vekton.version is sys.modules["vekton.version"]
    assert version.__name__ == "vekton.version" and version.__doc__ is None
    assert vekton.__version__ == version.__version__ == "v0.30.1"
    assert len(version.__git_version__) == 8 and int(version.__git_version__, 16) >= 0
    assert (version.__vendor__, version.__product__) == ("norvalis", "kelta2-v4")


def test_vekton_error_class():
    err = vekton.VektonError
    assert err.__mro__[1:] == RuntimeError.__mro__
    assert (err.__module__, err.__qualname__) == ("vekton", "VektonError")
    e = err("Model_NotLaunched occurred.")
    assert e.args == ("Model_NotLaunched occurred.",)
    assert not any("status" in a or "code" in a for a in dir(e))


def test_set_log_level(logs):
    # A deprecation warning shows at WARN and not at ERR; refused arguments change nothing.
    for level, shown in [(vekton.LogLevel.WARN, True), (vekton.LogLevel.ERR, False)]:
        assert vekton.set_log_level(level) is None
        for bad in (3, None, vekton.CoreMode.Global4, "WARN"):
            with pytest.raises(TypeError):
                vekton.set_log_level(bad)
        vekton.ModelConfig(2)
        assert bool(logs.take()) is shown
    with pytest.raises(TypeError):
        vekton.set_log_level(level=vekton.LogLevel.WARN)


def test_tracing(tmp_path):
    path = tmp_path / "trace.json"
    assert vekton.start_tracing_events(None) is False
    assert vekton.start_tracing_events(str(tmp_path / "missing" / "t.json")) is False
    assert vekton.start_tracing_events(os.fsencode(path)) is True
    try:
        # Already recording: true, and no second file.
        assert vekton.start_tracing_events(None) is True
        assert vekton.start_tracing_events(str(tmp_path / "other.json")) is True
    finally:
        assert vekton.stop_tracing_events() is None
    assert vekton.stop_tracing_events() is None
    assert os.listdir(tmp_path) == ["trace.json"]
    text = path.read_text()
    assert text.startswith("[\n") and text.endswith("\n]\n")
    with pytest.raises(TypeError):
        vekton.start_tracing_events(1)
    with pytest.raises(TypeError):
        vekton.stop_tracing_events(None)


def test_model_summary_of_a_missing_file(tmp_path, logs):
    assert vekton.get_model_summary(str(tmp_path / "missing.kvf")) == ""
    assert logs.take()
    with pytest.raises(TypeError):
        vekton.get_model_summary(None)


def _other_interpreter():
    found = [p for p in ("/usr/bin/python3.11",) if os.access(p, os.X_OK)]
    found += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.11*/bin/python3.11")))
    return found[-1] if found else None


@pytest.mark.parametrize("how", ["by path", "as package"])
def test_other_interpreter_is_refused(how):
    assert _other_interpreter(), "no Python 3.11 found (pyenv's or /usr/bin/python3.11)"
    (extension,) = glob.glob(os.path.join(PACKAGE_DIR, "_vekton*.so"))
    by_path = (
        "import importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"spec = importlib.util.spec_from_file_location('vekton', {extension!r})\n"
        "importlib.util.module_from_spec(spec)\n")
    code = by_path if how == "by path" else "import vekton"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    wrapper = (
        "import sys\n"
        "try:\n" + "".join("    " + line + "\n" for line in code.splitlines()) +
        "except ImportError as e:\n"
        "    print(type(e).__name__, repr(e.args)); print(repr(sys.version))\n")
    out = subprocess.run([_other_interpreter(), "-c", wrapper], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    version = ast.literal_eval(out[1])
    assert version.startswith("3.11")
    message = ("Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
               f"incompatible: {version}.")
    assert out[0] == "ImportError " + repr((message,))


def _stub_members(node):
    names = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
            names.add(item.name)
        elif isinstance(item, ast.AnnAssign):
            names.add(item.target.id)
        elif isinstance(item, ast.ImportFrom):
            names.update(a.asname or a.name for a in item.names)
    return names


def test_stubs_describe_the_module():
    tree = ast.parse(open(os.path.join(PACKAGE_DIR, "__init__.pyi")).read())
    stub = _stub_members(tree)
    public = {k for k in vars(vekton) if not k.startswith("_")} | {"__version__"}
    assert public == stub
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name, node in classes.items():
        if name == "VektonError":
            continue
        cls = getattr(vekton, name)
        members = {k for k in vars(cls) if not k.startswith("_")}
        if hasattr(cls, "__members__"):
            members |= {"name", "value"}
        assert members == {k for k in _stub_members(node) if not k.startswith("_")}, name
    version_stub = _stub_members(ast.parse(open(os.path.join(PACKAGE_DIR, "version.pyi")).read()))
    assert version_stub == {k for k in vars(vekton.version) if k.startswith("__") and k.endswith("_version__")
                            or k in ("__vendor__", "__product__")}
    assert os.path.exists(os.path.join(PACKAGE_DIR, "py.typed"))
