"""Scopes of asyncio tasks: each task has its own scope path (in its
contextvars context), whatever the other tasks on the thread have open, and
what a task launches carries that path."""

import asyncio
import os
import subprocess
import sys

import pytest

from vexol import _vexol_client as vc
from client_records import read_channel

TASKS = 50
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM = os.path.join(REPO, "build", "release", "bin", "vexol-sim")


async def worker(i: int) -> None:
    with vc.Scope(f"task{i}"):
        await asyncio.sleep(0)  # every task opens its scope before any closes
        with vc.Scope("inner"):
            await asyncio.sleep(0)
        await asyncio.sleep(0)


async def all_tasks() -> None:
    await asyncio.gather(*(worker(i) for i in range(TASKS)))


def test_each_task_has_its_own_scope_path_inside_the_threads(session):
    with vc.Scope("main"):
        asyncio.run(all_tasks())
        with vc.Scope("after"):  # the thread's stack was not touched by the tasks
            pass
    vc.shutdown()

    begins = session.records("scope", "scope_begin")
    ends = session.records("scope", "scope_end")
    paths = sorted((r["user_scope"], r["scope_depth"]) for r in begins)
    expected = sorted([("main", 0), ("main|after", 1)] +
                      [(f"main|task{i}", 1) for i in range(TASKS)] +
                      [(f"main|task{i}|inner", 2) for i in range(TASKS)])
    assert paths == expected
    assert sorted((r["user_scope"], r["scope_depth"]) for r in ends) == expected
    # The tasks really interleaved: every task scope began before the first ended.
    first_end = min(r["ts_ns"] for r in ends if r["name"].startswith("task"))
    assert all(r["ts_ns"] < first_end for r in begins if r["name"].startswith("task"))


PROGRAM = """
import asyncio, ctypes, sys
import vexol

cudart = ctypes.CDLL("libcudart.so.13")
vexol.init("tasks", log_path=sys.argv[1], enable_profiling=False)
buffer = ctypes.c_void_p()
assert cudart.cudaMalloc(ctypes.byref(buffer), 4096) == 0

async def worker(i):
    with vexol.Scope(f"task{i}"):
        await asyncio.sleep(0)
        assert cudart.cudaMemset(buffer, i, 64) == 0
        await asyncio.sleep(0)
        assert cudart.cudaMemset(buffer, i, 64) == 0

async def main():
    await asyncio.gather(*(worker(i) for i in range(int(sys.argv[2]))))

with vexol.Scope("main"):
    asyncio.run(main())
    assert cudart.cudaMemset(buffer, 0, 64) == 0
vexol.shutdown()
"""


@pytest.mark.skipif(not os.access(SIM, os.X_OK), reason="the simulated CUDA stack is not built (build/release)")
def test_what_a_task_launches_carries_its_path(tmp_path):
    base = tmp_path / "tasks"
    done = subprocess.run([SIM, "--", sys.executable, "-c", PROGRAM, str(base), str(TASKS)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    memsets = [r for r in read_channel(base, "device") if r["type"] == "memset_event"]
    got = sorted((r["user_scope"], r["scope_depth"]) for r in memsets)
    expected = sorted([(f"main|task{i}|cudaMemset", 2) for i in range(TASKS) for _ in range(2)] +
                      [("main|cudaMemset", 1)])
    assert got == expected
