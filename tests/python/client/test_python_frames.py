"""Python frames in the call stacks of CUDA calls made from Python: each
launch names the Python files, lines and functions that led to it, in their
place among the native frames, whether or not the launching thread holds
the GIL; an interpreter whose frames vexol cannot read keeps the native
stacks and says so once."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from client_records import read_channel

REPO = Path(__file__).resolve().parents[3]
SIM = REPO / "build" / "release" / "bin" / "vexol-sim"
RUN = REPO / "build" / "release" / "inject" / "vexol-run"
needs_sim = pytest.mark.skipif(not os.access(SIM, os.X_OK),
                               reason="the simulated CUDA stack is not built (build/release)")

# ctypes.CDLL lets the GIL go around each foreign call (as torch does around
# its launches), ctypes.PyDLL keeps it.
PROGRAM = """\
import ctypes, sys, threading
import vexol

vexol.init("frames", log_path=sys.argv[1], enable_profiling=False)
released = ctypes.CDLL("libcudart.so.13")
held = ctypes.PyDLL("libcudart.so.13")
buffer = ctypes.c_void_p()
assert released.cudaMalloc(ctypes.byref(buffer), 4096) == 0


def memset(lib, value):
    assert lib.cudaMemset(buffer, value, 64) == 0  # mark:memset


def twice(lib):
    for value in range(2):
        memset(lib, value)  # mark:loop


twice(released)  # mark:released
twice(held)  # mark:held
memset(released, 7)  # mark:direct
worker = threading.Thread(target=memset, args=(released, 9), name="worker")
worker.start()
worker.join()
assert released.cudaDeviceSynchronize() == 0  # mark:sync
vexol.shutdown()
"""


def marks(source: str) -> dict:
    return {m.group(1): n for n, line in enumerate(source.splitlines(), 1)
            if (m := re.search(r"# mark:(\w+)", line))}


def python_frames(stack: str, file: str) -> list:
    return [f for f in stack.split("|") if f.startswith(file + ":")]


@needs_sim
def test_each_launch_names_its_python_lines_in_order(tmp_path):
    program = tmp_path / "launches.py"
    program.write_text(PROGRAM)
    line = marks(PROGRAM)
    base = tmp_path / "run"
    done = subprocess.run([str(SIM), "--", sys.executable, str(program), str(base)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    memsets = sorted((r for r in read_channel(base, "device") if r["type"] == "memset_event"),
                     key=lambda r: r["corr_id"])
    stacks = [r["stack_trace"] for r in memsets]

    f = "launches.py"
    in_loop = lambda caller: [f"{f}:{line[caller]} <module>", f"{f}:{line['loop']} twice",
                              f"{f}:{line['memset']} memset"]
    expected = [in_loop("released"), in_loop("released"), in_loop("held"), in_loop("held"),
                [f"{f}:{line['direct']} <module>", f"{f}:{line['memset']} memset"],
                [f"{f}:{line['memset']} memset"]]
    assert [python_frames(s, f) for s in stacks] == expected, stacks
    for s in stacks:
        frames = s.split("|")
        # The Python frames are the outermost ones, ctypes' native call
        # follows them, and none of the interpreter's own frames is left.
        py = [x for x in frames if ".py:" in x]
        assert frames[:len(py) + 1] == py + ["PyCFuncPtr_call"], s
        assert not any(x.startswith(("_PyEval", "_PyObject", "Py_RunMain", "main")) for x in frames), s
    # The worker thread's stack is its own: threading's frames, not the main thread's.
    assert "threading.py:" in stacks[5] and "<module>" not in stacks[5], stacks[5]
    # The waits the program makes carry their Python lines too.
    syncs = [r for r in read_channel(base, "device")
             if r["type"] == "api_event" and r["name"] == "cudaDeviceSynchronize"]
    assert [python_frames(r["stack_trace"], f) for r in syncs] == [[f"{f}:{line['sync']} <module>"]]
    # Two lines of one function, two stacks; one line looping, one stack.
    assert stacks[2] == stacks[3] and stacks[0] == stacks[1]
    assert stacks[0] != stacks[2] != stacks[4]


DEGRADED = """\
import ctypes
cudart = ctypes.CDLL("libcudart.so.13")
buffer = ctypes.c_void_p()
assert cudart.cudaMalloc(ctypes.byref(buffer), 4096) == 0
for value in range(3):
    assert cudart.cudaMemset(buffer, value, 64) == 0
"""


def other_python():
    """A CPython other than 3.12 (pyenv's 3.13), or None."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return None
    found = sorted(Path(root, "versions").glob("3.13*/bin/python3.13")) if root else []
    return str(found[-1]) if found else None


@needs_sim
@pytest.mark.skipif(other_python() is None, reason="no CPython 3.13 under pyenv")
def test_another_python_keeps_the_native_stacks_and_says_so_once(tmp_path):
    """Under vexol-run, which needs no vexol module in the program."""
    program = tmp_path / "other.py"
    program.write_text(DEGRADED)
    base = tmp_path / "run"
    done = subprocess.run([str(SIM), "--", str(RUN), "--log", str(base), "--", other_python(), str(program)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    stacks = [r["stack_trace"] for r in read_channel(base, "device") if r["type"] == "memset_event"]
    assert len(stacks) == 3
    for s in stacks:
        assert ".py:" not in s and "PyCFuncPtr_call" in s, s
    said = [r for r in read_channel(base, "system")
            if r["type"] == "diagnostic" and r.get("kind") == "python_frames_unavailable"]
    assert len(said) == 1 and "3.13" in said[0]["detail"], said
