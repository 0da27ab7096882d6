#!/usr/bin/env python3
"""A torch elementwise loop (x.add_(1), 5,000 ops) on the simulated CUDA
stack: plain, under torch.profiler with CUDA activities (its CUPTI tracing)
and under vexol-run (stacks on and off), in alternating order. Prints the
medians and spreads of the host CPU per op, and what each tracer adds
against the plain loop of the same run. Skips (exit 0) when .venv-clients
has no torch.

    python3 bench/torch_loop_bench.py [--build build/release] [--ops 5000]
                                      [--runs 5] [--cpus 0,1]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "bench" / "torch" / "add_loop.py"
MODES = ("plain", "torch.profiler", "vexol --no-stacks", "vexol")


def has_torch(python):
    return python.exists() and subprocess.run([str(python), "-c", "import torch"],
                                              capture_output=True).returncode == 0


def command(build, python, mode, ops, log):
    sim = [str(build / "bin" / "vexol-sim"), "--"]
    prog = [str(python), str(PROGRAM), "profiler" if mode == "torch.profiler" else "plain", str(ops)]
    if not mode.startswith("vexol"):
        return sim + prog
    run = [str(build / "inject" / "vexol-run"), "--log", log, "--engine", "none"]
    if mode.endswith("--no-stacks"):
        run.append("--no-stacks")
    return sim + run + ["--"] + prog


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--python", default=str(ROOT / ".venv-clients" / "bin" / "python"))
    parser.add_argument("--ops", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", default="", help="taskset core list, e.g. 0,1")
    args = parser.parse_args()
    build, python = Path(args.build), Path(args.python)
    if not has_torch(python):
        print(f"skipped: no torch in {python}")
        return 0
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    env = dict(os.environ)
    env.pop("CUDA_INJECTION64_PATH", None)
    cpu = {m: [] for m in MODES}
    wall = {m: [] for m in MODES}
    with tempfile.TemporaryDirectory(prefix="vexol-torch-") as tmp:
        for run in range(args.runs):
            order = MODES if run % 2 == 0 else tuple(reversed(MODES))
            for mode in order:
                done = subprocess.run(pin + command(build, python, mode, args.ops, f"{tmp}/run{run}"), env=env,
                                      capture_output=True, text=True, timeout=900)
                m = re.search(r"([0-9.]+) us CPU per op, ([0-9.]+) us wall per op", done.stdout)
                if done.returncode != 0 or not m:
                    sys.exit(f"{mode}: status {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}")
                cpu[mode].append(float(m.group(1)))
                wall[mode].append(float(m.group(2)))
                for path in Path(tmp).glob("run*"):
                    path.unlink()
            print(f"run {run}: " + ", ".join(f"{m} {cpu[m][-1]:.2f}" for m in MODES), flush=True)
    med = {m: statistics.median(v) for m, v in cpu.items()}
    print(f"us CPU per op, median (min-max) of {args.runs} runs: " +
          ", ".join(f"{m} {med[m]:.2f} ({min(cpu[m]):.2f}-{max(cpu[m]):.2f})" for m in MODES))
    print("us wall per op, median: " + ", ".join(f"{m} {statistics.median(wall[m]):.2f}" for m in MODES))
    profiler = med["torch.profiler"] - med["plain"]
    print(f"added per op: torch.profiler {profiler:+.2f}")
    for mode in MODES[2:]:
        added = med[mode] - med["plain"]
        # Each run's own figure against the plain run next to it: the spread
        # shows whether a figure is bimodal.
        own = sorted(c - p for c, p in zip(cpu[mode], cpu["plain"]))
        ratio = f", {added / profiler:.2f}x torch.profiler's" if profiler > 0 else ""
        print(f"added per op: {mode} {added:+.2f}{ratio} (per run: " + ", ".join(f"{a:+.2f}" for a in own) + ")")
    print(f"load average after the runs: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
