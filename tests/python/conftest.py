import faulthandler
import os
import re

import pytest

import model_support
import vekton


# A copy of the process's stderr taken before any test's capture: where a test that hangs is reported.
_stderr = None


def pytest_configure(config):
    global _stderr
    model_support.capture_manager = config.pluginmanager.getplugin("capturemanager")
    _stderr = os.dup(2)


@pytest.fixture(autouse=True)
def _bounded_test():
    """A test whose calls have not returned within the bound ends the process, after every thread's
    stack: the test's frame shows the call it waited in (bounded() names the waits it wraps)."""
    faulthandler.dump_traceback_later(model_support.WAIT_BOUND_S, exit=True, file=_stderr)
    yield
    faulthandler.cancel_dump_traceback_later()


_LINE = re.compile(r"^([DIWEFC])\d{4} [^\]]*\] (.*)$")


class LogLines:
    """The library's log lines written to stdout since the last call, as (level letter, text)."""

    def __init__(self, capfd):
        self._capfd = capfd

    def take(self):
        out = self._capfd.readouterr().out
        return [m.groups() for m in map(_LINE.match, out.splitlines()) if m]


@pytest.fixture
def logs(capfd):
    vekton.set_log_level(vekton.LogLevel.DEBUG)
    lines = LogLines(capfd)
    lines.take()
    yield lines
    vekton.set_log_level(vekton.LogLevel.INFO)


# With VEKTON_PYTEST_NO_SKIP set (CI), a skipped test fails the run: a binding or a tool that went
# missing must not pass as a skip.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        _skipped.append(report.nodeid)


def pytest_collectreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get("VEKTON_PYTEST_NO_SKIP") and _skipped and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if os.environ.get("VEKTON_PYTEST_NO_SKIP") and _skipped:
        terminalreporter.write_line("skipped tests fail this run (VEKTON_PYTEST_NO_SKIP): " + ", ".join(_skipped),
                                    red=True)
