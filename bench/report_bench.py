#!/usr/bin/env python3
"""vexol-report speed and memory against DuckDB's own read of the same files, in one run.

Writes a synthetic session log in the logger's line format (kernels with
call stacks, copies, nested scopes; two workers, 40 kernel names), then
times, each in a fresh process:

  baseline   DuckDB's read_json count of the full log's files (every line
             parsed, nothing kept): the speed a report is measured against
             (target: the summary at least half as fast, 0.5x);
  summary    vexol-report BASE --format json, on the full log and on a
             quarter of it (peak memory should not grow with the log), and
             on the full log once more with DuckDB's JSON reader alone (the
             native reader left out) to show what each reader gives;
  trace      vexol-report trace BASE -o OUT.json.gz on the full log and on the
             smaller one (peak memory should not grow with the log either);
  html       vexol-report html BASE -o OUT.html on the full log (its size too);
  rotated    the summary on the same lines as rotated 64 MiB gzip files.

    python3.12 bench/report_bench.py [--lines N | --kernels N] [--summary-only] [--keep DIR] [--no-rotated]

--kernels 1000000 and --kernels 5000000 are the million-kernel runs (1.4
lines a kernel: copies and scopes come with them).  Lines/s counts every
line of the three channel files.  Run it with the repository's .venv
interpreter (it has duckdb).
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SID = "5b0a4c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b"
APP = "bench"
PID = 4242
STACK = ("main|trainer::run(trainer::Config const&)|trainer::step(int)|"
         "torch::autograd::Engine::execute(std::vector<torch::autograd::Edge> const&)")
NAMES = [f"sm90_xmma_gemm_f16f16_f32_tn_n_tilesize{64 + i}x128x32_stage3_warpsize2x2x1_kernel_{i}"
         for i in range(40)]
ROTATE_BYTES = 64 << 20


def _host(cpu: float) -> str:
    return '{"cpu_pct":%.1f,"ram_used_mib":20480,"ram_total_mib":24105}' % cpu


def _kernel(name: str, t: int, dur: int, corr: int, scope: str, depth: int) -> str:
    return ('{"type":"kernel_event","pid":%d,"app":"%s","session_id":"%s","name":"%s","platform":"cuda",'
            '"has_details":true,"device_id":"0","stream_id":"7","stack_trace":"%s","user_scope":"%s|%s",'
            '"scope_depth":%d,"start_ns":%d,"end_ns":%d,"api_start_ns":%d,"api_exit_ns":%d,"grid":"(128,4,1)",'
            '"block":"(256,1,1)","dyn_shared_bytes":0,"num_regs":128,"static_shared_bytes":49152,"local_bytes":0,'
            '"const_bytes":0,"occupancy":0.25,"reg_occupancy":0.25,"smem_occupancy":0.5,"warp_occupancy":1,'
            '"block_occupancy":1,"limiting_resource":"registers","max_active_blocks":2,"corr_id":%d,'
            '"local_mem_total":0,"cache_config_requested":0,"cache_config_executed":0,"shared_mem_executed":65536}'
            % (PID, APP, SID, name, STACK, scope, name, depth, t, t + dur, t - 4000, t - 2500, corr))


def _memcpy(t: int, dur: int, corr: int, scope: str, depth: int) -> str:
    return ('{"type":"memcpy_event","pid":%d,"app":"%s","session_id":"%s","name":"memcpy","platform":"cuda",'
            '"device_id":"0","stream_id":"7","stack_trace":"%s","user_scope":"%s|cudaMemcpyAsync","scope_depth":%d,'
            '"start_ns":%d,"end_ns":%d,"api_start_ns":%d,"api_exit_ns":%d,"corr_id":%d,"bytes":8388608,'
            '"copy_kind":"HtoD","src_kind":"Pinned","dst_kind":"Device"}'
            % (PID, APP, SID, STACK, scope, depth, t, t + dur, t - 3000, t - 1000, corr))


def _scope(kind: str, name: str, tag: str, t: int, path: str, depth: int) -> str:
    return ('{"type":"%s","pid":%d,"app":"%s","session_id":"%s","name":"%s","tag":"%s","ts_ns":%d,'
            '"user_scope":"%s","scope_depth":%d,"host":%s,"devices":[]}'
            % (kind, PID, APP, SID, name, tag, t, path, depth, _host(12.5)))


def _session_record(kind: str, t: int) -> str:
    if kind == "shutdown":
        return '{"type":"shutdown","pid":%d,"app":"%s","session_id":"%s","ts_ns":%d}' % (PID, APP, SID, t)
    return ('{"type":"init","pid":%d,"app":"%s","session_id":"%s","log_path":"bench.log","ts_ns":%d,"host":%s,'
            '"devices":[],"cuda_static_devices":[{"id":0,"name":"NVIDIA H100 80GB HBM3","uuid":"GPU-0",'
            '"compute_major":"9","compute_minor":0,"l2_cache_size":52428800,"shared_mem_per_block":49152,'
            '"regs_per_block":65536,"multi_processor_count":132,"warp_size":32}]}' % (PID, APP, SID, t, _host(0)))


def generate(directory: str, lines: int) -> tuple[str, int]:
    """Writes about `lines` lines as BASE.{device,scope,system}.log; returns (base, lines written)."""
    rnd = random.Random(7)
    base = os.path.join(directory, "bench")
    t = 1_797_000_000_000_000_000
    written = 0
    with open(base + ".device.log", "w") as dev, open(base + ".scope.log", "w") as sco, \
            open(base + ".system.log", "w") as sys_:
        init = _session_record("init", t)
        for f in (dev, sco, sys_):
            f.write(init + "\n")
        written += 3
        corr = 0
        step = 0
        while written < lines - 3:
            dbuf, sbuf = [], []
            for worker in range(2):  # two workers open the same scope paths
                tag = f"step={step}"
                sbuf.append(_scope("scope_begin", "step", tag, t, "train|step", 1))
                for phase in ("forward", "backward"):
                    path = f"train|step|{phase}"
                    sbuf.append(_scope("scope_begin", phase, "", t + 10, path, 2))
                    for i in range(10):
                        name = NAMES[(step * 7 + i + (phase == "backward") * 20) % len(NAMES)]
                        dur = 5000 + rnd.randrange(200_000)
                        corr += 1
                        # A launch's depth counts the scopes it sits in (3 here), as the logger writes it.
                        dbuf.append(_kernel(name, t, dur, corr, path, 3))
                        t += dur + 1500
                    corr += 1
                    dbuf.append(_memcpy(t, 40_000, corr, path, 3))
                    t += 41_000
                    sbuf.append(_scope("scope_end", phase, "", t, path, 2))
                sbuf.append(_scope("scope_end", "step", tag, t + 5, "train|step", 1))
                t += 10
            step += 1
            dev.write("\n".join(dbuf) + "\n")
            sco.write("\n".join(sbuf) + "\n")
            written += len(dbuf) + len(sbuf)
        end = _session_record("shutdown", t + 1000)
        for f in (dev, sco, sys_):
            f.write(end + "\n")
        written += 3
    return base + ".log", written


def rotate(base: str, directory: str) -> str:
    """The same lines as the logger leaves them: 64 MiB pieces, all but the
    newest gzip-compressed (.N.log.gz, 1 the newest).  Streams, so that this
    process stays small (a child forked from it starts with its memory)."""
    prefix = base[:-len(".log")]
    out_prefix = os.path.join(directory, "bench")
    for channel in ("device", "scope", "system"):
        pieces: list[str] = []  # plain piece files, oldest first
        size = ROTATE_BYTES + 1
        out = None
        with open(f"{prefix}.{channel}.log", "rb") as f:
            for line in f:
                if size + len(line) > ROTATE_BYTES:
                    if out is not None:
                        out.close()
                    pieces.append(os.path.join(directory, f"piece{len(pieces)}"))
                    out = open(pieces[-1], "wb")
                    size = 0
                out.write(line)
                size += len(line)
        out.close()
        for i, piece in enumerate(pieces[:-1]):
            with open(piece, "rb") as src, \
                    gzip.open(f"{out_prefix}.{channel}.{len(pieces) - 1 - i}.log.gz", "wb", compresslevel=6) as g:
                shutil.copyfileobj(src, g, 1 << 20)
            os.remove(piece)
        os.replace(pieces[-1], f"{out_prefix}.{channel}.log")
    return out_prefix + ".log"


def count_lines(base: str) -> int:
    prefix = base[:-len(".log")]
    n = 0
    for channel in ("device", "scope", "system"):
        with open(f"{prefix}.{channel}.log", "rb") as f:
            n += sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 22), b""))
    return n


# DuckDB's read of the same files: every line parsed, only counted.
BASELINE = r"""
import glob, sys, duckdb
files = sorted(glob.glob(sys.argv[1] + ".*.log"))
print(duckdb.connect().execute(
    "SELECT count(*) FROM read_json(?, format = 'newline_delimited')", [files]).fetchone()[0])
"""


# The summary with the native reader left out (DuckDB reads every file).
DUCKDB_READER = f"""
import sys
sys.path.insert(0, {os.path.join(REPO, "python")!r})
from vexol_report import engine, cli
engine._fastread = None
sys.exit(cli.main(sys.argv[1:]))
"""


def timed(cmd: list[str], required: bool = True) -> tuple[float, float, float]:
    """Runs a command; returns (wall s, CPU s, peak RSS MiB) of that child alone
    (NaNs when a run that is not required fails: the others are still measured)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        message = f"failed ({proc.returncode}): {' '.join(cmd)}\n{err}"
        if required:
            sys.exit(message)
        print(message, file=sys.stderr, flush=True)
        return float("nan"), float("nan"), float("nan")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lines", type=int, default=2_000_000, help="lines in the full log (default 2M)")
    ap.add_argument("--kernels", type=int, default=0,
                    help="kernels in the full log, in place of --lines (1.4 lines a kernel)")
    ap.add_argument("--summary-only", action="store_true", help="skip the trace and html runs")
    ap.add_argument("--small-lines", type=int, default=0,
                    help="lines in the smaller log (default: a quarter of --lines)")
    ap.add_argument("--keep", metavar="DIR", help="write the logs here and keep them")
    ap.add_argument("--no-rotated", action="store_true", help="skip the rotated-gzip run")
    args = ap.parse_args()
    if args.kernels:
        args.lines = args.kernels * 7 // 5 + 6  # 40 kernels to 56 lines, and the session records
    work = args.keep or tempfile.mkdtemp(prefix="report-bench-")
    os.makedirs(work, exist_ok=True)
    report = [sys.executable, os.path.join(REPO, "tools", "vexol-report")]
    try:
        print(f"generating logs in {work} ...", flush=True)
        small_dir, full_dir = os.path.join(work, "small"), os.path.join(work, "full")
        os.makedirs(small_dir, exist_ok=True)
        os.makedirs(full_dir, exist_ok=True)
        base_small, _ = generate(small_dir, args.small_lines or args.lines // 4)
        base_full, _ = generate(full_dir, args.lines)
        n_small, n_full = count_lines(base_small), count_lines(base_full)
        size = sum(os.path.getsize(os.path.join(full_dir, f)) for f in os.listdir(full_dir))
        print(f"full log: {n_full} lines, {size / 2**20:.0f} MiB; small log: {n_small} lines", flush=True)

        rows = []
        print(f"load average before the runs: {os.getloadavg()[0]:.2f} ({os.cpu_count()} cores)", flush=True)
        wall, cpu, rss = timed([sys.executable, "-c", BASELINE, base_full[:-len(".log")]])
        rows.append(("baseline: DuckDB read_json count (full)", n_full, wall, cpu, rss))
        wall, cpu, rss = timed(report + [base_small, "--format", "json"])
        rows.append(("summary (small log)", n_small, wall, cpu, rss))
        wall, cpu, rss = timed(report + [base_full, "--format", "json"])
        rows.append(("summary (full log)", n_full, wall, cpu, rss))
        wall, cpu, rss = timed([sys.executable, "-c", DUCKDB_READER, base_full, "--format", "json"], False)
        rows.append(("summary, DuckDB's JSON reader alone (full)", n_full, wall, cpu, rss))
        html_path = os.path.join(work, "report.html")
        if not args.summary_only:
            wall, cpu, rss = timed(report + ["trace", base_small, "-o", os.path.join(work, "trace-small.json.gz")],
                                   False)
            rows.append(("trace export (small log)", n_small, wall, cpu, rss))
            wall, cpu, rss = timed(report + ["trace", base_full, "-o", os.path.join(work, "trace.json.gz")], False)
            rows.append(("trace export (full log)", n_full, wall, cpu, rss))
            wall, cpu, rss = timed(report + ["html", base_full, "-o", html_path], False)
            rows.append(("html report (full log)", n_full, wall, cpu, rss))
        html_mb = os.path.getsize(html_path) / 1e6 if os.path.exists(html_path) else float("nan")
        if not args.no_rotated:
            rot_dir = os.path.join(work, "rotated")
            os.makedirs(rot_dir, exist_ok=True)
            base_rot = rotate(base_full, rot_dir)
            wall, cpu, rss = timed(report + [base_rot, "--format", "json"])
            rows.append(("summary (full log, rotated gzip files)", n_full, wall, cpu, rss))

        print()
        print(f"{'run':42s} {'lines':>10s} {'wall s':>8s} {'CPU s':>8s} {'lines/s':>12s} {'peak RSS MiB':>13s}")
        for name, n, wall, cpu, rss in rows:
            print(f"{name:42s} {n:10d} {wall:8.2f} {cpu:8.2f} {n / wall:12,.0f} {rss:13.0f}")
        base, full, duck = rows[0], rows[2], rows[3]
        print(f"\nsummary vs DuckDB's read_json count of the same files: {base[2] / full[2]:.2f}x its speed "
              f"(target 0.5x; DuckDB's reader alone: {base[2] / duck[2]:.2f}x); peak RSS full / small log: "
              f"{full[4] / rows[1][4]:.2f}x for {n_full / n_small:.0f}x the lines")
        print(f"load average after the runs: {os.getloadavg()[0]:.2f}")
        if not args.summary_only:
            trace_small, trace_full = rows[4][4], rows[5][4]
            print(f"peak RSS of the trace export full / small log: {trace_full / trace_small:.2f}x")
            print(f"html report: {html_mb:.1f} MB")
        print("(wall-clock figures need an otherwise idle machine: compare CPU seconds when it is busy)")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
