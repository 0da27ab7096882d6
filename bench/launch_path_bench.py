#!/usr/bin/env python3
"""The launch path: host CPU per launch of an unmodified program's tight loop
of empty-kernel launches (bench/launch/launch_loop.cu) on the simulated CUDA
stack, run bare, under a minimal CUPTI tracer of our own
(bench/launch/min_tracer.cpp: launch callbacks, a counter, kernel activity
with buffers) and under vexol-run with stacks off and on, in alternating
order. It prints the medians and what vexol adds per launch against what the
tracer adds: CUPTI's own cost on the same stack is the baseline.

    python3 bench/launch_path_bench.py [--build build/release] [--launches 200000]
                                       [--runs 5] [--cpus 0,1] [--callgrind]

--cpus pins every run to those cores (CI's machine kind has two). With
--callgrind it counts instructions instead (valgrind; the simulator's timing
noise does not disturb them): the instructions inside the loop per launch,
from two loop lengths' difference (so one-time work such as symbolising the
call site drops out).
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
MODES = ("bare", "tracer", "vexol --no-stacks", "vexol")


def command(build, mode, launches, log):
    sim = [str(build / "bin" / "vexol-sim"), "--"]
    program = [str(build / "bench" / "launch_loop"), str(launches)]
    env = dict(os.environ)
    env.pop("CUDA_INJECTION64_PATH", None)
    if mode == "bare":
        return sim + program, env
    if mode == "tracer":
        env["CUDA_INJECTION64_PATH"] = str(build / "bench" / "libvexol_min_tracer.so")
        return sim + program, env
    run = [str(build / "inject" / "vexol-run"), "--log", log, "--engine", "none"]
    if mode.endswith("--no-stacks"):
        run.append("--no-stacks")
    return sim + run + ["--"] + program, env


def per_launch_ns(out):
    m = re.search(r"([0-9.]+) ns CPU per launch", out)
    if not m:
        sys.exit(f"launch_loop printed no figure:\n{out}")
    return float(m.group(1))


def instructions(argv, env, tmp):
    """Instructions executed inside the program's launch loop (on the
    launching thread: what the loop itself and every callback cost there)."""
    out = Path(tmp) / "cg"
    for f in Path(tmp).glob("cg.*"):
        f.unlink()
    # --fair-sched: threads take turns as on two cores, so buffers complete
    # (and the join table drains) while the loop runs.
    subprocess.run(["valgrind", "--tool=callgrind", "--fair-sched=yes", "--trace-children=yes",
                    "--toggle-collect=*launchLoop*",
                    f"--callgrind-out-file={out}.%p"] + argv, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    for f in Path(tmp).glob("cg.*"):
        m = re.search(r"^totals: (\d+)", f.read_text(errors="replace"), re.M)
        total += int(m.group(1)) if m else 0
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--launches", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", default="", help="taskset core list, e.g. 0,1")
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    build = Path(args.build)
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    figures = {m: [] for m in MODES}
    with tempfile.TemporaryDirectory(prefix="vexol-launch-") as tmp:
        for run in range(args.runs):
            order = MODES if run % 2 == 0 else tuple(reversed(MODES))
            for mode in order:
                log = f"{tmp}/run{run}"
                if args.callgrind:
                    n = max(2000, args.launches // 20)
                    counts = []
                    for launches in (n, 2 * n):
                        argv, env = command(build, mode, launches, log)
                        counts.append(instructions(pin + argv, env, tmp))
                    figures[mode].append((counts[1] - counts[0]) / n)
                else:
                    argv, env = command(build, mode, args.launches, log)
                    done = subprocess.run(pin + argv, env=env, check=True, capture_output=True, text=True)
                    figures[mode].append(per_launch_ns(done.stdout))
                for path in Path(tmp).glob("run*"):
                    path.unlink()
            print(f"run {run}: " + ", ".join(f"{m} {figures[m][-1]:.0f}" for m in MODES), flush=True)
    unit = "instructions" if args.callgrind else "ns CPU"
    med = {m: statistics.median(v) for m, v in figures.items()}
    tracer = med["tracer"] - med["bare"]
    print(f"medians of {args.runs} runs, {unit} per launch: " + ", ".join(f"{m} {med[m]:.0f}" for m in MODES))
    print(f"added per launch: tracer {tracer:+.0f}")
    for mode in MODES[2:]:
        added = med[mode] - med["bare"]
        ratio = f", {added / tracer:.2f}x the tracer's" if tracer > 0 else ""
        print(f"added per launch: {mode} {added:+.0f}, over the tracer's {added - tracer:+.0f}{ratio}")
    print(f"load average after the runs: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
