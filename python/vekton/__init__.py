"""Python module of the Kelta2 NPU runtime.

The extension beside this file is the module ``vekton`` itself. This loader imports it under
that name and puts it in place of the package, so ``vekton`` and ``vekton.version`` are the
extension's own objects.
"""

import glob as _glob
import importlib.util as _util
import os as _os
import sys as _sys


def _load():
    here = _os.path.dirname(_os.path.abspath(__file__))
    found = sorted(_glob.glob(_os.path.join(here, "_vekton*.so")))
    if not found:
        raise ImportError("vekton: the extension module is missing from " + here)
    spec = _util.spec_from_file_location(__name__, found[0])
    module = _util.module_from_spec(spec)
    _sys.modules[__name__] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del _sys.modules[__name__]
        raise


_load()
