#!/usr/bin/env python3
"""Runs a real CUDA client program on vexol-sim, plain and under vexol-run,
and checks what a user would: both runs end alike (status and output), and
the monitored run's log holds every launch and copy the program makes, each
with its scope path, call stack and (for kernels) launch shape, and
vexol-report summarises it.

    check_client.py --sim VEXOL_SIM --run VEXOL_RUN --report VEXOL_REPORT
                    --python CLIENT_PYTHON --work DIR --kernels N --copies M
                    PROGRAM
"""
import argparse
import json
import os
import shutil
import subprocess
import sys


def run(cmd, timeout):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def fail(msg, *outputs):
    print("FAIL:", msg)
    for o in outputs:
        print(o[-4000:])
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    for flag in ("--sim", "--run", "--report", "--python", "--work"):
        ap.add_argument(flag, required=True)
    ap.add_argument("--kernels", type=int, required=True)
    ap.add_argument("--copies", type=int, required=True)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("program")
    a = ap.parse_args()

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    prog = [a.python, a.program]
    rc_plain, out_plain, err_plain = run([a.sim, "--"] + prog, a.timeout)
    if rc_plain != 0:
        fail(f"plain run exited {rc_plain}", out_plain, err_plain)
    base = os.path.join(a.work, "run")
    rc_mon, out_mon, err_mon = run([a.sim, "--", a.run, "--details", "--log", base, "--"] + prog, a.timeout)
    if rc_mon != rc_plain or out_mon != out_plain:
        fail(f"monitored run differs: status {rc_mon} vs {rc_plain}", out_plain, out_mon, err_mon)

    kernels, copies = [], []
    with open(base + ".device.log") as f:
        for line in f:
            rec = json.loads(line)
            if rec["type"] == "kernel_event":
                kernels.append(rec)
            elif rec["type"] == "memcpy_event":
                copies.append(rec)
    if len(kernels) != a.kernels or len(copies) != a.copies:
        fail(f"{len(kernels)} kernels and {len(copies)} copies logged, "
             f"the program makes {a.kernels} and {a.copies}", err_mon)
    for rec in kernels + copies:
        if not rec.get("user_scope") or not rec.get("stack_trace") or not rec.get("api_start_ns"):
            fail("a record without scope, stack or API time: " + json.dumps(rec))
    for rec in kernels:
        if not rec.get("grid") or not rec.get("block") or not rec.get("num_regs"):
            fail("a kernel without its launch shape: " + json.dumps(rec))

    rc_rep, out_rep, err_rep = run([a.report, base], 300)
    if rc_rep != 0:
        fail(f"vexol-report exited {rc_rep}", out_rep, err_rep)
    # The report names each kernel demangled in full (c++filt's rules) in its JSON tables.
    rc_rep, out_rep, err_rep = run([a.report, base, "--format", "json"], 300)
    logged = sorted({k["name"] for k in kernels})
    demangled = subprocess.run(["c++filt"], input="\n".join(logged) + "\n", capture_output=True,
                               text=True).stdout.splitlines() if logged else []
    named = {r["Name"] for r in json.loads(out_rep)["tables"].get("kernels", {}).get("rows", [])} \
        if rc_rep == 0 else set()
    if rc_rep != 0 or named != set(demangled):
        fail(f"vexol-report --format json exited {rc_rep} or names the kernels {sorted(named)}, "
             f"not {demangled}", out_rep, err_rep)
    print(f"ok: {len(kernels)} kernels, {len(copies)} copies, plain and monitored alike")


if __name__ == "__main__":
    main()
