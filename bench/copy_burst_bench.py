#!/usr/bin/env python3
"""The copy burst: an unmodified program making COUNT small asynchronous
copies (bench/burst/copy_burst.cu) on the simulated CUDA stack, once alone
and once under vexol-run, each beside BUSY busy loops that compete for the
cores. It prints, for the monitored run, the copy records in the device log
(rotated files included), the diagnostic records by kind, what vexol-report
shows of them, and the peak resident set of both runs.

    python3 bench/copy_burst_bench.py [--build build/release] [--copies 400000]
                                      [--busy 2] [--runs 3]

Exit status 1 when records are missing that no diagnostic counts, or when
vexol-report leaves out a diagnostic the log holds: losing records under load
is allowed, losing them silently is not.
"""

import argparse
import collections
import ctypes
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The diagnostic kinds that count whole activity records lost.
RECORD_LOSSES = ("records_dropped", "cupti_records_dropped")


def die_with_parent():
    """In a child before exec: killed when this script ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, 9)


def run_measured(argv):
    """Runs argv to its end; returns (exit status, peak resident set in MiB).
    The peak covers the process and every descendant it waited for
    (vexol-run waits for the program it starts)."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, usage.ru_maxrss / 1024.0


def channel_files(prefix, channel):
    """The active file and the rotated ones (plain or gzip) of a channel."""
    base = Path(prefix)
    pattern = re.compile(re.escape(base.name) + r"\." + channel + r"(\.\d+)?\.log(\.gz)?$")
    return sorted(p for p in base.parent.iterdir() if pattern.match(p.name))


def lines_of(path):
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as f:
        yield from f


def count_log(prefix):
    copies = 0
    for path in channel_files(prefix, "device"):
        copies += sum(1 for line in lines_of(path) if '"type":"memcpy_event"' in line)
    diagnostics = collections.Counter()
    for path in channel_files(prefix, "system"):
        for line in lines_of(path):
            if '"type":"diagnostic"' in line:
                record = json.loads(line)
                diagnostics[record["kind"]] += record["count"]
    return copies, diagnostics


def reported_diagnostics(prefix):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    out = subprocess.run([sys.executable, "-m", "vexol_report", prefix, "--format", "json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    shown = collections.Counter()
    for d in json.loads(out).get("diagnostics", []):
        shown[d["kind"]] += d["count"]
    return shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--copies", type=int, default=400_000)
    parser.add_argument("--busy", type=int, default=2, help="busy loops beside the program")
    parser.add_argument("--runs", type=int, default=3, help="runs of each kind (peaks: the median)")
    args = parser.parse_args()
    build = Path(args.build)
    sim = [str(build / "bin" / "vexol-sim"), "--"]
    program = [str(build / "bench" / "copy_burst"), str(args.copies)]

    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=die_with_parent)
            for _ in range(args.busy)]
    failed = False
    bare, monitored = [], []
    try:
        with tempfile.TemporaryDirectory(prefix="vexol-burst-") as tmp:
            for run in range(args.runs):
                status, peak = run_measured(sim + program)
                if status != 0:
                    sys.exit(f"copy_burst alone exited {status}")
                bare.append(peak)
                prefix = f"{tmp}/run{run}"
                status, peak = run_measured(sim + [str(build / "inject" / "vexol-run"), "--log", prefix,
                                                   "--engine", "none", "--"] + program)
                if status != 0:
                    sys.exit(f"copy_burst under vexol-run exited {status}")
                monitored.append(peak)
                copies, diagnostics = count_log(prefix)
                shown = reported_diagnostics(prefix)
                lost = sum(diagnostics[k] for k in RECORD_LOSSES)
                print(f"run {run}: {copies} of {args.copies} copy records, {lost} counted lost, "
                      f"diagnostics {dict(diagnostics) or '{}'}, vexol-report shows {dict(shown) or '{}'}")
                if copies + lost < args.copies:
                    print(f"  FAULT: {args.copies - copies - lost} copy records lost without a count")
                    failed = True
                if shown != diagnostics:
                    print("  FAULT: vexol-report does not show the log's diagnostics as they are")
                    failed = True
                for path in Path(tmp).iterdir():
                    path.unlink()
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    median = lambda xs: sorted(xs)[len(xs) // 2]
    print(f"peak RSS alone {median(bare):.1f} MiB, monitored {median(monitored):.1f} MiB "
          f"(runs: {', '.join(f'{m:.1f}' for m in monitored)}): monitoring adds "
          f"{median(monitored) - median(bare):.1f} MiB")
    print(f"load average after the runs: {os.getloadavg()[0]:.2f} (busy loops: {args.busy})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
