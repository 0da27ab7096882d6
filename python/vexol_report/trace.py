"""Chrome Trace Event Format export of one session.

The file is one JSON object:

    {"schemaVersion": 1, "displayTimeUnit": "ns",
     "baseTimeNanoseconds": B,              # wall clock, ns since the Unix epoch
     "vexol": {"session_id": ..., "app": ..., "base_time_ns": B, "source": PREFIX},
     "deviceProperties": [...],             # from the init record, when present
     "traceEvents": [...]}

Every "ts" and "dur" is in microseconds relative to B, written with at most
three decimals, so t_ns = B + round(ts * 1000) recovers the exact nanosecond.

Events:
  - metadata ("M"): process_name / process_sort_index for every process,
    thread_name for every thread;
  - kernels: "X", cat "kernel", pid = device, tid = stream; the launch
    figures (grid, block, registers, shared memory, blocks per SM,
    occupancy, limiting resource) only for launches recorded with details.
    "blocks per SM" is grid blocks / the device's SM count (from the init
    record); "est. achieved occupancy %" is the theoretical occupancy scaled
    down by min(1, blocks per SM / max active blocks per SM);
  - copies: "X", cat "gpu_memcpy", named "Memcpy HtoD (Pinned -> Device)";
  - memsets: "X", cat "gpu_memset", named "Memset (Device)";
  - scopes and GPU-timed ranges: "X", cat "user_annotation", on the host
    process (pid = the process id).  The log does not record host thread ids,
    so slices are packed onto as few host tracks as keep them properly nested;
  - system markers: instant events ("i"), cat "system_marker".
"""

from __future__ import annotations

import collections
import gzip
import json
import os
from typing import Any, Callable

from .records import Kernel, MemOp, ScopeMark, Session, parse_dims

# Host process ids that clash with a device id are moved up by this much, so
# host and GPU tracks never merge (a process in a container may have pid 0 or 1).
_HOST_PID_OFFSET = 1 << 30


def _us(t_ns: int) -> float:
    # An integer divided once: the double nearest to the exact three-decimal value.
    return t_ns / 1000


def _kernel_event(k: Kernel, base: int, sm_count: dict) -> dict:
    args: dict[str, Any] = {
        "device": k.device,
        "stream": k.stream,
        "correlation": k.corr,
    }
    if k.has_details:
        grid = parse_dims(k.grid)
        block = parse_dims(k.block)
        args["grid"] = list(grid) if grid else []
        args["block"] = list(block) if block else []
        args["registers per thread"] = k.num_regs
        args["shared memory"] = k.static_shared + k.dyn_shared
        sms = sm_count.get(k.device, 0)
        theoretical = 100.0 * k.occupancy
        achieved = theoretical
        if grid and sms > 0:
            blocks_per_sm = grid[0] * grid[1] * grid[2] / sms
            args["blocks per SM"] = round(blocks_per_sm, 2)
            if k.max_active_blocks > 0:
                achieved = theoretical * min(1.0, blocks_per_sm / k.max_active_blocks)
        args["est. achieved occupancy %"] = round(achieved, 2)
        args["theoretical occupancy %"] = round(theoretical, 2)
        args["max active blocks per SM"] = k.max_active_blocks
        args["limiting resource"] = k.limiting
    args["scope"] = k.user_scope
    if k.stack:
        args["stack"] = k.stack
    return {"ph": "X", "cat": "kernel", "name": k.name, "pid": k.device, "tid": k.stream,
            "ts": _us(k.start - base), "dur": _us(k.duration), "args": args}


def memop_name(m: MemOp) -> str:
    if m.is_memset:
        return "Memset (Device)"
    return f"Memcpy {m.copy_kind} ({m.src_kind} -> {m.dst_kind})"


def _memop_event(m: MemOp, base: int) -> dict:
    # bytes per nanosecond is GB/s (10^9 bytes per second).
    bandwidth = round(m.bytes / m.duration, 3) if m.duration > 0 else 0
    args: dict[str, Any] = {
        "device": m.device,
        "stream": m.stream,
        "correlation": m.corr,
        "bytes": m.bytes,
        "memory bandwidth (GB/s)": bandwidth,
        "scope": m.user_scope,
    }
    if m.stack:
        args["stack"] = m.stack
    return {"ph": "X", "cat": "gpu_memset" if m.is_memset else "gpu_memcpy", "name": memop_name(m),
            "pid": m.device, "tid": m.stream, "ts": _us(m.start - base), "dur": _us(m.duration), "args": args}


def pair_scopes(marks: list[ScopeMark], session_end: int) -> tuple[list[tuple], int]:
    """Matches scope_end with scope_begin records.

    Records pair by process, scope path and name; an end closes the most
    recent open begin with the same key (scopes nest, so the last opened
    closes first).  Returns (begin, end_ts, closed) triples and the number of
    ends without a begin.  Begins never closed run to the session's end.
    """
    open_: dict[tuple, list[ScopeMark]] = collections.defaultdict(list)
    out = []
    orphans = 0
    for m in sorted(marks, key=lambda m: (m.ts, m.seq)):
        key = (m.pid, m.user_scope, m.name)
        if m.begin:
            open_[key].append(m)
        elif open_[key]:
            b = open_[key].pop()
            out.append((b, max(m.ts, b.ts), True))
        else:
            orphans += 1
    for stack in open_.values():
        for b in stack:
            out.append((b, max(session_end, b.ts), False))
    return out, orphans


def assign_lanes(slices: list[tuple[int, int]]) -> list[int]:
    """Puts intervals (start, end) on numbered lanes so that on each lane any
    two intervals are either disjoint or one contains the other."""
    order = sorted(range(len(slices)), key=lambda i: (slices[i][0], -slices[i][1], i))
    lanes: list[list[int]] = []  # per lane: ends of the open intervals, innermost last
    result = [0] * len(slices)
    for i in order:
        start, end = slices[i]
        for lane_no, stack in enumerate(lanes):
            while stack and stack[-1] <= start:
                stack.pop()
            if not stack or end <= stack[-1]:
                stack.append(end)
                result[i] = lane_no
                break
        else:
            lanes.append([end])
            result[i] = len(lanes) - 1
    return result


def build_trace(session: Session, source: str, note: Callable[[str], None]) -> dict:
    times = [k.start for k in session.kernels]
    times += [m.start for m in session.memops]
    times += [s.ts for s in session.scopes]
    times += [m.ts for m in session.markers]
    base = min(times) if times else (session.start_ts or 0)
    session_end = session.last_ts if session.last_ts is not None else base
    sm_count = {d.id: d.multi_processor_count for d in session.devices.values()}

    device_ids = {k.device for k in session.kernels} | {m.device for m in session.memops}
    host_pid_map = {}
    for pid in sorted({s.pid for s in session.scopes} | {m.pid for m in session.markers} | session.pids):
        host_pid_map[pid] = pid + _HOST_PID_OFFSET if pid in device_ids else pid

    events: list[dict] = []
    events += [_kernel_event(k, base, sm_count) for k in session.kernels]
    events += [_memop_event(m, base) for m in session.memops]

    pairs, orphans = pair_scopes(session.scopes, session_end)
    if orphans:
        note(f"{orphans} scope_end records without a matching scope_begin were left out of the trace")
    unclosed = sum(1 for _, _, closed in pairs if not closed)
    if unclosed:
        note(f"{unclosed} scopes were never closed; they are drawn up to the session's last record")
    host_lanes: dict[int, int] = collections.Counter()
    by_pid: dict[int, list[tuple]] = collections.defaultdict(list)
    for p in pairs:
        by_pid[p[0].pid].append(p)
    for pid, plist in by_pid.items():
        lanes = assign_lanes([(b.ts, end) for b, end, _ in plist])
        host_lanes[pid] = max(lanes) + 1 if lanes else 0
        for (b, end, closed), lane in zip(plist, lanes):
            args: dict[str, Any] = {"path": b.user_scope, "depth": b.scope_depth}
            if b.tag:
                args["tag"] = b.tag
            if not closed:
                args["unterminated"] = True
            events.append({"ph": "X", "cat": "user_annotation", "name": b.name, "pid": host_pid_map[pid],
                           "tid": lane + 1, "ts": _us(b.ts - base), "dur": _us(end - b.ts), "args": args})
    for m in session.markers:
        events.append({"ph": "i", "s": "p", "cat": "system_marker", "name": f"{m.kind} {m.name}".rstrip(),
                       "pid": host_pid_map.get(m.pid, m.pid), "tid": 0, "ts": _us(m.ts - base)})
    events.sort(key=lambda e: (e["ts"], e["pid"], e["tid"]))

    meta: list[dict] = []
    names = {d.id: d.name for d in session.devices.values()}
    for dev in sorted(device_ids):
        label = f"GPU {dev}" + (f" ({names[dev]})" if names.get(dev) else "")
        meta.append({"ph": "M", "name": "process_name", "pid": dev, "tid": 0, "args": {"name": label}})
        meta.append({"ph": "M", "name": "process_sort_index", "pid": dev, "tid": 0,
                     "args": {"sort_index": 1000 + dev}})
    streams = sorted({(k.device, k.stream) for k in session.kernels} | {(m.device, m.stream) for m in session.memops})
    for dev, stream in streams:
        meta.append({"ph": "M", "name": "thread_name", "pid": dev, "tid": stream,
                     "args": {"name": f"stream {stream}"}})
    app = session.app or "vexol"
    for pid, track_pid in host_pid_map.items():
        meta.append({"ph": "M", "name": "process_name", "pid": track_pid, "tid": 0,
                     "args": {"name": f"{app} (pid {pid})"}})
        meta.append({"ph": "M", "name": "process_sort_index", "pid": track_pid, "tid": 0,
                     "args": {"sort_index": 0}})
        for lane in range(host_lanes.get(pid, 0)):
            label = "scopes" if lane == 0 else f"scopes ({lane + 1})"
            meta.append({"ph": "M", "name": "thread_name", "pid": track_pid, "tid": lane + 1,
                         "args": {"name": label}})

    device_props = []
    for d in sorted(session.devices.values(), key=lambda d: d.id):
        raw = d.raw
        device_props.append({
            "id": d.id, "name": d.name,
            "computeMajor": _as_int(raw.get("compute_major")), "computeMinor": _as_int(raw.get("compute_minor")),
            "numSms": d.multi_processor_count, "warpSize": _as_int(raw.get("warp_size")),
            "regsPerBlock": _as_int(raw.get("regs_per_block")),
            "sharedMemPerBlock": _as_int(raw.get("shared_mem_per_block")),
            "l2CacheSize": _as_int(raw.get("l2_cache_size")),
        })
    return {
        "schemaVersion": 1,
        "displayTimeUnit": "ns",
        "baseTimeNanoseconds": base,
        "vexol": {"session_id": session.session_id, "app": session.app, "base_time_ns": base,
                  "source": source, "time_unit": "ts and dur in microseconds relative to base_time_ns"},
        "deviceProperties": device_props,
        "traceEvents": meta + events,
    }


def _as_int(v: Any) -> int | None:
    if isinstance(v, bool):
        return None
    if isinstance(v, int):
        return v
    if isinstance(v, str) and v.isascii() and v.isdigit():
        return int(v)
    return None


def write_trace(trace: dict, path: str) -> None:
    """Writes the trace, gzip-compressed when the path ends in ".gz".  The
    file appears complete or not at all (written beside it, then renamed)."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        if path.endswith(".gz"):
            with gzip.open(tmp, "wt", encoding="utf-8") as out:
                json.dump(trace, out, separators=(",", ":"), ensure_ascii=False)
        else:
            with open(tmp, "w", encoding="utf-8") as out:
                json.dump(trace, out, separators=(",", ":"), ensure_ascii=False)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
