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
  - kernels: "X", cat "kernel", named demangled and in full (the log keeps
    the name as the GPU gave it), pid = device, tid = stream; the launch
    figures (grid, block, registers, shared memory, blocks per SM,
    occupancy, limiting resource) only for launches recorded with details.
    "blocks per SM" is grid blocks / the device's SM count (from the init
    record); "est. achieved occupancy %" is the theoretical occupancy times
    the tail efficiency, as in the report (analyses.tail_efficiency);
  - copies: "X", cat "gpu_memcpy", named "Memcpy HtoD (Pinned -> Device)";
  - memsets: "X", cat "gpu_memset", named "Memset (Device)";
  - scopes and GPU-timed ranges: "X", cat "user_annotation", on the host
    process (pid = the process id).  The log does not record host thread ids:
    a scope_end closes the oldest open scope_begin of the same process, path,
    name and tag, and a pair that overlapped another of that key (two threads
    in the same scope) is marked "ambiguous" in its args.  The host lanes are
    the threads rebuilt from path containment: a scope sits on the lane of
    its parent scope open around it; a scope without one starts on the first
    free lane;
  - launch and copy calls: "X", cat "cuda_api" ("launch NAME", or the copy's
    API name), from api_start_ns to api_exit_ns, on the lane of the scope they
    were made in (or the lane "CUDA calls (outside scopes)"), with a flow
    arrow (ph "s" to ph "f", cat "cuda_flow") to each GPU operation they
    started (a graph launch is one call for several operations);
  - system markers: a system_start and the next system_stop of the same name
    as one "X" slice, cat "system_marker"; a stop without a start as an instant;
  - device telemetry: counter events ("C") on the GPU's track, "GPU
    utilisation (%)" (gpu, memory), "GPU memory used (MiB)" and "GPU power (W)",
    each reading once, at the time of the first record that carries it.

With several processes (sessions), each has its own host track and its own
GPU tracks (pid 1000 * (k + 1) + device for the k-th process, oldest first).

The file is written as the events are read, in time order, so its size does
not bound the memory the export needs.
"""

from __future__ import annotations

import dataclasses
import bisect
import functools
import operator
import heapq
import json
from typing import Any, Callable, Iterator, Sequence

from . import analyses as _analyses
from . import facts as _facts
from . import output as _output
from . import files as _files
from . import load as _load
from . import names as _names
from . import schema as _schema
from . import slices as _slices
from .records import Session, parse_dims

# Host process ids that clash with a device id are moved up by this much, so
# host and GPU tracks never merge (a process in a container may have pid 0 or 1).
_HOST_PID_OFFSET = 1 << 30


def _us(t_ns: int) -> float:
    # An integer divided once: the double nearest to the exact three-decimal value.
    return t_ns / 1000


_text = json.encoder.encode_basestring  # what json.dumps(..., ensure_ascii=False) writes for a str


@functools.lru_cache(maxsize=4096)
def _dims(text: str) -> tuple[int, int, int] | None:
    return parse_dims(text)


def _json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _launch_args(sms: int, grid_text: str, block_text: str, regs: int, shared: int, occupancy: float,
                 max_blocks: int, limiting: str) -> str:
    """The launch figures of a kernel recorded with details, as the JSON members
    that follow "correlation" (one text per distinct launch, cached by the caller)."""
    grid = _dims(grid_text)
    block = _dims(block_text)
    args: dict[str, Any] = {
        "grid": list(grid) if grid else [],
        "block": list(block) if block else [],
        "registers per thread": regs,
        "shared memory": shared,
    }
    theoretical = 100.0 * occupancy
    achieved = theoretical
    if grid and sms > 0:
        blocks = grid[0] * grid[1] * grid[2]
        args["blocks per SM"] = round(blocks / sms, 2)
        tail = _analyses.tail_efficiency(blocks, sms, max_blocks)
        if tail is not None:
            achieved = theoretical * tail
    args["est. achieved occupancy %"] = round(achieved, 2)
    args["theoretical occupancy %"] = round(theoretical, 2)
    args["max active blocks per SM"] = max_blocks
    args["limiting resource"] = limiting
    return "," + _json(args)[1:-1]


def memop_name(is_memset: bool, copy_kind: str, src_kind: str, dst_kind: str) -> str:
    if is_memset:
        return "Memset (Device)"
    return f"Memcpy {copy_kind} ({src_kind} -> {dst_kind})"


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


class _ThreadLanes:
    """The lanes of one host track, rebuilt as the threads that opened the
    scopes (the log has no thread ids): a scope sits on the lane of its
    parent scope (its path without the last name) when that one is open
    around it and innermost there; any other scope starts on the first lane
    with nothing open, or a new one.  Scopes arrive by start time, enclosing
    ones first."""

    def __init__(self) -> None:
        self.stacks: list[list[tuple[int, str]]] = []  # per lane: (end, path) of the open scopes, innermost last
        self.spans: dict[str, list[tuple[int, int, int]]] = {}  # path -> (start, end, lane), by start

    def place(self, path: str, start: int, end: int) -> int:
        for stack in self.stacks:
            while stack and stack[-1][0] <= start:
                stack.pop()
        parent = path.rsplit("|", 1)[0] if "|" in path else None
        lane = -1
        if parent is not None:
            for no, stack in enumerate(self.stacks):
                if stack and stack[-1][1] == parent and end <= stack[-1][0]:
                    lane = no
                    break
        if lane < 0:
            lane = next((no for no, stack in enumerate(self.stacks) if not stack), len(self.stacks))
            if lane == len(self.stacks):
                self.stacks.append([])
        self.stacks[lane].append((end, path))
        self.spans.setdefault(path, []).append((start, end, lane))
        return lane

    def lane_at(self, path: str, t: int) -> int | None:
        """The lane of the latest-started scope of this path open at t."""
        spans = self.spans.get(path)
        if not spans:
            return None
        i = bisect.bisect_right(spans, (t, _MAX, _MAX))
        for start, end, lane in reversed(spans[max(0, i - 64):i]):  # the few open at t are among the latest
            if end >= t:
                return lane
        return None

    @property
    def count(self) -> int:
        return len(self.stacks)


_MAX = 1 << 62
API_TID = 99_999  # the host lane of launch and copy calls made outside every scope


# --- queries ------------------------------------------------------------------

_GPU_COLS = ["type", "session_id", "name", "device_id", "stream_id", "start_ns", "end_ns", "corr_id", "user_scope",
             "stack_trace", "has_details", "grid", "block", "num_regs", "static_shared_bytes", "dyn_shared_bytes",
             "occupancy", "limiting_resource", "max_active_blocks", "bytes", "copy_kind", "src_kind", "dst_kind",
             "scope_depth", "api_start_ns", "api_exit_ns", "pid"]
_SCOPE_COLS = ["type", "session_id", "pid", "name", "tag", "ts_ns", "user_scope", "scope_depth"]
_MARKER_COLS = ["type", "session_id", "pid", "name", "ts_ns"]


def _in(sessions: Sequence[str]) -> str:
    return "(" + ", ".join(_schema.sql_text(s) for s in sessions) + ")"


def _rank(sessions: Sequence[str]) -> str:
    whens = " ".join(f"WHEN {_schema.sql_text(s)} THEN {i}" for i, s in enumerate(sessions))
    return f"(CASE session_id {whens} END)"


# Columns of the GPU-operation query, in this order (the event builder reads them by position).
_GPU_SELECT = ("k", "type = 'memset_event'", "type = 'kernel_event'", "coalesce(name, '')", "TRY_CAST(device_id AS BIGINT)",
               "TRY_CAST(stream_id AS BIGINT)", "start_ns", "end_ns", "coalesce(corr_id, 0)",
               "coalesce(user_scope, '')", "coalesce(stack_trace, '')", "coalesce(has_details, false)",
               "coalesce(grid, '')", "coalesce(block, '')", "coalesce(num_regs, 0)",
               "coalesce(static_shared_bytes, 0) + coalesce(dyn_shared_bytes, 0)", "coalesce(occupancy, 0)",
               "coalesce(limiting_resource, '')", "coalesce(max_active_blocks, 0)", "coalesce(bytes, 0)",
               "coalesce(copy_kind, 'Unknown')", "coalesce(src_kind, 'Unknown')", "coalesce(dst_kind, 'Unknown')",
               "session_id", "coalesce(api_start_ns, 0)")


def _gpu_where(sessions: Sequence[str]) -> str:
    return f"type IN ('kernel_event', 'memcpy_event', 'memset_event') AND session_id IN {_in(sessions)}"


def _gpu_sql(scan: str, sessions: Sequence[str], span: str) -> str:
    """The GPU operations whose start is in `span` (a condition on start_ns), in time order."""
    return f"""
SELECT {", ".join(_GPU_SELECT)} FROM (SELECT {_rank(sessions)} AS k, * FROM {scan}
  WHERE {_gpu_where(sessions)} AND {span})
ORDER BY start_ns, k, TRY_CAST(device_id AS BIGINT), TRY_CAST(stream_id AS BIGINT), type <> 'kernel_event'"""


def _api_where(sessions: Sequence[str]) -> str:
    return f"{_gpu_where(sessions)} AND api_start_ns > 0 AND api_exit_ns >= api_start_ns"


def _api_sql(scan: str, sessions: Sequence[str], span: str) -> str:
    """The launch and copy calls that began in `span` (a condition on
    api_start_ns), with their times, in the order they began."""
    parts = "string_split(coalesce(user_scope, ''), '|')"
    return f"""
SELECT {_rank(sessions)} AS k, session_id, coalesce(pid, 0), type = 'kernel_event', coalesce(name, ''),
  array_to_string({parts}[greatest(coalesce(scope_depth, 0), 0) + 1:], '|') AS api,
  CASE WHEN coalesce(scope_depth, 0) > 0 THEN array_to_string({parts}[1:scope_depth], '|') ELSE '' END,
  api_start_ns, api_exit_ns, coalesce(corr_id, 0), start_ns
FROM {scan}
WHERE {_api_where(sessions)} AND {span}
ORDER BY api_start_ns, k, corr_id, start_ns"""


# Rows one ordered query of the export sorts at most (unless they share one
# time).  Sorting every operation of a long log in one query holds them all
# (call stacks included) in DuckDB's memory at once, and two such queries are
# open together while their events are merged; in slices of time each query
# holds one slice, whatever the length of the log.
SLICE_ROWS = 50_000
def time_slices(fetch: Callable[[Callable[[str], str]], list], rows: Callable[[str], str], t: str,
                limit: int | None = None) -> Iterator[str]:
    """Conditions on the time column `t` that split the rows `rows(scan)`
    selects into consecutive half-open time ranges of at most `limit` rows
    each (slices.bounds), in time order."""
    for a, b in _slices.bounds(fetch, rows, t, limit or SLICE_ROWS):
        yield f"{t} >= {a} AND {t} < {b}"


def _flow_id(k: int, corr: int, start: int) -> str:
    """One arrow per GPU operation (a graph launch is one call for several)."""
    return f'"{k}:{corr}:{start}"'


def _marks_sql(scan: str, sessions: Sequence[str]) -> str:
    """The scope records of the sessions, as a table the pairing reads twice."""
    return f"""
CREATE OR REPLACE TABLE marks AS
SELECT session_id, pid, coalesce(user_scope, '') AS path, name, coalesce(tag, '') AS tag, ts_ns AS ts,
       type = 'scope_begin' AS is_begin, coalesce(scope_depth, 0) AS depth
FROM {scan} WHERE type IN ('scope_begin', 'scope_end') AND session_id IN {_in(sessions)}"""


_PAIR_KEY = "session_id, pid, path, name, tag"
# Begins and ends counted per key in time order (a begin before an end at the same time).
_COUNTED = f"""
c AS (
  SELECT *, sum(is_begin::INT) OVER w AS b, sum((NOT is_begin)::INT) OVER w AS e
  FROM marks WINDOW w AS (PARTITION BY {_PAIR_KEY} ORDER BY ts, is_begin DESC ROWS UNBOUNDED PRECEDING))"""


def _pairs_sql(sessions: Sequence[str]) -> str:
    """Scope begin/end pairs: per key (session, process, path, name, tag) the
    n-th end that finds an open begin closes the n-th begin (the oldest open
    one).  An end with no open begin is an orphan: the ends so far then exceed
    the begins so far by more than ever before.  A begin never closed has no
    end.  A pair is ambiguous when another begin of its key was open at its
    begin or at its end (two threads in the same scope: which end belongs to
    which begin is a guess)."""
    return f"""
WITH {_COUNTED},
o AS (
  SELECT *, greatest(0, max(e - b) OVER w) AS orphans,
         greatest(0, coalesce(max(e - b) OVER before, 0)) AS orphans_before
  FROM c WINDOW w AS (PARTITION BY {_PAIR_KEY} ORDER BY ts, is_begin DESC ROWS UNBOUNDED PRECEDING),
                before AS (PARTITION BY {_PAIR_KEY} ORDER BY ts, is_begin DESC
                           ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)),
ends AS (
  SELECT {_PAIR_KEY}, ts, e - orphans AS n, b - (e - orphans) + 1 AS open_
  FROM o WHERE NOT is_begin AND orphans = orphans_before),
begins AS (SELECT {_PAIR_KEY}, ts, depth, b AS n, b - 1 - (e - orphans) AS open_before FROM o WHERE is_begin)
SELECT {_rank(sessions)} AS k, begins.session_id, begins.pid, begins.path, begins.name, begins.tag, begins.depth,
       begins.ts AS start_ts, ends.ts AS end_ts,
       ends.open_ > 1 OR begins.open_before > 0 AS ambiguous
FROM begins LEFT JOIN ends USING ({_PAIR_KEY}, n)"""


_PAIRS_ORDER = "ORDER BY start_ts, k, pid, end_ts IS NULL DESC, end_ts DESC, path, name, tag"


_ORPHANS_SQL = f"""
WITH {_COUNTED}
SELECT coalesce(sum(o), 0) FROM (SELECT greatest(0, max(e - b)) AS o FROM c GROUP BY {_PAIR_KEY})"""


def _markers_sql(scan: str, sessions: Sequence[str]) -> str:
    return f"""
SELECT {_rank(sessions)} AS k, type, session_id, pid, coalesce(name, '') AS name, ts_ns FROM {scan}
WHERE type IN ('system_start', 'system_stop') AND session_id IN {_in(sessions)} ORDER BY ts_ns, k"""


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


def _key(e: dict) -> tuple:
    return (e["ts"], e["pid"], e["tid"])


@dataclasses.dataclass
class Window:
    """The part of the sessions to export: from and to in milliseconds after
    the trace's time origin, and/or the span of a scope (its path or name:
    from its first instance's begin to its last one's end)."""
    from_ms: float | None = None
    to_ms: float | None = None
    scope: str | None = None


def write_trace(logs: _load.LogSet, sessions: Sequence[Session], path: str, note: Callable[[str], None],
                window: Window | None = None) -> Counts:
    """Writes the trace of the sessions, gzip-compressed when the path ends in
    ".gz".  The file appears complete or not at all (written beside it, then
    renamed)."""
    return _output.write_atomically(path, lambda out: _write(logs, sessions, out, note, window or Window()),
                                    compress=path.endswith(".gz"))


def _write(logs: _load.LogSet, sessions: Sequence[Session], out, note: Callable[[str], None],
           window: Window) -> Counts:
    store = logs.store
    ids = [s.session_id for s in sessions]
    dev_entries = store.channel_entries(["device"])
    scope_entries = store.channel_entries(["scope"])
    sys_entries = store.channel_entries(["system"])
    telemetry = any(s.device_samples for s in sessions)
    telemetry_scan = store.scan_sql(store.channel_entries(_files.CHANNELS), _facts.READING_COLS) \
        if telemetry else ""
    tracks = _Tracks(sessions)
    counts = Counts()

    # The time origin: the first GPU operation, scope or marker (or device sample).
    firsts = [s.first_activity_ts for s in sessions if s.first_activity_ts is not None]
    samples: list = []
    if telemetry:
        cur = store.con.cursor()
        # Each reading once, at its own time (not again at every record that carries it).
        cur.execute(f"SELECT {_rank(ids).replace('session_id', 'sid')} AS k, ts AS ts_ns, id, util AS util_gpu, "
                    f"util_mem, used AS used_mib, power_mw FROM ({_facts.readings_sql(telemetry_scan, ids)}) "
                    "ORDER BY ts_ns, k, id")
        samples = list(_load.named_rows(cur))  # one per sampling period and device: small
        cur.close()
        firsts += [r.ts_ns for r in samples[:1]]
    starts = [s.start_ts for s in sessions if s.start_ts is not None]
    base = min(firsts) if firsts else (min(starts) if starts else 0)
    session_end = {s.session_id: (s.last_ts if s.last_ts is not None else base) for s in sessions}

    # The tracks (devices, streams, scope lanes) for the metadata, which comes first.
    gpu_streams = {(tracks.gpu(tracks.index[s.session_id], d), st) for s in sessions for d, st in s.streams}
    gpu_devices = {(tracks.gpu(r.k, r.id), r.k, r.id) for r in samples}
    device_ids = {t for t, _ in gpu_streams} | {t for t, _, _ in gpu_devices}
    host = tracks.host_map(device_ids)
    lanes_per_track: dict[int, int] = {}
    thread_lanes: dict[int, _ThreadLanes] = {}
    api_tids: set[tuple[int, int]] = set()
    unclosed = ambiguous = orphans = 0
    if scope_entries:
        store.run(lambda scan: _marks_sql(scan, ids), scope_entries, _SCOPE_COLS)
        # The pairs are worked out once, before the GPU operations stream, and read twice.
        store.con.execute(f"CREATE OR REPLACE TABLE pairs AS {_pairs_sql(ids)}")
        orphans = store.con.execute(_ORPHANS_SQL).fetchone()[0]
        store.con.execute("DROP TABLE marks")
        for _, sid, pid, path, _, _, _, start, end_ts, unsure in _pairs_in_order(store):
            track = host.get((sid, pid))
            if track is None:
                track = host[(sid, pid)] = _free_track(pid, set(host.values()) | device_ids)
            end = end_ts if end_ts is not None else session_end[sid]
            thread_lanes.setdefault(track, _ThreadLanes()).place(path, start, max(end, start))
            if end_ts is None:
                unclosed += 1
            elif unsure:
                ambiguous += 1
        lanes_per_track = {t: l.count for t, l in thread_lanes.items()}
    if orphans:
        note(f"{orphans} scope_end records without a matching scope_begin were left out of the trace")
    if unclosed:
        note(f"{unclosed} scopes were never closed; they are drawn up to the session's last record")
    if ambiguous:
        note(f"{ambiguous} scopes overlapped another scope of the same path, name and tag (two threads?); "
             "each end closed the oldest open one, and these pairs are marked ambiguous")

    head = {
        "schemaVersion": 1,
        "displayTimeUnit": "ns",
        "baseTimeNanoseconds": base,
        "vexol": _vexol_info(sessions, logs, base),
        "deviceProperties": _device_props(sessions),
    }
    out.write(_json(head)[:-1] + ',"traceEvents":[')
    meta = [_json(e) for e in _metadata(sessions, tracks, gpu_streams, gpu_devices, host, lanes_per_track)]
    out.write(",".join(meta))
    counts.events += len(meta)

    sm_count = {s.session_id: {d.id: d.multi_processor_count for d in s.devices.values()} for s in sessions}
    several = tracks.several

    def gpu_ops() -> Iterator[tuple]:
        if not dev_entries:
            return
        launch_args: dict[tuple, str] = {}
        for chunk in _in_slices(store, dev_entries, _gpu_where(ids), "start_ns",
                                lambda scan, span: _gpu_sql(scan, ids, span)):
            for (k, is_memset, is_kernel, name, dev, stream, start, end, corr, scope, stack, details, grid, block,
                 regs, shared, occ, limiting, max_blocks, nbytes, copy_kind, src_kind, dst_kind, sid,
                 api_start) in chunk:
                pid = 1000 * (k + 1) + dev if several else dev
                ts = (start - base) / 1000
                dur = end - start
                tail = f',"scope":{_text(scope)}' + (f',"stack":{_text(stack)}}}}}' if stack else "}}")
                # Counted only when inside the window: the counts say what the file holds.
                inside = lo <= (end - base) / 1000 and ts <= hi
                if is_kernel:
                    counts.kernels += inside
                    extra = ""
                    if details:
                        key = (sid, dev, grid, block, regs, shared, occ, max_blocks, limiting)
                        extra = launch_args.get(key)
                        if extra is None:
                            extra = launch_args[key] = _launch_args(sm_count[sid].get(dev, 0), grid, block, regs,
                                                                    shared, occ, max_blocks, limiting)
                    text = (f'{{"ph":"X","cat":"kernel","name":{_text(_names.demangle(name))},"pid":{pid},"tid":{stream},'
                            f'"ts":{ts!r},"dur":{dur / 1000!r},"args":{{"device":{dev},"stream":{stream},'
                            f'"correlation":{corr}{extra}{tail}')
                else:
                    counts.memops += inside
                    # bytes per nanosecond is GB/s (10^9 bytes per second).
                    bandwidth = round(nbytes / dur, 3) if dur > 0 else 0
                    cat = "gpu_memset" if is_memset else "gpu_memcpy"
                    label = memop_name(is_memset, copy_kind, src_kind, dst_kind)
                    text = (f'{{"ph":"X","cat":"{cat}","name":{_text(label)},"pid":{pid},"tid":{stream},'
                            f'"ts":{ts!r},"dur":{dur / 1000!r},"args":{{"device":{dev},"stream":{stream},'
                            f'"correlation":{corr},"bytes":{nbytes},"memory bandwidth (GB/s)":{bandwidth!r}{tail}')
                end_us = (end - base) / 1000
                yield (ts, pid, stream), text, end_us
                if api_start and corr:  # the arrow from the call that launched it
                    yield (ts, pid, stream), (f'{{"ph":"f","bp":"e","cat":"cuda_flow","name":"launch",'
                                              f'"id":{_flow_id(k, corr, start)},"pid":{pid},"tid":{stream},'
                                              f'"ts":{ts!r}}}'), ts

    def api_calls() -> Iterator[tuple]:
        """The launch and copy calls on the host lane of the scope they were
        made in, each with the start of an arrow to its GPU operation."""
        if not dev_entries:
            return
        last: list = [None]
        for chunk in _in_slices(store, dev_entries, _api_where(ids), "api_start_ns",
                                lambda scan, span: _api_sql(scan, ids, span)):
            for k, sid, pid, is_kernel, name, api, scope, t0, t1, corr, start in chunk:
                track = host.get((sid, pid))
                if track is None:
                    continue
                lanes = thread_lanes.get(track)
                lane = lanes.lane_at(scope, t0) if lanes is not None and scope else None
                tid = lane + 1 if lane is not None else API_TID
                api_tids.add((track, tid))
                ts = _us(t0 - base)
                call = (k, corr, t0)
                if call != last[0] or not corr:  # the operations of one graph launch share its call
                    last[0] = call
                    label = f"launch {_names.demangle(name)}" if is_kernel else (api or name)
                    e = {"ph": "X", "cat": "cuda_api", "name": label, "pid": track, "tid": tid, "ts": ts,
                         "dur": _us(t1 - t0), "args": {"correlation": corr}}
                    yield (ts, track, tid), _json(e), _us(t1 - base)
                if corr:
                    yield (ts, track, tid), (f'{{"ph":"s","cat":"cuda_flow","name":"launch",'
                                             f'"id":{_flow_id(k, corr, start)},"pid":{track},"tid":{tid},'
                                             f'"ts":{ts!r}}}'), ts

    def scopes() -> Iterator[tuple]:
        if not scope_entries:
            return
        lanes: dict[int, _ThreadLanes] = {}
        pending: list[tuple] = []
        for _, sid, pid, path, name, tag, depth, start, end_ts, unsure in _pairs_in_order(store):
            track = host[(sid, pid)]
            closed = end_ts is not None
            end = max(end_ts if closed else session_end[sid], start)
            lane = lanes.setdefault(track, _ThreadLanes()).place(path, start, end)
            args: dict[str, Any] = {"path": path, "depth": depth}
            if tag:
                args["tag"] = tag
            if not closed:
                args["unterminated"] = True
            elif unsure:
                args["ambiguous"] = True
            e = {"ph": "X", "cat": "user_annotation", "name": name, "pid": track, "tid": lane + 1,
                 "ts": _us(start - base), "dur": _us(end - start), "args": args}
            if pending and pending[0][0][0] != e["ts"]:
                pending.sort(key=_first)
                yield from pending
                pending.clear()
            pending.append((_key(e), _json(e), _us(end - base)))
        pending.sort(key=_first)
        yield from pending

    def markers() -> Iterator[tuple]:
        """system_start ... system_stop of the same name as one slice (a stop
        closes the oldest open start); a stop without a start as an instant."""
        if not sys_entries:
            return
        rows = store.run(lambda scan: _markers_sql(scan, ids), sys_entries, _MARKER_COLS)
        open_: dict[tuple, list] = {}
        events = []
        for _, rtype, sid, pid, name, ts_ns in rows:
            pid = pid if pid is not None else 0
            track = host.get((sid, pid), pid)
            if rtype == "system_start":
                e = {"ph": "X", "cat": "system_marker", "name": name or "system", "pid": track, "tid": 0,
                     "ts": _us(ts_ns - base), "dur": 0.0, "args": {}}
                open_.setdefault((sid, pid, name), []).append((e, ts_ns))
                events.append(e)
            elif open_.get((sid, pid, name)):
                e, t0 = open_[(sid, pid, name)].pop(0)
                e["dur"] = _us(max(ts_ns, t0) - t0)
            else:
                events.append({"ph": "i", "s": "p", "cat": "system_marker", "name": f"{rtype} {name}".rstrip(),
                               "pid": track, "tid": 0, "ts": _us(ts_ns - base)})
        for (sid, _, _), waiting in open_.items():
            for e, t0 in waiting:
                e["dur"] = _us(max(session_end[sid], t0) - t0)
                e["args"]["unterminated"] = True
        for e in sorted(events, key=_key):
            yield _key(e), _json(e), e["ts"] + e.get("dur", 0.0)

    def counters() -> Iterator[tuple]:
        for r in samples:
            pid, ts = tracks.gpu(r.k, r.id), _us(r.ts_ns - base)
            for e in ({"ph": "C", "name": "GPU utilisation (%)", "pid": pid, "tid": 0, "ts": ts,
                       "args": {"gpu": r.util_gpu, "memory": r.util_mem}},
                      {"ph": "C", "name": "GPU memory used (MiB)", "pid": pid, "tid": 0, "ts": ts,
                       "args": {"used": r.used_mib}},
                      {"ph": "C", "name": "GPU power (W)", "pid": pid, "tid": 0, "ts": ts,
                       "args": {"power": r.power_mw / 1000}}):
                yield _key(e), _json(e), ts

    sep = "," if meta else ""
    batch: list[str] = []
    lo, hi = _window_us(store, window, base, bool(scope_entries), note)
    for key, text, end_us in heapq.merge(gpu_ops(), api_calls(), scopes(), markers(), counters(), key=_first):
        if key[0] > hi or end_us < lo:
            continue  # outside the window asked for
        batch.append(text)
        if len(batch) >= 8192:
            out.write(sep + ",".join(batch))
            sep = ","
            counts.events += len(batch)
            batch.clear()
    # Metadata may come anywhere: the lanes of calls made outside every scope are known only now.
    batch += [_json({"ph": "M", "name": "thread_name", "pid": track, "tid": API_TID,
                     "args": {"name": "CUDA calls (outside scopes)"}})
              for track, tid in sorted(api_tids) if tid == API_TID]
    if batch:
        out.write(sep + ",".join(batch))
        counts.events += len(batch)
    out.write("]}")
    return counts


def _in_slices(store, entries, where: str, t: str, build: Callable[[str, str], str]) -> Iterator[list]:
    """The rows of build(scan, span) for each time slice of the rows `where`
    selects, in batches, slice after slice (see time_slices)."""
    cur = store.con.cursor()
    try:
        for span in time_slices(lambda sql: store.run(sql, entries, _GPU_COLS),
                                lambda scan: f"FROM {scan} WHERE {where}", t):
            store.run(lambda scan: build(scan, span), entries, _GPU_COLS, cursor=cur)
            while chunk := cur.fetchmany(8192):
                yield chunk
    finally:
        cur.close()


def _pairs_in_order(store) -> Iterator[tuple]:
    """The scope pairs by start time, a time slice at a time."""
    for span in time_slices(lambda build: store.con.execute(build("pairs")).fetchall(),
                            lambda scan: f"FROM {scan} WHERE start_ts IS NOT NULL", "start_ts"):
        yield from store.stream(f"SELECT * FROM pairs WHERE {span} {_PAIRS_ORDER}")


def _window_us(store, window: Window, base: int, have_scopes: bool, note) -> tuple[float, float]:
    lo, hi = -float("inf"), float("inf")
    if window.scope:
        span = store.con.execute(
            "SELECT min(start_ts), max(coalesce(end_ts, start_ts)) FROM pairs WHERE path = $s OR name = $s",
            {"s": window.scope}).fetchone() if have_scopes else (None, None)
        if span[0] is None:
            note(f"no scope {window.scope!r} in the sessions: the trace holds no events")
            return float("inf"), -float("inf")
        lo, hi = _us(span[0] - base), _us(span[1] - base)
    if window.from_ms is not None:
        lo = max(lo, window.from_ms * 1000)
    if window.to_ms is not None:
        hi = min(hi, window.to_ms * 1000)
    return lo, hi


_first = operator.itemgetter(0)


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


