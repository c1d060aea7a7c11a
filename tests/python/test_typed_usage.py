"""The typed example's calls, which mypy checks against the stubs (scripts/test), run on the module."""

import typed_usage
from model_support import containers, simulated  # noqa: F401


def test_the_typed_calls_run(containers, simulated):
    typed_usage.run(str(containers / "echo.kvf"))
