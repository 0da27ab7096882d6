#!/usr/bin/env python3
"""Runs a command that cannot run on the simulated CUDA stack (a program
with a CUDA runtime linked into it) and checks that it ends as a user would
want: a non-zero status and vexol-sim's one-line reason, not a crash or a
hang.

    check_refused.py COMMAND...
"""
import subprocess
import sys

REASON = "cannot run on the simulated CUDA stack"

p = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=300)
lines = [l for l in p.stderr.splitlines() if REASON in l]
if p.returncode <= 0 or len(lines) != 1:
    print(f"status {p.returncode}, {len(lines)} reason lines")
    print(p.stderr[-4000:])
    sys.exit(1)
print("refused:", lines[0])
