"""Python module of the Kelta2 NPU runtime.

The extension beside this file is the module ``vekton`` itself. This loader imports it under
that name and puts it in place of the package, so ``vekton`` and ``vekton.version`` are the
extension's own objects.
"""

import sys as _sys

# The interpreter version (major.minor) that the extension was built for; the build fills it in.
_COMPILED_FOR = "@VEKTON_PYTHON_VERSION@"


def _check_interpreter():
    # The extension's own rule, taken before it is loaded: another interpreter may not even
    # be able to load it. Its version text must start with the built-for version, and no
    # further digit may follow ("3.12.1" but not "3.120").
    runtime = _sys.version
    rest = runtime[len(_COMPILED_FOR):]
    if not runtime.startswith(_COMPILED_FOR) or rest[:1].isdigit():
        raise ImportError("Python version mismatch: module was compiled for Python %s, but the interpreter "
                          "version is incompatible: %s." % (_COMPILED_FOR, runtime))


def _load():
    import glob
    import importlib.util
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    found = sorted(glob.glob(os.path.join(here, "_vekton*.so")))
    if not found:
        raise ImportError("vekton: the extension module is missing from " + here)
    spec = importlib.util.spec_from_file_location(__name__, found[0])
    module = importlib.util.module_from_spec(spec)
    _sys.modules[__name__] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del _sys.modules[__name__]
        raise


_check_interpreter()
_load()
