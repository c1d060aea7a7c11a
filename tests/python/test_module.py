import ast
import glob
import inspect
import os
import re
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


def _other_interpreters():
    """Debian's python3 (scripts/install-deps installs it) and every Python 3 of pyenv, but not this one."""
    mine = "%d.%d." % sys.version_info[:2]
    found = ["/usr/bin/python3"] + sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    return [p for p in found if not os.path.basename(os.path.dirname(os.path.dirname(p))).startswith(mine)]


# Run by another interpreter: loads the package as a package and by its path, and the extension by its
# path, and prints the ImportError arguments of each (None when it loaded) and whether the package
# attempts left the extension mapped in the process.
_PROBE = r"""
import importlib.util, os, sys
package = sys.argv[1]

def attempt(load):
    try:
        load()
    except ImportError as e:
        return e.args
    finally:
        sys.modules.pop("vekton", None)

def as_package():
    import vekton

def package_by_path():
    spec = importlib.util.spec_from_file_location("vekton", os.path.join(package, "__init__.py"),
                                                  submodule_search_locations=[package])
    module = importlib.util.module_from_spec(spec)
    sys.modules["vekton"] = module
    spec.loader.exec_module(module)

def extension_by_path():
    (name,) = [n for n in os.listdir(package) if n.startswith("_vekton")]
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("vekton", os.path.join(package, name)))

def extension_mapped():
    with open("/proc/self/maps") as maps:
        return any("_vekton" in line for line in maps)

package_attempts = (attempt(as_package), attempt(package_by_path), extension_mapped())
print(repr((sys.version,) + package_attempts + (attempt(extension_by_path),)))
"""


def test_other_interpreters_are_refused_before_the_extension_loads():
    built = "%d.%d" % sys.version_info[:2]
    reached_the_extension = []
    for python in _other_interpreters():
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONPATH"] = os.path.dirname(PACKAGE_DIR)
        out = subprocess.run([python, "-c", _PROBE, PACKAGE_DIR], env=env, capture_output=True, text=True,
                             check=True, timeout=60).stdout
        version, as_package, by_path, mapped, extension = ast.literal_eval(out)
        assert not version.startswith(built + "."), python
        refused = ("Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                   "incompatible: %s." % (built, version),)
        # The package refuses before it loads the extension.
        assert (as_package, by_path, mapped) == (refused, refused, False), python
        # The extension refuses by itself wherever it can be loaded at all.
        if extension == refused:
            reached_the_extension.append(python)
        else:
            assert len(extension) == 1 and "undefined symbol" in extension[0], (python, extension)
    assert reached_the_extension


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
    stub = {k for k in _stub_members(tree) if not k.startswith("_") or k.startswith("__")}  # no helper types
    public = {k for k in vars(vekton) if not k.startswith("_")} | {"__version__"}
    assert public == stub
    # Classes named with a leading underscore are the stubs' own helper types.
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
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


def _split_params(text):
    """The parameters of a signature text, split at the commas outside brackets."""
    params, depth, start = [], 0, 0
    for i, ch in enumerate(text + ","):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            if text[start:i].strip():
                params.append(text[start:i].strip())
            start = i + 1
    return params


def _runtime_forms(fn):
    """The parameter lists of each overload that pybind11 lists, after self: (name, has a default) with name
    None for a positional-only parameter ("argN", and "in", which Python cannot spell as a keyword)."""
    forms = set()
    for line in (fn.__doc__ or "").splitlines():
        m = re.match(r"^(?:\d+\. )?" + re.escape(fn.__name__) + r"\((.*)\) -> ", line.strip())
        if not m:
            continue
        form = []
        for param in _split_params(m.group(1)):
            name = param.split(":")[0].strip()
            if name != "self":
                positional_only = re.fullmatch(r"arg\d+|in", name) is not None
                form.append((None if positional_only else name, "=" in param))
        forms.add(tuple(form))
    return forms


def _stub_form(node, method):
    a = node.args
    assert not a.kwonlyargs and a.kwarg is None and a.vararg is None, node.name
    positional = a.posonlyargs + a.args
    defaults = [False] * (len(positional) - len(a.defaults)) + [True] * len(a.defaults)
    form = [(None if p in a.posonlyargs else p.arg, d) for p, d in zip(positional, defaults)]
    return tuple(form[1:] if method else form)


def test_stub_signatures_take_what_the_module_takes():
    # Per callable: the same parameter lists (positional-only or by name, with or without a default) in the
    # stubs as in the module's own overload lists; properties writable in both or in neither.
    tree = ast.parse(open(os.path.join(PACKAGE_DIR, "__init__.pyi")).read())
    owners = [(vekton, tree.body, False)] + [
        (getattr(vekton, n.name), n.body, True) for n in tree.body
        if isinstance(n, ast.ClassDef) and hasattr(vekton, n.name) and n.name != "VektonError"]
    checked = 0
    for owner, body, method in owners:
        stubs = {}
        for node in body:
            if not isinstance(node, ast.FunctionDef):
                continue
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                stubs.setdefault(node.name, []).append("setter" if "property" not in decorators else "getter")
            else:
                stubs.setdefault(node.name, []).append(node)
        for name, nodes in stubs.items():
            runtime = inspect.getattr_static(owner, name)
            where = f"{owner.__name__}.{name}"
            if isinstance(runtime, property):
                assert ("setter" in nodes) == (runtime.fset is not None), where
                continue
            forms = _runtime_forms(runtime)
            if not forms:  # not a pybind11 function: object's own slots
                continue
            assert {_stub_form(n, method) for n in nodes} == forms, where
            checked += 1
    assert checked > 100
