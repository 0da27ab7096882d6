#!/usr/bin/env python3
"""Runs one of NVIDIA's samples on the simulated stack three ways: plain,
monitored by vexol-run, and monitored with the PC-sampling engine. The three
must behave the same (exit status, and output apart from timings), every
launch, copy and memset must be in the monitored log with its call, stack,
scope and (for launches) shape, and monitoring may cost at most ten times
the plain run.

usage: check_sample.py VEXOL_SIM VEXOL_RUN WORK_DIR [--cwd DIR] [--mask REGEX]... -- PROGRAM [ARGS...]

The program runs in WORK_DIR, or in DIR when it looks there for companion
files (its kernels as fatbin, PTX or source, its images). Each --mask is
text masked in the outputs before they are compared (a name holding a
process id). A program that starts processes of its own has a log set for
each of them, and each is checked.
"""
import collections
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time

TIMEOUT_S = 120
MAX_SLOWDOWN = 10
SLACK_S = 5  # start-up costs and a loaded machine, on runs of a second or less

NUMBER = re.compile(r"\d+(\.\d+)?([eE][-+]?\d+)?")
TIMING = re.compile(r"time|throughput|bandwidth|elapsed|\bm?sec\b|\bms\b|GB/s|flop|\bT?OPS\b", re.I)


# vexol's own messages are not the program's output (a child process of the
# program is told on stderr that it writes a log set of its own).
VEXOL_MESSAGE = re.compile(r"^\[VEXOL-")
MASKS = []  # --mask REGEX: text that differs from run to run (a process id in a name)


def normalised_line(line):
    """A line apart from timings: numbers on lines about time are masked,
    and so is what a --mask matches."""
    if TIMING.search(line):
        line = NUMBER.sub("#", line)
    for mask in MASKS:
        line = mask.sub("#", line)
    return line.rstrip()


EXCERPT_LINES = 200  # lines of each run's output kept as text
CHUNK_LINES = 4096   # the normalised output is compared by digests of this many lines


class Output:
    """A run's output as digests of its normalised lines, chunk by chunk,
    with its first and last lines kept as text: a sample that reports every
    mismatching element prints over 100 MB."""

    def __init__(self):
        self.lines = 0
        self.head = []
        self.tail = collections.deque(maxlen=10)
        self.chunks = []
        self._chunk = hashlib.sha256()

    def add(self, line):
        if VEXOL_MESSAGE.match(line):
            return
        norm = normalised_line(line)
        if self.lines < EXCERPT_LINES:
            self.head.append(norm)
        self.tail.append(line.rstrip())
        self._chunk.update(norm.encode() + b"\n")
        self.lines += 1
        if self.lines % CHUNK_LINES == 0:
            self.chunks.append(self._chunk.hexdigest())
            self._chunk = hashlib.sha256()

    def finish(self):
        if self.lines % CHUNK_LINES:
            self.chunks.append(self._chunk.hexdigest())
        return self


def differences(a, b):
    """Where two outputs differ, in a few lines: the first differing lines
    when they are in the excerpt, else the first chunk that differs."""
    if a.lines == b.lines and a.chunks == b.chunks:
        return None
    shown = [f"  plain: {x!r}\n  other: {y!r}" for x, y in zip(a.head, b.head) if x != y][:5]
    if not shown:
        first = next((i for i, (x, y) in enumerate(zip(a.chunks, b.chunks)) if x != y),
                     min(len(a.chunks), len(b.chunks)))
        shown = [f"  the first difference is in lines {first * CHUNK_LINES + 1}"
                 f"-{(first + 1) * CHUNK_LINES}, past the {EXCERPT_LINES} lines kept"]
    return f"({a.lines} and {b.lines} lines):\n" + "\n".join(shown)


def run(cmd, cwd):
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    killer = threading.Timer(TIMEOUT_S, p.kill)
    killer.start()
    out = Output()
    try:
        for raw in p.stdout:
            out.add(raw.decode(errors="replace"))
        rc = p.wait()
    finally:
        killer.cancel()
    secs = time.monotonic() - start
    if secs >= TIMEOUT_S:
        raise subprocess.TimeoutExpired(cmd, TIMEOUT_S)
    return rc, out.finish(), secs


def log_sets(work, name):
    """The log sets of a monitored run: the program's, and one per child
    process that monitoring followed (NAME-PID)."""
    sets = []
    for f in sorted(os.listdir(work)):
        m = re.fullmatch(re.escape(name) + r"(-\d+)?\.device\.log", f)
        if m:
            with open(os.path.join(work, f)) as log:
                sets.append((name + (m.group(1) or ""), [json.loads(line) for line in log if line.strip()]))
    if not sets:
        raise OSError(f"no {name}.device.log")
    return sets


def check_log(recs, what, failures):
    kinds = {}
    for r in recs:
        kinds[r["type"]] = kinds.get(r["type"], 0) + 1
    if kinds.get("init") != 1 or kinds.get("shutdown") != 1:
        failures.append(f"{what}: the log does not hold one session: {kinds}")
    for r in recs:
        if r["type"] not in ("kernel_event", "memcpy_event", "memset_event"):
            continue
        name = f"{what}: {r['type']} {r.get('name')} corr {r.get('corr_id')}"
        if not r.get("api_start_ns"):
            failures.append(f"{name} has no API call")
        if not r.get("stack_trace"):
            failures.append(f"{name} has no stack")
        if not r.get("user_scope"):
            failures.append(f"{name} has no scope path")
        if r["type"] == "kernel_event" and not r.get("has_details"):
            failures.append(f"{name} has no shape")
    return {k: v for k, v in kinds.items() if k.endswith("_event")}


def main(argv):
    cwd = None
    while len(argv) > 5 and argv[4] in ("--cwd", "--mask"):
        if argv[4] == "--cwd":
            cwd = argv[5]
        else:
            MASKS.append(re.compile(argv[5]))
        argv = argv[:4] + argv[6:]
    if len(argv) < 6 or argv[4] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    sim, vexol_run, work, program = argv[1], argv[2], argv[3], argv[5:]
    os.makedirs(work, exist_ok=True)
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    runs = {
        "plain": [sim, "--"] + program,
        "monitored": [sim, "--", vexol_run, "--details", "--log",
                      os.path.join(work, "monitored"), "--"] + program,
        "pc-sampling": [sim, "--", vexol_run, "--details", "--engine", "pc-sampling", "--log",
                        os.path.join(work, "pc-sampling"), "--"] + program,
    }
    results = {name: run(cmd, cwd or work) for name, cmd in runs.items()}
    failures = []
    plain_rc, plain_out, plain_s = results["plain"]
    print(f"plain: exit {plain_rc}, {plain_s:.2f} s")
    for name in ("monitored", "pc-sampling"):
        rc, out, secs = results[name]
        print(f"{name}: exit {rc}, {secs:.2f} s ({secs / max(plain_s, 1e-3):.1f}x plain)")
        if rc != plain_rc:
            failures.append(f"{name} exits {rc}, plain {plain_rc}")
        diff = differences(plain_out, out)
        if diff:
            failures.append(f"{name} output differs from plain {diff.replace('other:', name + ':')}")
        if secs > MAX_SLOWDOWN * plain_s + SLACK_S:
            failures.append(f"{name} took {secs:.2f} s against {plain_s:.2f} s plain")
    counts = {}
    for name in ("monitored", "pc-sampling"):
        try:
            counts[name] = {}
            for set_name, recs in log_sets(work, name):
                for kind, n in check_log(recs, set_name, failures).items():
                    counts[name][kind] = counts[name].get(kind, 0) + n
        except (OSError, ValueError) as e:
            failures.append(f"{name}: no readable log: {e}")
    if len(counts) == 2 and counts["monitored"] != counts["pc-sampling"]:
        failures.append(f"the two monitored runs logged different work: {counts}")
    print(f"logged: {counts.get('monitored')}")
    if failures:
        print("last lines of the plain run:\n" + "\n".join(plain_out.tail))
        for f in failures:
            print("FAIL: " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
