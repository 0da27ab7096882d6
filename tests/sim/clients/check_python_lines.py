#!/usr/bin/env python3
"""Runs tests/sim/clients/programs/torch_lines.py on vexol-sim under vexol-run
(the program never imports vexol) and checks that each kernel's call stack
names the program's Python lines, outermost first, before torch's C++ frames.

    check_python_lines.py VEXOL_SIM VEXOL_RUN CLIENT_PYTHON PROGRAM WORKDIR
"""
import json
import os
import re
import shutil
import subprocess
import sys


def main():
    sim, run, python, program, work = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = os.path.join(work, "run")
    done = subprocess.run([sim, "--", run, "--log", base, "--", python, program],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"FAIL: the program exited {done.returncode}\n{done.stderr[-4000:]}")

    with open(program) as f:
        line = {m.group(1): n for n, text in enumerate(f, 1) if (m := re.search(r"# mark:(\w+)", text))}
    name = os.path.basename(program)
    at = lambda mark, function: f"{name}:{line[mark]} {function}"
    expected = [
        [at("call_fill", "<module>"), at("fill", "fill")],
        [at("call_step", "<module>"), at("step", "step"), at("forward", "forward")],
        [at("add_a", "<module>")],
        [at("add_b", "<module>")],
        [at("thread_add", "add_in_thread")],
    ]
    with open(base + ".device.log") as f:
        kernels = sorted((r for r in map(json.loads, f) if r["type"] == "kernel_event"),
                         key=lambda r: r["corr_id"])
    stacks = [k["stack_trace"].split("|") for k in kernels]
    got = [[x for x in s if x.startswith(name + ":")] for s in stacks]
    if got != expected:
        sys.exit("FAIL: the kernels' Python lines\n" + json.dumps(got, indent=1) +
                 "\nexpected\n" + json.dumps(expected, indent=1) + "\n" + json.dumps(stacks, indent=1))
    for s in stacks:
        python = [i for i, x in enumerate(s) if re.match(r"[^ ]+\.py:\d+ ", x)]
        native = [i for i, x in enumerate(s) if x.startswith(("at::", "torch::"))]
        # The Python frames lead, torch's C++ frames stay after them, and the
        # interpreter's own frames are gone.
        if not python or not native or python[0] != 0 or max(python) > min(native) or \
                any(x.startswith(("_PyEval_EvalFrameDefault", "_PyObject_", "PyObject_")) for x in s):
            sys.exit("FAIL: a stack out of order: " + "|".join(s))
    # nn.Module's call reaches forward through torch's Python frames.
    if not any(x.startswith("module.py:") for x in stacks[1]):
        sys.exit("FAIL: no torch.nn frames between step and forward: " + "|".join(stacks[1]))
    print("ok:", len(kernels), "kernels name their Python lines")


if __name__ == "__main__":
    main()
