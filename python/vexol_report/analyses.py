"""Where the time goes: the analyses of a report, each one SQL statement over
the tables of facts.py (ops, scopes, sms), in one place.

The statements are plain SQL so that another engine reading the same
tables can run them unchanged.  Each returns rows that a function below
turns into a stats.Table; the renderers (text, CSV, JSON, HTML) only format.

Definitions
  busy       the union of the intervals of kernels, copies and memsets (per
             device, or per process across devices);
  span       from the first GPU operation's start to the last one's end;
  compute    busy with kernels and no copy or memset; memory: copies or
             memsets and no kernel; overlap: both at once; idle = span - busy;
  waves      grid blocks / (SMs x max active blocks per SM);
  SM fill    min(1, waves): the share of the GPU's block slots the grid fills;
  tail efficiency  waves / ceil(waves): the mean fill of the waves that run;
  est. achieved occupancy  theoretical occupancy x tail efficiency;
  launch cost  api_exit_ns - api_start_ns; launch delay: start_ns - api_start_ns;
  bandwidth  bytes / duration (1 byte per ns = 1 GB/s).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Sequence

from .stats import (INT, KERNEL, NOT_ISSUED, NUM, NUM2, PCT, TEXT, TIME, TIME1, TREE, Column, Table, limiting_label,
                    short_stall)

# --- the statements -------------------------------------------------------------

BREAKDOWN = """
WITH counts AS (
  SELECT sid, device, count(*) FILTER (WHERE kind = 'kernel') AS kernels,
    count(*) FILTER (WHERE kind <> 'kernel') AS memops
  FROM ops GROUP BY sid, device),
t AS (
  SELECT sid, device, min(t) AS first, max(t2) AS last, max(t2) - min(t) AS span,
    max(t2) - min(t) - coalesce(sum(t2 - t) FILTER (WHERE k > 0 OR m > 0), 0) AS idle,
    coalesce(sum(t2 - t) FILTER (WHERE k > 0 OR m > 0), 0) AS busy,
    coalesce(sum(t2 - t) FILTER (WHERE k > 0 AND m = 0), 0) AS compute,
    coalesce(sum(t2 - t) FILTER (WHERE k = 0 AND m > 0), 0) AS memory,
    coalesce(sum(t2 - t) FILTER (WHERE k > 0 AND m > 0), 0) AS overlap
  FROM segments WHERE t2 IS NOT NULL GROUP BY sid, device)
SELECT t.*, coalesce(counts.kernels, 0) AS kernels, coalesce(counts.memops, 0) AS memops
FROM t LEFT JOIN counts ON counts.sid = t.sid AND counts.device = t.device
ORDER BY t.sid, t.device"""

# The largest idle gaps of each device, with the innermost host scope open at
# the gap's middle (any thread of the process).  Only the gaps that can be
# among the $top first (longest, then earliest) are sorted, not every gap of
# the log: the gaps fall into 1024 groups by start time, and the first gaps of
# $top groups are $top distinct gaps, so the $top-th first of those comes no
# earlier than the $top-th first of all; the gaps after it are left out (with
# fewer groups than $top, none is).  The idle gaps are read three times, not
# kept: kept, they are a row per operation in memory the engine cannot spill.
GAPS = """
WITH idle AS NOT MATERIALIZED (
  SELECT sid, device, t AS g0, t2 AS g1, t2 - t AS len, t % 1024 AS bucket
  FROM segments WHERE t2 IS NOT NULL AND k = 0 AND m = 0 AND t2 > t),
longest AS (SELECT sid, device, bucket, max(len) AS len FROM idle GROUP BY sid, device, bucket),
firsts AS (
  SELECT i.sid, i.device, i.len, min(i.g0) AS g0
  FROM idle i JOIN longest l ON l.sid = i.sid AND l.device = i.device AND l.bucket = i.bucket AND l.len = i.len
  GROUP BY i.sid, i.device, i.bucket, i.len),
bound AS (
  SELECT sid, device, len, g0
  FROM (SELECT *, row_number() OVER (PARTITION BY sid, device ORDER BY len DESC, g0) AS r FROM firsts) f
  WHERE r = $top),
gaps AS (
  SELECT i.sid, i.device, i.g0, i.g1,
    row_number() OVER (PARTITION BY i.sid, i.device ORDER BY i.len DESC, i.g0) AS r
  FROM idle i LEFT JOIN bound b ON b.sid = i.sid AND b.device = i.device
  WHERE b.len IS NULL OR i.len > b.len OR (i.len = b.len AND i.g0 <= b.g0)),
top AS (SELECT * FROM gaps WHERE r <= $top),
mon AS (
  SELECT top.sid, top.device, top.g0, sum(least(m.b1, top.g1) - greatest(m.b0, top.g0)) AS monitor
  FROM top JOIN monitor_islands m ON m.sid = top.sid AND m.b0 < top.g1 AND m.b1 > top.g0
  GROUP BY top.sid, top.device, top.g0),
inside AS (
  SELECT top.sid, top.device, top.g0, top.g1, s.path, s.depth, s.t0,
    row_number() OVER (PARTITION BY top.sid, top.device, top.g0 ORDER BY s.depth DESC, s.t0 DESC, s.path) AS q
  FROM top JOIN scopes s ON s.sid = top.sid AND s.t0 <= (top.g0 + top.g1) // 2 AND s.t1 >= (top.g0 + top.g1) // 2)
SELECT top.sid, top.device, top.g0, top.g1, top.g1 - top.g0 AS len, coalesce(mon.monitor, 0) AS monitor, inside.path
FROM top LEFT JOIN inside ON inside.sid = top.sid AND inside.device = top.device AND inside.g0 = top.g0
  AND inside.q = 1
  LEFT JOIN mon ON mon.sid = top.sid AND mon.device = top.device AND mon.g0 = top.g0
ORDER BY top.sid, len DESC, top.device, top.g0"""

# Per scope path: instances and wall time, GPU time inside (self: operations
# launched directly in the scope; inclusive: also in nested scopes), the share
# of the scope's wall time the process's GPUs were busy, host CPU and memory.
SCOPE_SUMMARY = """
WITH inst AS (SELECT *, t1 - t0 AS wall FROM scopes),
wall AS (
  SELECT sid, path, any_value(name) AS name, min(depth) AS depth, count(*) AS n, sum(wall) AS total,
    median(wall) AS med, min(wall) AS wmin, max(wall) AS wmax,
    avg((coalesce(cpu0, cpu1) + coalesce(cpu1, cpu0)) / 2) AS cpu, avg(ram1 - ram0) AS dram
  FROM inst GROUP BY sid, path),
busy AS (SELECT sid, path, busy FROM scope_busy),  -- see facts.busy_inside
self AS (
  SELECT sid, scope_path AS path, sum(dur) AS gpu, count(*) FILTER (WHERE kind = 'kernel') AS kernels,
    count(*) FILTER (WHERE kind <> 'kernel') AS memops
  FROM ops GROUP BY sid, scope_path),
paths AS (
  SELECT sid, path FROM wall
  UNION SELECT sid, path FROM self WHERE starts_with(path, '(')
  UNION SELECT sid, array_to_string(string_split(path, '|')[1:i], '|') AS path
  FROM self, range(1, len(string_split(path, '|')) + 1) r(i) WHERE NOT starts_with(path, '(')),
incl AS (
  SELECT p.sid, p.path, sum(s.gpu) AS gpu, sum(s.kernels) AS kernels, sum(s.memops) AS memops
  FROM paths p JOIN self s ON s.sid = p.sid AND (s.path = p.path OR starts_with(s.path, p.path || '|'))
  GROUP BY p.sid, p.path)
SELECT p.sid, p.path, w.name, w.depth, coalesce(w.n, 0) AS n, w.total, w.med, w.wmin, w.wmax,
  coalesce(incl.gpu, 0) AS gpu_incl, coalesce(self.gpu, 0) AS gpu_self,
  coalesce(incl.kernels, 0) AS kernels, coalesce(incl.memops, 0) AS memops,
  coalesce(busy.busy, 0) AS busy, w.cpu, w.dram
FROM paths p LEFT JOIN wall w USING (sid, path) LEFT JOIN incl USING (sid, path)
  LEFT JOIN self USING (sid, path) LEFT JOIN busy USING (sid, path)"""

# Launch cost per kernel name and call site.  One launch call can start
# several kernels (cudaGraphLaunch: one corr_id for every kernel of the
# graph), so calls are counted by corr_id and a call's API time is counted
# once, with its first kernel: the API times and the calls of a table add up
# to the time spent in launch calls and their number, however many kernels
# each started (a graph of two kernels names its call in one row).  Kernels of such
# calls are marked as graph launches and never counted as shorter than their
# call (they are launched as a graph already).
LAUNCH = """
WITH k AS (
  SELECT sid, name, call_site, corr_id, dur, start_ns, api_start_ns, api_exit_ns,
    CASE WHEN corr_id > 0 THEN count(*) OVER (PARTITION BY sid, corr_id) ELSE 1 END AS in_call,
    corr_id = 0 OR row_number() OVER (PARTITION BY sid, corr_id ORDER BY start_ns, end_ns, device, stream) = 1
      AS first_of_call
  FROM ops WHERE kind = 'kernel')
SELECT sid, name, call_site, in_call > 1 AS graph, count(*) AS n,
  CASE WHEN in_call > 1 THEN count(DISTINCT corr_id) FILTER (WHERE api_exit_ns IS NOT NULL AND first_of_call)
       ELSE count(api_exit_ns) END AS timed,
  max(in_call) AS per_call,
  coalesce(sum(api_exit_ns - api_start_ns) FILTER (WHERE first_of_call), 0) AS api_total,
  median(api_exit_ns - api_start_ns) FILTER (WHERE first_of_call) AS api_med,
  avg(start_ns - api_start_ns) AS delay_avg, median(start_ns - api_start_ns) AS delay_med,
  max(start_ns - api_start_ns) AS delay_max, sum(dur) AS gpu,
  count(*) FILTER (WHERE in_call = 1 AND dur < api_exit_ns - api_start_ns) AS short
FROM k GROUP BY sid, name, call_site, in_call > 1
ORDER BY sid, api_total DESC NULLS LAST, name, call_site"""

TRANSFERS = """
SELECT sid, copy_kind AS direction, src_kind, dst_kind,
  CASE WHEN api = '' THEN '' WHEN api LIKE '%Async%' THEN 'async' ELSE 'sync' END AS mode,
  count(*) AS n, sum(bytes) AS bytes, sum(dur) AS time, min(dur) AS tmin, max(dur) AS tmax,
  sum(bytes) / nullif(sum(dur), 0) AS gbps
FROM ops WHERE kind <> 'kernel' GROUP BY ALL ORDER BY sid, time DESC, direction, src_kind, dst_kind, mode"""

TRANSFER_SITES = """
SELECT sid, scope_path, call_site, copy_kind AS direction, count(*) AS n, sum(bytes) AS bytes, sum(dur) AS time
FROM ops WHERE kind <> 'kernel' GROUP BY ALL ORDER BY sid, time DESC, scope_path, call_site, direction"""

GRID_FILL = """
WITH k AS (
  SELECT o.*, coalesce(sms.sms, 0) AS sms FROM ops o LEFT JOIN sms ON sms.sid = o.sid AND sms.device = o.device
  WHERE o.kind = 'kernel' AND o.has_details),
g AS (
  SELECT sid, name, grid, block, any_value(blocks) AS blocks, any_value(sms) AS sms,
    any_value(max_active_blocks) AS max_active, avg(occupancy) AS occupancy, mode(limiting) AS limiting,
    count(*) AS n, sum(dur) AS time
  FROM k GROUP BY sid, name, grid, block),
w AS (
  SELECT *,
    CASE WHEN sms > 0 THEN blocks / sms END AS blocks_per_sm,
    CASE WHEN sms > 0 AND max_active > 0 THEN blocks / (sms * max_active) END AS waves
  FROM g)
SELECT *, CASE WHEN waves IS NOT NULL THEN least(1.0, waves) END AS fill,
  CASE WHEN waves > 0 THEN waves / ceil(waves) END AS tail,
  CASE WHEN waves > 0 THEN occupancy * waves / ceil(waves) END AS achieved
FROM w"""

# The durations of kernels and the launch delays, in bins of a log scale
# (histograms without the raw points).
HISTOGRAM = """
WITH v AS ({values}), b AS (
  SELECT sid, floor(log10(greatest(x, 1)) * 10)::BIGINT AS bin FROM v WHERE x IS NOT NULL)
SELECT sid, bin, count(*) AS n FROM b GROUP BY sid, bin ORDER BY sid, bin"""

# GPU busy time per time bin: `bins` equal bins over each process's session.
TIMELINE = """
WITH seg AS (SELECT * FROM segments),
lim AS (SELECT sid, device, min(t) AS lo, max(t2) AS hi FROM seg GROUP BY sid, device),
s AS (
  SELECT seg.*, lim.lo, greatest((lim.hi - lim.lo) // $bins + 1, 1) AS w FROM seg JOIN lim USING (sid, device)
  WHERE t2 IS NOT NULL AND (k > 0 OR m > 0)),
cut AS (
  SELECT sid, device, lo, w, k, m, b, greatest(t, lo + b * w) AS c0, least(t2, lo + (b + 1) * w) AS c1
  FROM s, range((t - lo) // w, (t2 - 1 - lo) // w + 1) r(b))
SELECT sid, device, b, lo + b * w AS t, w,
  sum(c1 - c0) FILTER (WHERE k > 0 AND m = 0) AS compute,
  sum(c1 - c0) FILTER (WHERE k = 0 AND m > 0) AS memory,
  sum(c1 - c0) FILTER (WHERE k > 0 AND m > 0) AS overlap
FROM cut GROUP BY ALL ORDER BY sid, device, b"""

# The monitor's pauses per time bin of TIMELINE (the same bins of each device's span).
MONITOR_TIMELINE = """
WITH lim AS (SELECT sid, device, min(t) AS lo, max(t2) AS hi FROM segments GROUP BY sid, device),
s AS (
  SELECT lim.sid, lim.device, lim.lo, greatest((lim.hi - lim.lo) // $bins + 1, 1) AS w, greatest(m.b0, lim.lo) AS t,
    least(m.b1, lim.hi) AS t2
  FROM monitor_islands m JOIN lim ON lim.sid = m.sid AND m.b1 > lim.lo AND m.b0 < lim.hi),
cut AS (
  SELECT sid, device, b, greatest(t, lo + b * w) AS c0, least(t2, lo + (b + 1) * w) AS c1
  FROM s, range((t - lo) // w, (t2 - 1 - lo) // w + 1) r(b))
SELECT sid, device, b, sum(c1 - c0) AS monitor FROM cut GROUP BY ALL"""

STEPS = """
SELECT sid, count(*) AS n, sum(t1 - t0) AS total, median(t1 - t0) AS med, min(t1 - t0) AS smin,
  max(t1 - t0) AS smax
FROM scopes WHERE name = $name OR path = $name GROUP BY sid"""

TELEMETRY = """
SELECT sid, id, any_value(name) AS name, count(*) AS readings, min(ts) AS first_ts,
  sum(util::DOUBLE * (next_ts - ts)) / nullif(sum(next_ts - ts), 0) AS util_tw, avg(util) AS util_avg, max(util) AS util_peak,
  sum(power_mw::DOUBLE * (next_ts - ts)) / nullif(sum(next_ts - ts), 0) AS power_tw, max(power_mw) AS power_peak,
  max(used) AS used_peak, max(temp) AS temp_peak,
  coalesce(sum(next_ts - ts) FILTER (WHERE throttled AND next_ts IS NOT NULL), 0) AS throttled_ns
FROM readings GROUP BY sid, id ORDER BY sid, id"""


# --- running them ------------------------------------------------------------------

def rows(con, sql: str, **params) -> list[dict]:
    """The rows of a statement as dicts ($name parameters bound by name)."""
    cur = con.execute(sql, params) if params else con.execute(sql)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def _pct(part: float | None, whole: float | None) -> float | None:
    if part is None or not whole:
        return None
    return 100.0 * part / whole


@dataclasses.dataclass
class Context:
    """What the analyses need besides the tables: the connection and who is who."""
    con: Any
    session_ids: list[str]
    labels: dict  # sid -> process label

    @property
    def several(self) -> bool:
        return len(self.session_ids) > 1

    def columns(self, cols: list[Column]) -> list[Column]:
        return cols + [Column("Process", TEXT)] if self.several else cols

    def row(self, sid: str, cells: list) -> list:
        return cells + [self.labels[sid]] if self.several else cells

    def order(self, sid: str) -> int:
        return self.session_ids.index(sid) if sid in self.session_ids else len(self.session_ids)


# --- GPU time breakdown ------------------------------------------------------------

BREAKDOWN_COLUMNS = [
    Column("Device", INT), Column("Span ({unit})", TIME), Column("Busy ({unit})", TIME), Column("Busy (%)", PCT),
    Column("Compute (%)", PCT), Column("Memory (%)", PCT), Column("Overlap (%)", PCT), Column("Idle (%)", PCT),
    Column("Monitor (%)", PCT), Column("Kernels", INT), Column("Memory Ops", INT),
]


def breakdown(ctx: Context) -> list[dict]:
    out = rows(ctx.con, BREAKDOWN)
    out.sort(key=lambda r: (ctx.order(r["sid"]), r["device"]))
    return out


def breakdown_table(ctx: Context, data: list[dict], monitor: dict | None = None) -> Table:
    """`monitor`: (sid, device) -> the monitor's own pauses inside idle gaps,
    kept out of the idle share (idle.py)."""
    monitor = monitor or {}
    table_rows = []
    for r in data:
        held = monitor.get((r["sid"], r["device"]), 0)
        table_rows.append(ctx.row(r["sid"], [
            r["device"], r["span"], r["busy"], _pct(r["busy"], r["span"]), _pct(r["compute"], r["span"]),
            _pct(r["memory"], r["span"]), _pct(r["overlap"], r["span"]), _pct(r["idle"] - held, r["span"]),
            _pct(held, r["span"]), r["kernels"], r["memops"]]))
    return Table("gpu", "GPU time breakdown", ctx.columns(BREAKDOWN_COLUMNS), table_rows,
                 "span: first GPU operation to last; busy: kernels, copies or memsets running; compute: kernels "
                 "only, memory: copies or memsets only, overlap: both; idle: the program's, without the monitor's "
                 "own pauses (monitor)")


GAP_COLUMNS = [Column("Device", INT), Column("Gap ({unit})", TIME), Column("Monitor ({unit})", TIME),
               Column("At ({unit})", TIME), Column("Host Scope Open", TEXT)]


def gaps(ctx: Context, top: int) -> list[dict]:
    out = rows(ctx.con, GAPS.replace("$top", str(int(top))))
    out.sort(key=lambda r: (ctx.order(r["sid"]), -r["len"], r["device"], r["g0"]))
    return out


def gaps_table(ctx: Context, data: list[dict], origin: dict) -> Table:
    table_rows = [ctx.row(r["sid"], [r["device"], r["len"], r["monitor"], r["g0"] - origin.get(r["sid"], 0),
                                     r["path"] or "(none)"]) for r in data]
    return Table("gaps", "Largest GPU idle gaps", ctx.columns(GAP_COLUMNS), table_rows,
                 "monitor: the part of the gap the monitor held the program (its own time, not the program's); at: "
                 "from the session's start; the innermost host scope open in the middle of the gap")


# The innermost scope open at a time (any thread of the process), as GAPS finds it for a gap's middle.
OPEN_SCOPES = "SELECT path, depth, t0 FROM scopes WHERE sid = $sid AND t0 <= $t AND t1 >= $t"


def scope_open_at(ctx: Context, sid: str, t: int) -> str:
    found = rows(ctx.con, OPEN_SCOPES, sid=sid, t=t)
    return min(found, key=lambda s: (-s["depth"], -s["t0"], s["path"]))["path"] if found else ""


# --- scope summary -------------------------------------------------------------------

SCOPE_COLUMNS = [
    Column("Scope", TREE), Column("Instances", INT), Column("Wall Total ({unit})", TIME),
    Column("Wall Avg ({unit})", TIME),
    Column("Wall Med ({unit})", TIME1), Column("Wall Min ({unit})", TIME), Column("Wall Max ({unit})", TIME),
    Column("GPU Incl. ({unit})", TIME), Column("GPU Self ({unit})", TIME), Column("GPU Busy (%)", PCT),
    Column("Kernels", INT), Column("Memory Ops", INT), Column("Host CPU (%)", PCT),
    Column("Host Mem Change (MiB)", NUM),
]


def scope_summary(ctx: Context) -> list[dict]:
    return rows(ctx.con, SCOPE_SUMMARY)


def scope_table(ctx: Context, data: list[dict]) -> Table:
    """In tree order: each scope followed by its nested scopes, the largest
    (GPU time, then wall time) first."""
    by_key = {(r["sid"], r["path"]): r for r in data}
    children: dict[tuple, list] = {}
    for (sid, path), r in by_key.items():
        parent = path.rsplit("|", 1)[0] if "|" in path and not path.startswith("(") else None
        while parent is not None and (sid, parent) not in by_key:
            parent = parent.rsplit("|", 1)[0] if "|" in parent else None
        children.setdefault((sid, parent), []).append(r)
    out: list[list] = []

    def walk(sid: str, parent: str | None, depth: int) -> None:
        kids = sorted(children.get((sid, parent), []),
                      key=lambda r: (-r["gpu_incl"], -(r["total"] or 0), r["path"]))
        for r in kids:
            avg = r["total"] / r["n"] if r["n"] else None
            label = r["name"] or r["path"].rsplit("|", 1)[-1] if not r["path"].startswith("(") else r["path"]
            out.append(ctx.row(sid, [
                (depth, label, r["path"]), r["n"], r["total"], avg, r["med"], r["wmin"], r["wmax"], r["gpu_incl"], r["gpu_self"],
                _pct(r["busy"], r["total"]) if r["n"] else None, r["kernels"], r["memops"], r["cpu"], r["dram"]]))
            walk(sid, r["path"], depth + 1)

    for sid in ctx.session_ids:
        walk(sid, None, 0)
    return Table("scopes", "Scope summary", ctx.columns(SCOPE_COLUMNS), out,
                 "wall time of the scope's instances; GPU: kernels, copies and memsets launched inside "
                 "(incl.: with nested scopes); GPU busy: share of the wall time any GPU operation of the process "
                 "ran; host CPU and memory change from the scope's begin and end samples")


# --- launch cost ----------------------------------------------------------------------

LAUNCH_COLUMNS = [
    Column("Name", KERNEL), Column("Launch Calls", INT), Column("Kernels", INT), Column("API Total ({unit})", TIME),
    Column("API Avg ({unit})", TIME), Column("API Med ({unit})", TIME1), Column("Delay Avg ({unit})", TIME),
    Column("Delay Med ({unit})", TIME1), Column("Delay Max ({unit})", TIME), Column("GPU Avg ({unit})", TIME),
    Column("Shorter Than Launch", INT), Column("Shorter (%)", PCT), Column("Graph", TEXT),
    Column("Call Site", TEXT),
]


def launch_cost(ctx: Context) -> list[dict]:
    out = rows(ctx.con, LAUNCH)
    out.sort(key=lambda r: (ctx.order(r["sid"]), -(r["api_total"] or 0), r["name"], r["call_site"], r["graph"]))
    return out


def launch_table(ctx: Context, data: list[dict], early: dict | None = None) -> Table:
    table_rows = []
    for r in data:
        t = r["timed"]
        graph = f"yes ({r['per_call']} kernels a call)" if r["graph"] else ""
        table_rows.append(ctx.row(r["sid"], [
            r["name"], t if r["graph"] else r["n"], r["n"], r["api_total"], r["api_total"] / t if t else None,
            r["api_med"], r["delay_avg"], r["delay_med"], r["delay_max"], r["gpu"] / r["n"],
            r["short"], _pct(r["short"], t) if not r["graph"] else None, graph, r["call_site"]]))
    return Table("launch", "Launch cost", ctx.columns(LAUNCH_COLUMNS), table_rows,
                 "API: time in the launch call (a call that starts several kernels, such as a graph launch, is "
                 "counted once, with its first kernel); delay: launch call entered to kernel start; "
                 "kernels shorter than their own launch call are better fused or launched as a CUDA graph"
                 + "".join(f"; {ctx.labels[sid] + ': ' if ctx.several else ''}{n} of {timed} operations start before "
                           f"their launch call entered (host and GPU clocks disagree, by up to {lead / 1000:.1f} us): "
                           "left out of the launch-delay plot" for sid, (n, timed, lead) in (early or {}).items()))


# --- transfers ----------------------------------------------------------------------------

TRANSFER_COLUMNS = [
    Column("Count", INT), Column("Total (B)", INT), Column("Time ({unit})", TIME), Column("Bandwidth (GB/s)", NUM),
    Column("Min ({unit})", TIME), Column("Max ({unit})", TIME), Column("Direction", TEXT), Column("Source", TEXT),
    Column("Destination", TEXT), Column("Call", TEXT),
]


def transfers(ctx: Context) -> list[dict]:
    out = rows(ctx.con, TRANSFERS)
    out.sort(key=lambda r: (ctx.order(r["sid"]), -r["time"], r["direction"], r["src_kind"], r["dst_kind"], r["mode"]))
    return out


def transfers_table(ctx: Context, data: list[dict]) -> Table:
    table_rows = [ctx.row(r["sid"], [r["n"], r["bytes"], r["time"], r["gbps"], r["tmin"], r["tmax"], r["direction"],
                                     r["src_kind"], r["dst_kind"], r["mode"]]) for r in data]
    return Table("transfers", "Transfers by direction and memory kind", ctx.columns(TRANSFER_COLUMNS), table_rows,
                 "bandwidth = bytes / copy time; call: sync (cudaMemcpy) or async (cudaMemcpyAsync) API")


SITE_COLUMNS = [Column("Count", INT), Column("Total (B)", INT), Column("Time ({unit})", TIME),
                Column("Time (%)", PCT), Column("Direction", TEXT), Column("Scope", TEXT), Column("Call Site", TEXT)]


def transfer_sites(ctx: Context) -> list[dict]:
    out = rows(ctx.con, TRANSFER_SITES)
    out.sort(key=lambda r: (ctx.order(r["sid"]), -r["time"], r["scope_path"], r["call_site"], r["direction"]))
    return out


def sites_table(ctx: Context, data: list[dict], top: int) -> Table:
    totals: dict[str, int] = {}
    for r in data:
        totals[r["sid"]] = totals.get(r["sid"], 0) + r["time"]
    kept: dict[str, int] = {}
    table_rows = []
    for r in data:
        kept[r["sid"]] = kept.get(r["sid"], 0) + 1
        if kept[r["sid"]] <= top:
            table_rows.append(ctx.row(r["sid"], [r["n"], r["bytes"], r["time"], _pct(r["time"], totals[r["sid"]]),
                                                 r["direction"], r["scope_path"], r["call_site"]]))
    return Table("copy_sites", f"Copy time by scope and call site (top {top})", ctx.columns(SITE_COLUMNS),
                 table_rows)


# --- grid fill ----------------------------------------------------------------------------

GRID_COLUMNS = [
    Column("Name", KERNEL), Column("Instances", INT), Column("Total Time ({unit})", TIME), Column("Blocks", INT), Column("SMs", INT),
    Column("Blocks/SM", NUM2), Column("Max Blocks/SM", INT), Column("Waves", NUM2), Column("SM Fill (%)", PCT),
    Column("Tail Eff. (%)", PCT), Column("Theoretical Occ. (%)", PCT), Column("Est. Achieved Occ. (%)", PCT),
    Column("Limiting Resource", TEXT), Column("Grid", TEXT), Column("Block", TEXT),
]


def grid_fill(ctx: Context) -> list[dict]:
    out = rows(ctx.con, GRID_FILL)
    out.sort(key=lambda r: (ctx.order(r["sid"]), _none_last(r["achieved"]), -r["time"], r["name"], r["grid"],
                            r["block"]))
    return out


def _none_last(v):
    return (v is None, v if v is not None else 0)


def grid_table(ctx: Context, data: list[dict]) -> Table:
    table_rows = [ctx.row(r["sid"], [
        r["name"], r["n"], r["time"], r["blocks"], r["sms"] or None, r["blocks_per_sm"], r["max_active"] or None, r["waves"],
        _scale(r["fill"]), _scale(r["tail"]), 100.0 * r["occupancy"], _scale(r["achieved"]),
        limiting_label(r["limiting"], r["occupancy"]), r["grid"], r["block"]]) for r in data]
    return Table("gridfill", "Grid fill and occupancy (lowest estimated achieved occupancy first)",
                 ctx.columns(GRID_COLUMNS), table_rows,
                 "waves = blocks / (SMs x max blocks per SM); SM fill = min(1, waves); tail efficiency = waves / "
                 "ceil(waves); est. achieved = theoretical x tail efficiency")


def tail_efficiency(blocks: int, sms: int, max_active: int) -> float | None:
    """waves / ceil(waves), the mean fill of the waves a grid runs in: GRID_FILL's
    "tail" in Python, for the trace export (one formula for both)."""
    if sms <= 0 or max_active <= 0 or blocks <= 0:
        return None
    waves = blocks / (sms * max_active)
    return waves / math.ceil(waves)


def _scale(v: float | None) -> float | None:
    return None if v is None else 100.0 * v


def achieved_by_name(data: list[dict]) -> dict:
    """(sid, kernel name) -> launch-weighted estimated achieved occupancy (%)."""
    acc: dict[tuple, list] = {}
    for r in data:
        if r["achieved"] is None:
            continue
        a = acc.setdefault((r["sid"], r["name"]), [0.0, 0])
        a[0] += r["achieved"] * r["n"]
        a[1] += r["n"]
    return {k: 100.0 * v / n for k, (v, n) in acc.items() if n}


# --- ranks -----------------------------------------------------------------------------------

STEP_COLUMNS = [Column("Steps", INT), Column("Total ({unit})", TIME), Column("Avg ({unit})", TIME),
                Column("Med ({unit})", TIME1), Column("Min ({unit})", TIME), Column("Max ({unit})", TIME),
                Column("vs Median Process (%)", PCT), Column("Straggler", TEXT)]

STRAGGLER_RATIO = 1.1  # a process whose average step is this much above the median process's


def steps(ctx: Context, name: str) -> list[dict]:
    out = rows(ctx.con, STEPS, name=name)
    out.sort(key=lambda r: ctx.order(r["sid"]))
    avgs = sorted(r["total"] / r["n"] for r in out)
    mid = (avgs[(len(avgs) - 1) // 2] + avgs[len(avgs) // 2]) / 2 if avgs else 0
    for r in out:
        r["avg"] = r["total"] / r["n"]
        r["vs"] = _pct(r["avg"], mid)
        r["straggler"] = len(out) > 1 and r["avg"] > STRAGGLER_RATIO * mid and r["avg"] == avgs[-1]
    return out


def steps_table(ctx: Context, data: list[dict], name: str) -> Table:
    cols = STEP_COLUMNS + [Column("Process", TEXT)]
    table_rows = [[r["n"], r["total"], r["avg"], r["med"], r["smin"], r["smax"], r["vs"],
                   "yes" if r["straggler"] else "", ctx.labels[r["sid"]]] for r in data]
    spread = ""
    if data:
        lo, hi = min(r["avg"] for r in data), max(r["avg"] for r in data)
        spread = f"; spread of the average step: {100.0 * (hi - lo) / lo:.1f} %" if lo else ""
    return Table("steps", f"Step time per process (scope {name})", cols, table_rows,
                 f"instances of the scope {name!r} per process{spread}; straggler: the slowest process, more than "
                 f"{100 * (STRAGGLER_RATIO - 1):.0f} % above the median process")


# --- histograms and timelines (for plots) ----------------------------------------------------

def histogram(ctx: Context, values_sql: str) -> list[dict]:
    """Counts per bin of a log scale: bin b covers [10^(b/10), 10^((b+1)/10)) ns."""
    return rows(ctx.con, HISTOGRAM.replace("{values}", values_sql))


KERNEL_DURATIONS = "SELECT sid, dur AS x FROM ops WHERE kind = 'kernel'"
# Operations the GPU clock puts before their own launch call (the host and
# GPU timestamps disagree by a few microseconds) are counted (EARLY_STARTS),
# not drawn as delays.
LAUNCH_DELAYS = ("SELECT sid, start_ns - api_start_ns AS x FROM ops WHERE kind = 'kernel' AND api_start_ns IS NOT NULL "
                 "AND start_ns >= api_start_ns")

EARLY_STARTS = """
SELECT sid, count(*) FILTER (WHERE start_ns < api_start_ns) AS early, count(api_start_ns) AS timed,
  max(api_start_ns - start_ns) FILTER (WHERE start_ns < api_start_ns) AS lead
FROM ops GROUP BY sid"""


def early_starts(ctx: Context) -> dict:
    """sid -> (operations that start before their launch call, operations
    with a launch call, the most they start early by)."""
    return {r["sid"]: (r["early"], r["timed"], r["lead"]) for r in rows(ctx.con, EARLY_STARTS) if r["early"]}


def timeline(ctx: Context, bins: int = 200) -> list[dict]:
    return rows(ctx.con, TIMELINE.replace("$bins", str(int(bins))))


def monitor_timeline(ctx: Context, bins: int = 200) -> dict:
    """(sid, device, bin) -> the monitor's pauses in the bin (the bins of timeline)."""
    return {(r["sid"], r["device"], r["b"]): r["monitor"]
            for r in rows(ctx.con, MONITOR_TIMELINE.replace("$bins", str(int(bins))))}


# --- stalls ------------------------------------------------------------------------------------

STALLS = """
SELECT sid, reason_index, reason, sum(samples) AS samples,
  arg_max(function, samples) AS function
FROM (SELECT sid, reason_index, reason, function, sum(samples) AS samples FROM stall_samples GROUP BY ALL)
GROUP BY sid, reason_index, reason"""

def stalls(ctx: Context) -> list[dict]:
    """Issued-stall rows first, then the "not issued" ones (a second view of the
    same samples); within each, by samples, ties in the order of the reason index."""
    out = rows(ctx.con, STALLS)
    for r in out:
        r["not_issued"] = r["reason"].endswith(NOT_ISSUED)
        r["short"] = short_stall(r["reason"])
        r["selected"] = r["short"] == "selected"
    out.sort(key=lambda r: (ctx.order(r["sid"]), r["not_issued"], r["selected"], -r["samples"], r["reason_index"]))
    return out


STALL_COLUMNS = [Column("Samples", INT), Column("Samples (%)", PCT), Column("Stall Reason", TEXT),
                 Column("Top Function", TEXT), Column("Raw Name", TEXT)]


def stall_table(ctx: Context, data: list[dict], top: int, not_issued: bool) -> Table:
    mine = [r for r in data if r["not_issued"] == not_issued]
    totals: dict[str, int] = {}
    for r in mine:
        if not r["selected"]:
            totals[r["sid"]] = totals.get(r["sid"], 0) + r["samples"]
    kept: dict[str, int] = {}
    table_rows = []
    selected = 0
    for r in mine:
        if r["selected"]:
            selected += r["samples"]
            continue
        kept[r["sid"]] = kept.get(r["sid"], 0) + 1
        if kept[r["sid"]] <= top:
            table_rows.append(ctx.row(r["sid"], [r["samples"], _pct(r["samples"], totals[r["sid"]]), r["short"],
                                                 r["function"], r["reason"]]))
    if not_issued:
        return Table("not_issued", f"Stall reasons while not issued (top {top})", ctx.columns(STALL_COLUMNS),
                     table_rows, "a second view of the same samples: warps stalled and not issued; not added to "
                                 "the stall reasons above")
    note = f"{sum(totals.values())} stalled PC samples; ties in the order the hardware numbers the reasons"
    if selected:
        note += f"; {selected} samples of warps selected to issue are not stalls and not counted"
    return Table("stalls", f"Stall reasons (top {top})", ctx.columns(STALL_COLUMNS), table_rows, note)


# --- telemetry ----------------------------------------------------------------------------------

TELEMETRY_COLUMNS = [Column("Readings", INT), Column("Avg Util (%)", PCT), Column("Peak Util (%)", PCT),
                     Column("Avg Power (W)", NUM), Column("Peak Power (W)", NUM), Column("Peak Mem Used (MiB)", INT),
                     Column("Peak Temp (C)", INT), Column("Throttled ({unit})", TIME), Column("Device", TEXT)]


def telemetry(ctx: Context) -> list[dict]:
    out = rows(ctx.con, TELEMETRY)
    out.sort(key=lambda r: (ctx.order(r["sid"]), r["id"]))
    return out


def telemetry_table(ctx: Context, data: list[dict], origin: dict) -> Table:
    table_rows = []
    lone = []
    for r in data:
        util = r["util_tw"] if r["util_tw"] is not None else r["util_avg"]
        power = r["power_tw"] if r["power_tw"] is not None else r["power_peak"]
        label = f"{r['id']}" + (f" ({r['name']})" if r["name"] else "")
        if r["readings"] == 1:  # one reading is no average over the session
            util = power = None
            at = (r["first_ts"] - origin.get(r["sid"], 0)) / 1e6
            lone.append(f"device {label}" + (f" of {ctx.labels[r['sid']]}" if ctx.several else "")
                        + f": 1 reading, at {at:.1f} ms")
        table_rows.append(ctx.row(r["sid"], [r["readings"], util, r["util_peak"], None if power is None else power / 1000,
                                             r["power_peak"] / 1000, r["used_peak"], r["temp_peak"],
                                             r["throttled_ns"], label]))
    return Table("devices", "Devices (live telemetry)", ctx.columns(TELEMETRY_COLUMNS), table_rows,
                 "each reading once, however many records carry it; averages weighted by the time to the next "
                 "reading; throttled = time from a reading with power or thermal throttling to the next"
                 + "".join(f"; {x}" for x in lone))
