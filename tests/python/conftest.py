import re

import pytest

import vekton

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
