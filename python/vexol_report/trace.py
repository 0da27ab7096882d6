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
    process (pid = the process id).  The log does not record host thread ids:
    a scope_end closes the oldest open scope_begin of the same process, path,
    name and tag, and a pair closed while another begin of that key was open
    (two threads in the same scope) is marked "ambiguous" in its args.
    Slices are packed onto as few host tracks as keep them properly nested;
  - system markers: instant events ("i"), cat "system_marker";
  - device telemetry: counter events ("C") on the GPU's track, "GPU
    utilisation (%)" (gpu, memory), "GPU memory used (MiB)" and "GPU power (W)".

With several processes (sessions), each has its own host track and its own
GPU tracks (pid 1000 * (k + 1) + device for the k-th process, oldest first).

The file is written as the events are read, in time order, so its size does
not bound the memory the export needs.
"""

from __future__ import annotations

import dataclasses
import gzip
import heapq
import json
import os
from typing import Any, Callable, Iterable, Iterator, Sequence

from . import engine as _engine
from . import files as _files
from . import load as _load
from .records import Kernel, MemOp, Session, parse_dims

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


def assign_lanes(slices: list[tuple[int, int]]) -> list[int]:
    """Puts intervals (start, end) on numbered lanes so that on each lane any
    two intervals are either disjoint or one contains the other."""
    order = sorted(range(len(slices)), key=lambda i: (slices[i][0], -slices[i][1], i))
    lanes = _Lanes()
    result = [0] * len(slices)
    for i in order:
        result[i] = lanes.place(*slices[i])
    return result


class _Lanes:
    """Lane assignment for intervals given in order of start (longer first)."""

    def __init__(self) -> None:
        self.stacks: list[list[int]] = []  # per lane: ends of the open intervals, innermost last

    def place(self, start: int, end: int) -> int:
        for lane_no, stack in enumerate(self.stacks):
            while stack and stack[-1] <= start:
                stack.pop()
            if not stack or end <= stack[-1]:
                stack.append(end)
                return lane_no
        self.stacks.append([end])
        return len(self.stacks) - 1

    @property
    def count(self) -> int:
        return len(self.stacks)


# --- queries ------------------------------------------------------------------

_GPU_COLS = ["type", "session_id", "name", "device_id", "stream_id", "start_ns", "end_ns", "corr_id", "user_scope",
             "stack_trace", "has_details", "grid", "block", "num_regs", "static_shared_bytes", "dyn_shared_bytes",
             "occupancy", "limiting_resource", "max_active_blocks", "bytes", "copy_kind", "src_kind", "dst_kind",
             "scope_depth"]
_SCOPE_COLS = ["type", "session_id", "pid", "name", "tag", "ts_ns", "user_scope", "scope_depth"]
_MARKER_COLS = ["type", "session_id", "pid", "name", "ts_ns"]


def _in(sessions: Sequence[str]) -> str:
    return "(" + ", ".join(_engine.sql_text(s) for s in sessions) + ")"


def _rank(sessions: Sequence[str]) -> str:
    whens = " ".join(f"WHEN {_engine.sql_text(s)} THEN {i}" for i, s in enumerate(sessions))
    return f"(CASE session_id {whens} END)"


def _gpu_sql(scan: str, sessions: Sequence[str], memory: bool) -> str:
    types = "('memcpy_event', 'memset_event')" if memory else "('kernel_event')"
    return f"""
SELECT {_rank(sessions)} AS k, * EXCLUDE (filename) FROM {scan}
WHERE type IN {types} AND session_id IN {_in(sessions)}
ORDER BY start_ns, k, TRY_CAST(device_id AS BIGINT), TRY_CAST(stream_id AS BIGINT)"""


def _pairs_sql(scan: str, sessions: Sequence[str]) -> str:
    """Scope begin/end pairs: per key (session, process, path, name, tag) the
    n-th end that finds an open begin closes the n-th begin (the oldest open
    one).  An end with no open begin is an orphan; a begin never closed has
    no end.  `open_` is the number of begins of the key open when the end came."""
    key = "session_id, pid, path, name, tag"
    return f"""
WITH m AS (
  SELECT session_id, pid, coalesce(user_scope, '') AS path, name, coalesce(tag, '') AS tag, ts_ns AS ts,
         type = 'scope_begin' AS is_begin, coalesce(scope_depth, 0) AS depth
  FROM {scan} WHERE type IN ('scope_begin', 'scope_end') AND session_id IN {_in(sessions)}),
c AS (
  SELECT *, sum(is_begin::INT) OVER w AS b, sum((NOT is_begin)::INT) OVER w AS e
  FROM m WINDOW w AS (PARTITION BY {key} ORDER BY ts, is_begin DESC ROWS UNBOUNDED PRECEDING)),
o AS (
  SELECT *, greatest(0, max(e - b) OVER w) AS orphans,
         greatest(0, coalesce(max(e - b) OVER before, 0)) AS orphans_before
  FROM c WINDOW w AS (PARTITION BY {key} ORDER BY ts, is_begin DESC ROWS UNBOUNDED PRECEDING),
                before AS (PARTITION BY {key} ORDER BY ts, is_begin DESC
                           ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)),
ends AS (
  SELECT {key}, ts, e - orphans AS n, b - (e - orphans) + 1 AS open_
  FROM o WHERE NOT is_begin AND orphans = orphans_before),
begins AS (SELECT {key}, ts, depth, b AS n FROM o WHERE is_begin)
SELECT {_rank(sessions)} AS k, begins.session_id, begins.pid, begins.path, begins.name, begins.tag, begins.depth,
       begins.ts AS start_ts, ends.ts AS end_ts, ends.open_
FROM begins LEFT JOIN ends USING ({key}, n)"""


def _pairs_ordered(scan: str, sessions: Sequence[str]) -> str:
    return f"""
SELECT * FROM ({_pairs_sql(scan, sessions)})
ORDER BY start_ts, k, pid, end_ts IS NULL DESC, end_ts DESC, path, name, tag"""


def _orphans_sql(scan: str, sessions: Sequence[str]) -> str:
    """Per key, the ends that found no open begin: the highest count by which
    the ends so far exceeded the begins so far."""
    return f"""
WITH m AS (
  SELECT session_id, pid, coalesce(user_scope, '') AS path, name, coalesce(tag, '') AS tag, ts_ns AS ts,
         type = 'scope_begin' AS is_begin
  FROM {scan} WHERE type IN ('scope_begin', 'scope_end') AND session_id IN {_in(sessions)}),
c AS (
  SELECT session_id, pid, path, name, tag, sum(is_begin::INT) OVER w AS b, sum((NOT is_begin)::INT) OVER w AS e
  FROM m WINDOW w AS (PARTITION BY session_id, pid, path, name, tag ORDER BY ts, is_begin DESC
                      ROWS UNBOUNDED PRECEDING))
SELECT coalesce(sum(o), 0) FROM (SELECT greatest(0, max(e - b)) AS o FROM c GROUP BY session_id, pid, path, name, tag)"""


def _markers_sql(scan: str, sessions: Sequence[str]) -> str:
    return f"""
SELECT {_rank(sessions)} AS k, type, session_id, pid, coalesce(name, '') AS name, ts_ns FROM {scan}
WHERE type IN ('system_start', 'system_stop') AND session_id IN {_in(sessions)} ORDER BY ts_ns, k"""


def _times_sql(scan: str, sessions: Sequence[str]) -> str:
    return f"""
SELECT min(CASE WHEN type IN ('kernel_event', 'memcpy_event', 'memset_event') THEN start_ns
                WHEN type IN ('scope_begin', 'scope_end', 'system_start', 'system_stop') THEN ts_ns END),
       min(ts_ns) FILTER (WHERE len(devices) > 0 AND type IN {_load._TELEMETRY_TYPES})
FROM {scan} WHERE session_id IN {_in(sessions)}"""


# --- events -------------------------------------------------------------------

@dataclasses.dataclass
class Counts:
    kernels: int = 0
    memops: int = 0
    events: int = 0


class _Tracks:
    """Chrome-trace pids: GPU tracks per process and device, a host track per process."""

    def __init__(self, sessions: Sequence[Session]):
        self.sessions = list(sessions)
        self.several = len(self.sessions) > 1
        self.index = {s.session_id: i for i, s in enumerate(self.sessions)}

    def gpu(self, k: int, device: int) -> int:
        return 1000 * (k + 1) + device if self.several else device

    def host_map(self, device_tracks: set[int]) -> dict[tuple[str, int], int]:
        used = set(device_tracks)
        out = {}
        for s in self.sessions:
            for pid in sorted(s.pids):
                track = pid
                while track in used:
                    track += _HOST_PID_OFFSET
                used.add(track)
                out[(s.session_id, pid)] = track
        return out


def _kernel_row(r) -> Kernel:
    return Kernel(name=r.name or "", device=int(r.device_id), stream=int(r.stream_id), start=r.start_ns,
                  end=r.end_ns, corr=r.corr_id or 0, user_scope=r.user_scope or "", scope_depth=r.scope_depth or 0,
                  stack=r.stack_trace or "", has_details=bool(r.has_details), grid=r.grid or "",
                  block=r.block or "", num_regs=r.num_regs or 0, static_shared=r.static_shared_bytes or 0,
                  dyn_shared=r.dyn_shared_bytes or 0, occupancy=r.occupancy or 0.0,
                  limiting=r.limiting_resource or "", max_active_blocks=r.max_active_blocks or 0, pid=0)


def _memop_row(r) -> MemOp:
    memset = r.type == "memset_event"
    return MemOp(is_memset=memset, name=r.name or "", device=int(r.device_id), stream=int(r.stream_id),
                 start=r.start_ns, end=r.end_ns, corr=r.corr_id or 0, bytes=r.bytes or 0,
                 copy_kind="" if memset else (r.copy_kind if r.copy_kind is not None else "Unknown"),
                 src_kind="" if memset else (r.src_kind if r.src_kind is not None else "Unknown"),
                 dst_kind="" if memset else (r.dst_kind if r.dst_kind is not None else "Unknown"),
                 user_scope=r.user_scope or "", scope_depth=r.scope_depth or 0, stack=r.stack_trace or "", pid=0)


def _named_stream(store: _engine.Store, sql: str) -> Iterator:
    cur = store.con.cursor()
    cur.execute(sql)
    names = {d[0]: i for i, d in enumerate(cur.description)}
    cls = type("Row", (_load._Row,), {"names": names})
    while True:
        chunk = cur.fetchmany(4096)
        if not chunk:
            break
        for r in chunk:
            yield cls(r)
    cur.close()


def _key(e: dict) -> tuple:
    return (e["ts"], e["pid"], e["tid"])


def write_trace(logs: _load.LogSet, sessions: Sequence[Session], path: str, note: Callable[[str], None]) -> Counts:
    """Writes the trace of the sessions, gzip-compressed when the path ends in
    ".gz".  The file appears complete or not at all (written beside it, then
    renamed)."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        if path.endswith(".gz"):
            with gzip.open(tmp, "wt", encoding="utf-8") as out:
                counts = _write(logs, sessions, out, note)
        else:
            with open(tmp, "w", encoding="utf-8") as out:
                counts = _write(logs, sessions, out, note)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    return counts


def _write(logs: _load.LogSet, sessions: Sequence[Session], out, note: Callable[[str], None]) -> Counts:
    store = logs.store
    ids = [s.session_id for s in sessions]
    dev_scan = store.scan_sql(store.channel_entries(["device"]), _GPU_COLS)
    scope_entries = store.channel_entries(["scope"])
    scope_scan = store.scan_sql(scope_entries, _SCOPE_COLS) if scope_entries else None
    sys_entries = store.channel_entries(["system"])
    marker_scan = store.scan_sql(sys_entries, _MARKER_COLS) if sys_entries else None
    all_entries = store.channel_entries(_files.CHANNELS)
    times_scan = store.scan_sql(all_entries, ["type", "session_id", "start_ns", "ts_ns", "devices"])
    telemetry = any(s.device_samples for s in sessions)
    tracks = _Tracks(sessions)
    counts = Counts()

    first_op, first_sample = store.con.execute(_times_sql(times_scan, ids)).fetchone()
    candidates = [t for t in (first_op, first_sample) if t is not None]
    starts = [s.start_ts for s in sessions if s.start_ts is not None]
    base = min(candidates) if candidates else (min(starts) if starts else 0)
    session_end = {s.session_id: (s.last_ts if s.last_ts is not None else base) for s in sessions}

    # Pass 1: the tracks (devices, streams, scope lanes) for the metadata.
    gpu_streams: set[tuple[int, int]] = set()
    for r in _named_stream(store, f"""
            SELECT DISTINCT {_rank(ids)} AS k, TRY_CAST(device_id AS BIGINT) AS d, TRY_CAST(stream_id AS BIGINT) AS s
            FROM {dev_scan} WHERE type IN ('kernel_event', 'memcpy_event', 'memset_event')
              AND session_id IN {_in(ids)}"""):
        gpu_streams.add((tracks.gpu(r.k, r.d), r.s))
    gpu_devices = {(tracks.gpu(r.k, r.id), r.k, r.id) for r in _named_stream(store, f"""
            SELECT DISTINCT {_rank(ids)} AS k, id FROM ({_load.telemetry_samples_sql(times_scan, ids)})""")} \
        if telemetry else set()
    device_ids = {t for t, _ in gpu_streams} | {t for t, _, _ in gpu_devices}
    host = tracks.host_map(device_ids)
    lanes_per_track: dict[int, int] = {}
    unclosed = ambiguous = orphans = 0
    if scope_scan is not None:
        lanes: dict[int, _Lanes] = {}
        for r in _named_stream(store, _pairs_ordered(scope_scan, ids)):
            track = host.get((r.session_id, r.pid))
            if track is None:
                track = host[(r.session_id, r.pid)] = _free_track(r.pid, set(host.values()) | device_ids)
            end = r.end_ts if r.end_ts is not None else session_end[r.session_id]
            lanes.setdefault(track, _Lanes()).place(r.start_ts, max(end, r.start_ts))
            if r.end_ts is None:
                unclosed += 1
            elif r.open_ > 1:
                ambiguous += 1
        lanes_per_track = {t: l.count for t, l in lanes.items()}
        orphans = sum(row[0] for row in store.con.execute(_orphans_sql(scope_scan, ids)).fetchall())
    if orphans:
        note(f"{orphans} scope_end records without a matching scope_begin were left out of the trace")
    if unclosed:
        note(f"{unclosed} scopes were never closed; they are drawn up to the session's last record")
    if ambiguous:
        note(f"{ambiguous} scopes closed while another scope of the same path, name and tag was open (two "
             "threads?); each end closed the oldest, and the pairs are marked ambiguous")

    meta = _metadata(sessions, tracks, gpu_streams, gpu_devices, host, lanes_per_track)
    head = {
        "schemaVersion": 1,
        "displayTimeUnit": "ns",
        "baseTimeNanoseconds": base,
        "vexol": _vexol_info(sessions, logs, base),
        "deviceProperties": _device_props(sessions),
    }
    text = json.dumps(head, separators=(",", ":"), ensure_ascii=False)
    out.write(text[:-1] + ',"traceEvents":[')
    first = True

    def emit(e: dict) -> None:
        nonlocal first
        if not first:
            out.write(",")
        first = False
        out.write(json.dumps(e, separators=(",", ":"), ensure_ascii=False))
        counts.events += 1

    for e in meta:
        emit(e)

    sm_count = {s.session_id: {d.id: d.multi_processor_count for d in s.devices.values()} for s in sessions}
    k_of = tracks.index

    def kernels() -> Iterator[dict]:
        for r in _named_stream(store, _gpu_sql(dev_scan, ids, memory=False)):
            counts.kernels += 1
            e = _kernel_event(_kernel_row(r), base, sm_count[r.session_id])
            e["pid"] = tracks.gpu(r.k, e["pid"])
            yield e

    def memops() -> Iterator[dict]:
        for r in _named_stream(store, _gpu_sql(dev_scan, ids, memory=True)):
            counts.memops += 1
            e = _memop_event(_memop_row(r), base)
            e["pid"] = tracks.gpu(r.k, e["pid"])
            yield e

    def scopes() -> Iterator[dict]:
        if scope_scan is None:
            return
        lanes: dict[int, _Lanes] = {}
        pending: list[dict] = []
        for r in _named_stream(store, _pairs_ordered(scope_scan, ids)):
            track = host[(r.session_id, r.pid)]
            closed = r.end_ts is not None
            end = max(r.end_ts if closed else session_end[r.session_id], r.start_ts)
            lane = lanes.setdefault(track, _Lanes()).place(r.start_ts, end)
            args: dict[str, Any] = {"path": r.path, "depth": r.depth}
            if r.tag:
                args["tag"] = r.tag
            if not closed:
                args["unterminated"] = True
            elif r.open_ > 1:
                args["ambiguous"] = True
            e = {"ph": "X", "cat": "user_annotation", "name": r.name, "pid": track, "tid": lane + 1,
                 "ts": _us(r.start_ts - base), "dur": _us(end - r.start_ts), "args": args}
            if pending and pending[0]["ts"] != e["ts"]:
                pending.sort(key=_key)
                yield from pending
                pending.clear()
            pending.append(e)
        pending.sort(key=_key)
        yield from pending

    def markers() -> Iterator[dict]:
        if marker_scan is None:
            return
        for r in _named_stream(store, _markers_sql(marker_scan, ids)):
            pid = r.pid if r.pid is not None else 0
            yield {"ph": "i", "s": "p", "cat": "system_marker", "name": f"{r.type} {r.name}".rstrip(),
                   "pid": host.get((r.session_id, pid), pid), "tid": 0, "ts": _us(r.ts_ns - base)}

    def counters() -> Iterator[dict]:
        if not telemetry:
            return
        for r in _named_stream(store, f"""
                SELECT {_rank(ids)} AS k, * FROM ({_load.telemetry_samples_sql(times_scan, ids)})
                ORDER BY ts_ns, k, id"""):
            pid, ts = tracks.gpu(r.k, r.id), _us(r.ts_ns - base)
            yield {"ph": "C", "name": "GPU utilisation (%)", "pid": pid, "tid": 0, "ts": ts,
                   "args": {"gpu": r.util_gpu, "memory": r.util_mem}}
            yield {"ph": "C", "name": "GPU memory used (MiB)", "pid": pid, "tid": 0, "ts": ts,
                   "args": {"used": r.used_mib}}
            yield {"ph": "C", "name": "GPU power (W)", "pid": pid, "tid": 0, "ts": ts,
                   "args": {"power": r.power_mw / 1000}}

    for e in heapq.merge(kernels(), memops(), scopes(), markers(), counters(), key=_key):
        emit(e)
    out.write("]}")
    del k_of
    return counts


def _free_track(pid: int, used: set[int]) -> int:
    track = pid
    while track in used:
        track += _HOST_PID_OFFSET
    return track


def _metadata(sessions, tracks: _Tracks, gpu_streams, gpu_devices, host, lanes_per_track) -> list[dict]:
    meta: list[dict] = []
    names: dict[int, tuple[int, str, Session]] = {}
    for s in sessions:
        k = tracks.index[s.session_id]
        for d in s.devices.values():
            names[tracks.gpu(k, d.id)] = (d.id, d.name, s)
    device_tracks: dict[int, tuple[int, Session | None]] = {}
    for track, _ in gpu_streams:
        device_tracks.setdefault(track, (track if not tracks.several else track % 1000,
                                         sessions[track // 1000 - 1] if tracks.several else sessions[0]))
    for track, k, dev in gpu_devices:
        device_tracks.setdefault(track, (dev, sessions[k]))
    for track in sorted(device_tracks):
        dev, s = device_tracks[track]
        known = names.get(track)
        label = f"GPU {dev}" + (f" ({known[1]})" if known and known[1] else "")
        if tracks.several and s is not None:
            label += f" - {s.label()}"
        meta.append({"ph": "M", "name": "process_name", "pid": track, "tid": 0, "args": {"name": label}})
        meta.append({"ph": "M", "name": "process_sort_index", "pid": track, "tid": 0,
                     "args": {"sort_index": 1000 + track}})
    for track, stream in sorted(gpu_streams):
        meta.append({"ph": "M", "name": "thread_name", "pid": track, "tid": stream,
                     "args": {"name": f"stream {stream}"}})
    by_session = {s.session_id: s for s in sessions}
    for (sid, pid), track in host.items():
        s = by_session[sid]
        app = s.app or "vexol"
        label = f"{app} (pid {pid})" + (f" on {s.host}" if s.host else "")
        meta.append({"ph": "M", "name": "process_name", "pid": track, "tid": 0, "args": {"name": label}})
        meta.append({"ph": "M", "name": "process_sort_index", "pid": track, "tid": 0,
                     "args": {"sort_index": tracks.index[sid]}})
        for lane in range(lanes_per_track.get(track, 0)):
            label = "scopes" if lane == 0 else f"scopes ({lane + 1})"
            meta.append({"ph": "M", "name": "thread_name", "pid": track, "tid": lane + 1,
                         "args": {"name": label}})
    return meta


def _vexol_info(sessions: Sequence[Session], logs: _load.LogSet, base: int) -> dict:
    last = sessions[-1]
    info: dict[str, Any] = {"session_id": last.session_id, "app": last.app, "base_time_ns": base,
                            "source": logs.prefix, "time_unit": "ts and dur in microseconds relative to base_time_ns"}
    if len(sessions) > 1:
        info["sessions"] = [{"session_id": s.session_id, "app": s.app, "pids": sorted(s.pids), "host": s.host}
                            for s in sessions]
    return info


def _device_props(sessions: Sequence[Session]) -> list[dict]:
    props = []
    seen = set()
    for s in sessions:
        for d in sorted(s.devices.values(), key=lambda d: d.id):
            raw = d.raw
            key = (d.id, raw.get("uuid"))
            if key in seen:
                continue
            seen.add(key)
            props.append({
                "id": d.id, "name": d.name,
                "computeMajor": _as_int(raw.get("compute_major")), "computeMinor": _as_int(raw.get("compute_minor")),
                "numSms": d.multi_processor_count, "warpSize": _as_int(raw.get("warp_size")),
                "regsPerBlock": _as_int(raw.get("regs_per_block")),
                "sharedMemPerBlock": _as_int(raw.get("shared_mem_per_block")),
                "l2CacheSize": _as_int(raw.get("l2_cache_size")),
            })
    return props


def _as_int(v: Any) -> int | None:
    if isinstance(v, bool):
        return None
    if isinstance(v, int):
        return v
    if isinstance(v, str) and v.isascii() and v.isdigit():
        return int(v)
    return None


