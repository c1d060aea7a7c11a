"""Refused calls give back what they took: descriptors, and entries of the test's own folder."""
import os

import pytest

import vekton


def open_descriptors():
    """The process's open descriptors, each with what it names."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.add((fd, os.readlink("/proc/self/fd/" + fd)))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return out


def irregular_paths(folder):
    fifo = folder / "fifo"
    os.mkfifo(fifo)
    (folder / "dir").mkdir()
    return {"null device": "/dev/null", "zero device": "/dev/zero", "FIFO": str(fifo), "directory": str(folder / "dir")}


@pytest.mark.parametrize("what", ["null device", "zero device", "FIFO", "directory"])
def test_a_refused_model_file_holds_no_descriptor(tmp_path, what):
    path = irregular_paths(tmp_path)[what]
    entries = sorted(os.listdir(tmp_path))
    before = open_descriptors()
    for _ in range(100):
        with pytest.raises(vekton.VektonError, match="^Model_FailedToLoadKVF occurred."):
            vekton.Model(path)
    assert open_descriptors() - before == set()
    assert sorted(os.listdir(tmp_path)) == entries
