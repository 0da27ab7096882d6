"""The engine's threads and memory cap, chosen together: the rule at core
counts from 1 to 128, the affinity mask, and the same report at 1, 16 and
64 threads with the native reader and with DuckDB's own JSON reader."""

from __future__ import annotations

import json
import os

import pytest

from vexol_report import engine, resources
from vexol_report.resources import BASE_BYTES, MIB, PER_THREAD_BYTES

from test_report_demo import demo_base  # noqa: F401  (the demo's logs, when built)
from report_fixtures import differences, write_fleet

GIB = 1 << 30
AFFINITY_CORES = resources.affinity_cores  # before the suite's own setting of it (conftest.py)


@pytest.mark.parametrize("cores,machine,threads,memory,want_threads,want_cap", [
    # one thread per processor, the cap grown with them
    (1, 24 * GIB, None, None, 1, BASE_BYTES + PER_THREAD_BYTES),
    (2, 24 * GIB, None, None, 2, BASE_BYTES + 2 * PER_THREAD_BYTES),
    (15, 24 * GIB, None, None, 15, BASE_BYTES + 15 * PER_THREAD_BYTES),
    (128, 512 * GIB, None, None, 128, BASE_BYTES + 128 * PER_THREAD_BYTES),
    # half the machine at most: fewer threads where the memory would not fit them
    (128, 4 * GIB, None, None, (2 * GIB - BASE_BYTES) // PER_THREAD_BYTES, 2 * GIB),
    # a user's cap lowers the threads to what it fits; a user's threads raise the cap
    (64, 24 * GIB, None, 512 * MIB, (512 * MIB - BASE_BYTES) // PER_THREAD_BYTES, 512 * MIB),
    (2, 24 * GIB, 64, None, 64, BASE_BYTES + 64 * PER_THREAD_BYTES),
    # a cap below one thread's share still runs one thread
    (8, 24 * GIB, None, 64 * MIB, 1, 64 * MIB),
    # both chosen: the user's word
    (8, 24 * GIB, 32, 256 * MIB, 32, 256 * MIB),
])
def test_threads_and_cap_are_chosen_together(cores, machine, threads, memory, want_threads, want_cap):
    got = resources.duckdb_budget(threads, memory, cores=cores, machine=machine)
    assert got == (want_threads, want_cap)
    if threads is None or memory is None:  # the rule's own choice fits every thread it runs
        assert got[0] == 1 or BASE_BYTES + got[0] * PER_THREAD_BYTES <= got[1]


def test_threads_follow_the_affinity_mask(monkeypatch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1, 2})
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    assert AFFINITY_CORES() == 3


@pytest.mark.parametrize("text,size", [("512MB", 512 * MIB), ("4GB", 4 * GIB), ("2GiB", 2 * GIB),
                                       ("1024", 1024 * MIB), ("1.5g", 3 * GIB // 2)])
def test_memory_limit_sizes(text, size):
    assert resources.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "lots", "-1GB", "512KB", "4 PB"])
def test_bad_memory_limits_are_usage_errors(text, run_report, tmp_path):
    status, _, err = run_report(tmp_path, "--memory-limit", text)
    assert status == 2 and "--memory-limit" in err


def _reports(run_report, monkeypatch, argv):
    """The JSON report at 1, 16 and 64 threads, with and without the native reader."""
    real = engine._fastread
    out = {}
    for native in (True, False):
        monkeypatch.setattr(engine, "_fastread", real if native else None)
        for threads in (1, 16, 64):
            status, text, err = run_report(*argv, "--threads", threads, "--format", "json")
            assert status == 0, (threads, native, err)
            out[(threads, native)] = json.loads(text)
    return out


@pytest.mark.parametrize("which", ["fleet", "demo"])
def test_the_report_is_the_same_at_any_thread_count(which, run_report, monkeypatch, tmp_path, request):
    argv = (write_fleet(tmp_path), "--step-scope", "step") if which == "fleet" else (request.getfixturevalue("demo_base"),)
    got = _reports(run_report, monkeypatch, argv)
    first = got[(1, True)]
    for key, report in got.items():
        assert differences(first, report) == [], key


def test_a_read_short_of_memory_runs_again_on_fewer_threads(run_report, monkeypatch, tmp_path):
    """The readers' buffers grow with the threads and the width of the lines:
    a read that runs out of memory at 16 threads is read again at 8, then 4."""
    real_run = engine.Store.run
    tried = []

    def short_of_memory_past_four(self, build, entries, cols, *a, **k):
        if "INSERT INTO raw_" in build("scan"):
            tried.append(self.threads)
            if self.threads > 4:
                raise engine.ResourceError("out of memory: (a test's own limit)")
        return real_run(self, build, entries, cols, *a, **k)

    monkeypatch.setattr(engine, "_fastread", None)
    monkeypatch.setattr(engine.Store, "run", short_of_memory_past_four)
    status, text, err = run_report(write_fleet(tmp_path), "--threads", "16", "--format", "json")
    assert status == 0, err
    assert tried == [16, 8, 4, 4]  # the device table, then the scope table at the threads that fit


def test_a_native_read_short_of_memory_runs_again_on_fewer_threads(run_report, monkeypatch, tmp_path):
    """The same for the native reader: the table is filled anew at half the threads, nothing read twice."""
    real_native = engine.Store._read_native
    tried = []

    def short_of_memory_past_four(self, table, entry, cols):
        tried.append(self.threads)
        if self.threads > 4:
            raise engine.ResourceError("out of memory: (a test's own limit)")
        return real_native(self, table, entry, cols)

    monkeypatch.setattr(engine.Store, "_read_native", short_of_memory_past_four)
    base = write_fleet(tmp_path)
    status, want, err = run_report(base, "--threads", "4", "--format", "json")
    assert status == 0, err
    tried.clear()
    status, got, err = run_report(base, "--threads", "16", "--format", "json")
    assert status == 0, err
    assert tried[:2] == [16, 8] and set(tried[2:]) == {4}
    assert differences(json.loads(want), json.loads(got)) == []
