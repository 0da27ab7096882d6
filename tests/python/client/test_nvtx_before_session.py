"""An NVTX-only Python program (PyPI's nvtx package, no CUDA) under vexol-run:
its ranges, which all end before its session opens at exit, are in its log
with their own times, names, domains and paths."""

import os
import subprocess
import sys

import pytest

import vexol
from client_records import read_channel

nvtx = pytest.importorskip("nvtx")

PROGRAM = """
import threading
import nvtx

@nvtx.annotate("load", domain="data")
def load():
    with nvtx.annotate("decode"):
        pass

nvtx.push_range("setup")
load()
nvtx.pop_range()
started = nvtx.start_range("crossing")
ender = threading.Thread(target=nvtx.end_range, args=(started,))
ender.start()
ender.join()
nvtx.push_range("never_ended")
"""


def test_an_nvtx_only_program_writes_its_ranges(tmp_path):
    launcher = os.path.join(os.path.dirname(vexol.__file__), "vexol-run")
    base = tmp_path / "run"
    done = subprocess.run([launcher, "--log", str(base), "--", sys.executable, "-c", PROGRAM],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr

    scope = read_channel(base, "scope")
    assert [r["type"] for r in (scope[0], scope[-1])] == ["init", "shutdown"]
    ends = {r["name"]: r for r in scope if r["type"] == "scope_end"}
    begins = {r["name"]: r for r in scope if r["type"] == "scope_begin"}
    assert set(ends) == set(begins) == {"setup", "load", "decode", "crossing"}
    assert {n: (r["user_scope"], r["scope_depth"], r["tag"]) for n, r in ends.items()} == {
        "setup": ("setup", 0, ""),
        "load": ("setup|load", 1, "data"),
        "decode": ("setup|load|decode", 2, ""),
        "crossing": ("crossing", 0, ""),
    }
    # Their own times, before the session opened.
    for name in ends:
        assert begins[name]["ts_ns"] <= ends[name]["ts_ns"] < scope[0]["ts_ns"]

    system = read_channel(base, "system")
    not_ended = [r for r in system if r["type"] == "diagnostic" and r["kind"] == "nvtx_ranges_not_ended"]
    assert [r["count"] for r in not_ended] == [1]
