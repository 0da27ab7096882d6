#!/usr/bin/env python3
"""vexol-report on DuckDB and on Spark, on the same generated fleet, in one run.

Writes a fleet of P processes on two hosts (FLEET/node{0,1}/rankN.*.log, each
process a log of report_bench.py's shape with about K kernels), exports it
as Parquet (vexol-report export), then times the summary with every
analysis, each run in a fresh process:

  duckdb raw      vexol-report FLEET --format json
  spark raw       vexol-report FLEET --format json --engine spark (local[*])
  duckdb parquet  the same on the export
  spark parquet

Wall time, and the peak resident memory of the whole process tree (Spark's
JVM included), sampled every 0.1 s.

    .venv/bin/python bench/engines_bench.py [--processes P] [--kernels K] [--keep DIR]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_bench  # noqa: E402  (the single-process log generator)

REPO = report_bench.REPO
LINES_PER_KERNEL = 1.3  # report_bench's logs: scopes and copies around every ten kernels


def write_fleet(root: str, processes: int, kernels: int) -> int:
    """Returns the number of lines written."""
    total = 0
    for rank in range(processes):
        host = os.path.join(root, f"node{rank % 2}")
        os.makedirs(host, exist_ok=True)
        report_bench.PID = 5000 + rank
        report_bench.SID = f"{rank:08x}-2f3d-4e5f-8a9b-0c1d2e3f4a5b"
        with tempfile.TemporaryDirectory(dir=root) as tmp:
            _, n = report_bench.generate(tmp, int(kernels * LINES_PER_KERNEL))
            for channel in ("device", "scope", "system"):
                os.replace(os.path.join(tmp, f"bench.{channel}.log"),
                           os.path.join(host, f"rank{rank}.{channel}.log"))
        total += n
    return total


def _tree_rss(pid: int) -> int:
    """Resident bytes of a process and all its descendants."""
    children: dict[int, list[int]] = {}
    rss: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
            rss[int(entry)] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, IndexError, ValueError):
            continue
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += rss.get(p, 0)
        todo += children.get(p, [])
    return total


def timed(cmd: list[str]) -> tuple[float, float]:
    """Runs a command; returns (wall s, peak RSS MiB of its process tree)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=REPO)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, _tree_rss(proc.pid))
        time.sleep(0.1)
    wall = time.perf_counter() - t0
    err = proc.stderr.read()
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{err[-2000:]}")
    return wall, peak / (1 << 20)


def _size(path: str) -> int:
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--processes", type=int, default=64)
    ap.add_argument("--kernels", type=int, default=200_000, help="kernels per process (about)")
    ap.add_argument("--keep", metavar="DIR", help="write the fleet here and keep it")
    args = ap.parse_args()
    root = args.keep or tempfile.mkdtemp(prefix="vexol-fleet-")
    report = [sys.executable, "-m", "vexol_report"]
    env_path = os.path.join(REPO, "python")
    os.environ["PYTHONPATH"] = env_path + os.pathsep + os.environ.get("PYTHONPATH", "")
    try:
        fleet, lake = os.path.join(root, "fleet"), os.path.join(root, "lake")
        t0 = time.perf_counter()
        lines = write_fleet(fleet, args.processes, args.kernels)
        print(f"fleet: {args.processes} processes x ~{args.kernels} kernels, {lines} lines, "
              f"{_size(fleet) / 1e6:.0f} MB of JSON lines (written in {time.perf_counter() - t0:.0f} s)")
        wall, rss = timed(report + ["export", "--parquet", lake, fleet])
        print(f"export: {_size(lake) / 1e6:.0f} MB of Parquet in {wall:.1f} s, peak {rss:.0f} MiB")
        print(f"{'engine':8} {'input':8} {'wall (s)':>9} {'peak RSS (MiB)':>15}")
        for source, path in (("raw", fleet), ("parquet", lake)):
            for engine in ("duckdb", "spark"):
                wall, rss = timed(report + [path, "--format", "json", "--engine", engine])
                print(f"{engine:8} {source:8} {wall:9.1f} {rss:15.0f}", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
