"""The tables every analysis reads: one row per GPU operation, per scope
instance and per device reading, kept inside DuckDB.

They are built once per report from the channel files (each file read once
more after the first pass of load) and live in the store's connection:

  ops(sid, pid, kind, name, device, stream, start_ns, end_ns, dur, api_start_ns, api_exit_ns,
      bytes, copy_kind, src_kind, dst_kind, api, scope_path, call_site, corr_id,
      has_details, grid, block, blocks, occupancy, limiting, max_active_blocks)
      kind is 'kernel', 'memcpy' or 'memset'; scope_path the enclosing scopes joined by "|"
      ("(outside scopes)", "(scope not recorded)"); api the launching call's name
      (cudaMemcpyAsync, the kernel's name for launches); call_site the innermost frame
      of the launching call stack.  On DuckDB a view over the table the device
      files were read into (engine.Store.keeps_read_tables).
  scopes(sid, pid, path, name, tag, depth, t0, t1, cpu0, cpu1, ram0, ram1)
      one row per scope instance: a scope_end closes the oldest open scope_begin of the
      same process, path, name and tag; an instance never closed ends at the session's end.
  stall_samples(sid, reason_index, reason, function, samples)
      PC samples per stall reason and function.
  readings(sid, ts, id, name, util, util_mem, used, total, temp, power_mw, throttled, next_ts)
      each device reading once (see READINGS).
  segments(sid, device, t, t2, k, m)
      from each start or end of a GPU operation to the next, per process and device:
      k kernels and m copies or memsets running.
  islands(sid, b0, b1)
      the busy intervals of each process (all its devices).
  scope_busy(sid, path, busy)
      per scope path, the time the process's GPUs were busy during its instances.
  sms(sid, device, sms)
      the multiprocessor count of each device (from the init record).
  session_index(sid, sx)
      a number for each session, for the statements that sort by session.

Nothing here is specific to DuckDB beyond its SQL dialect, so the same
statements run on any engine that reads the JSON lines as a table; only on
DuckDB are the statements that sort every operation by time run a time
slice at a time (Spark spills its own sorts).
"""

from __future__ import annotations

from typing import Sequence

import duckdb

from . import factsql as _sql
from . import hostfacts as _hostfacts
from . import schema as _schema
from . import slices as _slices
from .factsql import OUTSIDE, UNKNOWN_SCOPE

NO_STACK = "(no call stack)"

OPS_COLS = ["type", "pid", "session_id", "name", "device_id", "stream_id", "stack_trace", "user_scope",
            "scope_depth", "start_ns", "end_ns", "api_start_ns", "api_exit_ns", "grid", "block", "has_details",
            "occupancy", "limiting_resource", "max_active_blocks", "corr_id", "bytes", "copy_kind", "src_kind",
            "dst_kind"]

SCOPE_COLS = ["type", "pid", "session_id", "name", "tag", "ts_ns", "user_scope", "scope_depth", "host"]

READING_COLS = ["type", "session_id", "ts_ns", "devices"]
CHANNELS = ("device", "scope", "system")

SAMPLE_COLS = ["type", "session_id", "sample_count", "stall_reason", "reason_name", "function_name", "source_file",
               "source_line"]


def _dims_product(col: str) -> str:
    """The number of blocks of a "(x,y,z)" text (NULL when malformed)."""
    parts = f"string_split(trim({col}, '()'), ',')"
    # In doubles, so that a damaged shape gives no number rather than an overflow.
    return (f"CASE WHEN len({parts}) = 3 THEN TRY_CAST(TRY_CAST({parts}[1] AS DOUBLE) * TRY_CAST({parts}[2] AS DOUBLE) "
            f"* TRY_CAST({parts}[3] AS DOUBLE) AS BIGINT) END")


def ops_sql(scan: str, sessions: Sequence[str], view: bool = False) -> str:
    valid = _schema.valid_sql(OPS_COLS)
    parts = "string_split(user_scope, '|')"
    return f"""
CREATE OR REPLACE {'VIEW' if view else 'TABLE'} ops AS
SELECT session_id AS sid, pid,
  CASE type WHEN 'kernel_event' THEN 'kernel' WHEN 'memcpy_event' THEN 'memcpy' ELSE 'memset' END AS kind,
  CASE WHEN type = 'kernel_event' THEN name WHEN type = 'memset_event' THEN 'Memset'
       ELSE 'Memcpy ' || coalesce(copy_kind, 'Unknown') END AS name,
  TRY_CAST(device_id AS BIGINT) AS device, TRY_CAST(stream_id AS BIGINT) AS stream,
  start_ns, end_ns, end_ns - start_ns AS dur,
  nullif(api_start_ns, 0) AS api_start_ns, nullif(api_exit_ns, 0) AS api_exit_ns,
  coalesce(bytes, 0) AS bytes,
  CASE WHEN type = 'memcpy_event' THEN coalesce(copy_kind, 'Unknown') WHEN type = 'memset_event' THEN 'Memset' END
    AS copy_kind,
  coalesce(src_kind, '') AS src_kind, coalesce(dst_kind, '') AS dst_kind,
  CASE WHEN coalesce(user_scope, '') = '' THEN ''
       ELSE array_to_string({parts}[greatest(coalesce(scope_depth, 0), 0) + 1:], '|') END AS api,
  {_sql.scope_path()} AS scope_path,
  coalesce(nullif(split_part(coalesce(stack_trace, ''), '|', -1), ''), '{NO_STACK}') AS call_site,
  coalesce(corr_id, 0) AS corr_id,
  coalesce(has_details, false) AS has_details, coalesce(grid, '') AS grid, coalesce(block, '') AS block,
  {_dims_product('grid')} AS blocks,
  coalesce(occupancy, 0) AS occupancy, coalesce(limiting_resource, '') AS limiting,
  coalesce(max_active_blocks, 0) AS max_active_blocks
FROM {scan}
WHERE {valid} AND type IN ('kernel_event', 'memcpy_event', 'memset_event') AND session_id IN ({_sql.sessions_in(sessions)})"""


def scope_marks_sql(scan: str, sessions: Sequence[str]) -> str:
    """The scope records of the sessions, as the pairing below reads them."""
    return f"""
CREATE OR REPLACE TABLE scope_marks AS
SELECT session_id AS sid, pid, type = 'scope_begin' AS is_begin, name, coalesce(tag, '') AS tag, ts_ns AS ts,
  coalesce(nullif(user_scope, ''), name) AS path, coalesce(scope_depth, 0) AS depth,
  host.cpu_pct AS cpu, host.ram_used_mib::BIGINT AS ram
FROM {scan}
WHERE type IN ('scope_begin', 'scope_end') AND session_id IN ({_sql.sessions_in(sessions)}) AND name IS NOT NULL
  AND ts_ns IS NOT NULL AND pid IS NOT NULL"""


# A scope_end closes the oldest open scope_begin of the same process, path,
# name and tag: the k-th begin of such a key pairs with its k-th end.  The
# numbering sorts the marks a time slice at a time (as the segments are),
# each slice's numbers following the count of the key's marks before it.
SCOPE_KEY = "sid, pid, path, name, tag"

NUMBERED_SLICE = f"""
WITH before AS (
  SELECT {SCOPE_KEY}, is_begin, count(*) AS n0 FROM scope_marks WHERE ts < {{lo}} GROUP BY {SCOPE_KEY}, is_begin),
n AS (
  SELECT *, row_number() OVER (PARTITION BY {SCOPE_KEY}, is_begin ORDER BY ts) AS k
  FROM scope_marks WHERE ts >= {{lo}} AND ts < {{hi}})
SELECT n.* EXCLUDE (k), n.k + coalesce(before.n0, 0) AS k
FROM n LEFT JOIN before USING ({SCOPE_KEY}, is_begin)"""


# The scope instances whose begin is in a time slice, each with its end (the
# slice's begins are the small side of the join: the memory it takes is
# bounded by the slice).  An instance never closed ends at its session's end.
PAIRS_SLICE = """
WITH b AS (SELECT * FROM scope_marks_numbered WHERE is_begin AND ts >= {lo} AND ts < {hi}),
e AS (SELECT * FROM scope_marks_numbered WHERE NOT is_begin)
SELECT b.sid, b.pid, b.path, b.name, b.tag, b.depth, b.ts AS t0,
  greatest(coalesce(e.ts, session_ends.t, b.ts), b.ts) AS t1, b.cpu AS cpu0, e.cpu AS cpu1, b.ram AS ram0,
  e.ram AS ram1
FROM b LEFT JOIN e ON b.sid = e.sid AND b.pid = e.pid AND b.path = e.path AND b.name = e.name
  AND b.tag = e.tag AND b.k = e.k
  LEFT JOIN session_ends ON session_ends.sid = b.sid"""


def build_scopes(con, ends: dict) -> None:
    """Creates scopes from scope_marks; `ends` maps each session to its end time."""
    _sliced(con, "scope_marks_numbered", NUMBERED_SLICE, "scope_marks", "ts")
    _drop(con, "scope_marks")
    con.execute("CREATE OR REPLACE TABLE session_ends (sid VARCHAR, t BIGINT)")
    known = [(s, int(t)) for s, t in ends.items() if t is not None]
    if known:
        con.executemany("INSERT INTO session_ends VALUES (?, ?)", known)
    _view(con, "scope_begins", "SELECT ts FROM scope_marks_numbered WHERE is_begin")
    _sliced(con, "scopes", PAIRS_SLICE, "scope_begins", "ts")
    _drop(con, "scope_begins", view=True)
    _drop(con, "scope_marks_numbered")
    _drop(con, "session_ends")


def samples_sql(scan: str, sessions: Sequence[str]) -> str:
    """PC samples per stall reason and function (the reason's index kept for ordering)."""
    return f"""
CREATE OR REPLACE TABLE stall_samples AS
SELECT session_id AS sid, coalesce(stall_reason, 0) AS reason_index,
  coalesce(nullif(reason_name, ''), 'Stall_' || coalesce(stall_reason, 0)) AS reason,
  coalesce(function_name, '') AS function, sum(sample_count) AS samples
FROM {scan}
WHERE type = 'profile_sample' AND coalesce(sample_count, 0) > 0 AND session_id IN ({_sql.sessions_in(sessions)})
GROUP BY ALL"""


# Each device reading once: the same values carried by several records are
# one reading, at the time of the first.
READINGS = """
WITH s AS (
  SELECT DISTINCT session_id AS sid, ts_ns AS ts, d.id AS id, coalesce(d.name, '') AS name,
    coalesce(d.util_gpu, 0) AS util, coalesce(d.util_mem, 0) AS util_mem, coalesce(d.used_mib, 0) AS used,
    coalesce(d.total_mib, 0) AS total, coalesce(d.temp_c, 0) AS temp, coalesce(d.power_mw, 0) AS power_mw,
    (coalesce(d.throttle_pwr, 0) <> 0 OR coalesce(d.throttle_therm, 0) <> 0) AS throttled
  FROM (SELECT session_id, ts_ns, unnest(devices) AS d FROM {scan}
        WHERE type IN ('init', 'scope_begin', 'scope_end', 'system_start', 'system_stop', 'system_sample')
          AND session_id IN ({sessions}) AND ts_ns IS NOT NULL AND len(devices) > 0)
  WHERE d.id IS NOT NULL),
c AS (
  SELECT *, lag(util) OVER w IS DISTINCT FROM util OR lag(util_mem) OVER w IS DISTINCT FROM util_mem
    OR lag(used) OVER w IS DISTINCT FROM used OR lag(temp) OVER w IS DISTINCT FROM temp
    OR lag(power_mw) OVER w IS DISTINCT FROM power_mw OR lag(throttled) OVER w IS DISTINCT FROM throttled AS fresh
  FROM s WINDOW w AS (PARTITION BY sid, id ORDER BY ts))
SELECT sid, ts, id, name, util, util_mem, used, total, temp, power_mw, throttled,
  lead(ts) OVER (PARTITION BY sid, id ORDER BY ts) AS next_ts
FROM c WHERE fresh"""

def readings_sql(scan: str, sessions: Sequence[str]) -> str:
    return READINGS.replace("{scan}", scan).replace("{sessions}", _sql.sessions_in(sessions))


# Busy segments per process and device: between two consecutive start/end
# times, how many kernels (k) and copies or memsets (m) run.  One sort of the
# starts and ends: the running counts at the last event of each time are the
# counts until the next time (no grouping of equal times first).  The sorts
# partition by the session's number (session_index), not by its id: the id's
# 36 characters in every row's sort key make a sort about twice as slow.
#
# The sort is made a time slice at a time (see slices.py), so that it holds
# at most SLICE_EVENTS starts and ends whatever the length of the log: a
# slice's running counts start from the counts of everything before it, and
# its last segment ends at the next event after it.
OP_EVENTS = """
WITH o AS (SELECT x.sx, ops.device, ops.kind, ops.start_ns, ops.end_ns
           FROM ops JOIN session_index x ON x.sid = ops.sid)
SELECT sx, device, start_ns AS t, (kind = 'kernel')::INT AS dk, (kind <> 'kernel')::INT AS dm FROM o
UNION ALL
SELECT sx, device, end_ns, -(kind = 'kernel')::INT, -(kind <> 'kernel')::INT FROM o"""

SEGMENTS_SLICE = """
WITH run AS (
  SELECT sx, device, t, lead(t) OVER w AS t2,
    sum(dk) OVER (w ROWS UNBOUNDED PRECEDING) AS k, sum(dm) OVER (w ROWS UNBOUNDED PRECEDING) AS m
  FROM op_events WHERE t >= {lo} AND t < {hi} WINDOW w AS (PARTITION BY sx, device ORDER BY t)),
before AS (SELECT sx, device, sum(dk) AS k0, sum(dm) AS m0 FROM op_events WHERE t < {lo} GROUP BY sx, device),
after AS (SELECT sx, device, min(t) AS t_next FROM op_events WHERE t >= {hi} GROUP BY sx, device),
joined AS (
  SELECT run.sx, run.device, run.t, coalesce(run.t2, after.t_next) AS t2,
    run.k + coalesce(before.k0, 0) AS k, run.m + coalesce(before.m0, 0) AS m
  FROM run LEFT JOIN before ON before.sx = run.sx AND before.device = run.device
    LEFT JOIN after ON after.sx = run.sx AND after.device = run.device)
SELECT x.sid, joined.device, joined.t, joined.t2, joined.k, joined.m
FROM joined JOIN session_index x ON x.sx = joined.sx
WHERE joined.t2 IS NULL OR joined.t2 > joined.t"""

# The union of the GPU operations of each process across its devices.  An
# operation that starts after every earlier one has ended starts an island;
# the island ends where the next one starts, at the latest end before it (or
# at the process's last end).  In time slices of the starts, as the segments
# are: the latest end before a slice's first start comes from the operations
# before the slice, and a slice's last island ends at the latest end before
# the first island start after the slice (found in a second pass over the
# island starts, in slices again: the latest end before a start grows with
# the start, so the first start's is the least).
OP_STARTS = "SELECT x.sx, ops.start_ns AS s, ops.end_ns AS e FROM ops JOIN session_index x ON x.sid = ops.sid"

ISLAND_STARTS_SLICE = """
WITH o AS (
  SELECT sx, s, max(e) OVER (PARTITION BY sx ORDER BY s, e ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS pe
  FROM op_starts WHERE s >= {lo} AND s < {hi}),
before AS (SELECT sx, max(e) AS e0 FROM op_starts WHERE s < {lo} GROUP BY sx),
p AS (SELECT o.sx, o.s, greatest(o.pe, before.e0) AS prev_e FROM o LEFT JOIN before ON before.sx = o.sx)
SELECT sx, s, prev_e FROM p WHERE prev_e IS NULL OR s > prev_e"""

LAST_END = "CREATE OR REPLACE TABLE last_end AS SELECT sid, max(end_ns) AS e FROM ops GROUP BY sid"

ISLANDS_SLICE = """
WITH i AS (
  SELECT sx, s, lead(prev_e) OVER (PARTITION BY sx ORDER BY s) AS b1
  FROM island_starts WHERE s >= {lo} AND s < {hi}),
after AS (SELECT sx, min(prev_e) AS b1 FROM island_starts WHERE s >= {hi} GROUP BY sx)
SELECT x.sid, i.s AS b0, coalesce(i.b1, after.b1, last_end.e) AS b1
FROM i JOIN session_index x ON x.sx = i.sx LEFT JOIN after ON after.sx = i.sx
  LEFT JOIN last_end ON last_end.sid = x.sid"""

# The time the process's GPUs were busy inside each of some intervals (sid,
# keys..., t0, t1), summed per key: the scope summary's busy time per scope
# path and the step breakdown's per step; over other islands, the monitor's
# pauses or the program's waits inside each step or idle gap (idle.py).
# B(t), the island time of the process up to t, is the length of the islands
# starting at or before t less the part of the last of them after t (one sort
# of island starts and interval ends, no join); an interval held B(t1) - B(t0).
# In time slices: a slice's B starts from the islands before it.
BUSY_POINTS = """
SELECT sid, {nulls}, b0 AS t, 0 AS q, 0 AS sign, b1 - b0 AS len, b1 FROM {islands}
UNION ALL SELECT sid, {keys}, t1, 1, 1, 0, NULL FROM {intervals}
UNION ALL SELECT sid, {keys}, t0, 1, -1, 0, NULL FROM {intervals}"""

BUSY_SLICE = """
WITH before AS (SELECT sid, sum(b1 - b0) AS len0, max(b1) AS b1_0 FROM {islands} WHERE b0 < {lo} GROUP BY sid),
pts AS (
  SELECT sid, {keys}, t, sign, sum(len) OVER w AS len_run, max(b1) OVER w AS b1_run
  FROM busy_points WHERE t >= {lo} AND t < {hi}
  WINDOW w AS (PARTITION BY sid ORDER BY t, q ROWS UNBOUNDED PRECEDING))
SELECT pts.sid, {pts_keys},
  sum(pts.sign * coalesce(pts.len_run + coalesce(before.len0, 0)
                          - greatest(greatest(pts.b1_run, before.b1_0) - pts.t, 0), 0)) AS busy
FROM pts LEFT JOIN before ON before.sid = pts.sid
WHERE pts.sign <> 0 GROUP BY pts.sid, {pts_keys}"""


def busy_inside(con, intervals: str, keys: dict, table: str, islands: str = "islands") -> None:
    """Creates `table` (sid, keys..., busy): the GPU busy time of the process
    inside the intervals (sid, keys..., t0, t1) of the table `intervals`,
    summed per key (`keys`: column -> type); or the time of other islands
    (sid, b0, b1) inside them, such as the monitor's pauses (hostfacts.py)."""
    inner = [f"ikey{i}" for i in range(len(keys))]
    points = BUSY_POINTS.format(
        nulls=", ".join(f"NULL::{t} AS {k}" for k, t in zip(inner, keys.values())), keys=", ".join(keys),
        intervals=intervals, islands=islands)
    _view(con, "busy_points", points)
    part = (BUSY_SLICE.replace("{islands}", islands).replace("{pts_keys}", ", ".join(f"pts.{k}" for k in inner))
            .replace("{keys}", ", ".join(inner)))
    _sliced(con, "busy_parts", part, "busy_points", "t")
    _drop(con, "busy_points", view=True)
    names = ", ".join(f"{k} AS {name}" for k, name in zip(inner, keys))
    con.execute(f"CREATE OR REPLACE TABLE {table} AS SELECT sid, {names}, sum(busy) AS busy FROM busy_parts "
                f"GROUP BY sid, {', '.join(inner)}")
    _drop(con, "busy_parts")


# Starts and ends (or island starts) one statement above sorts at most.
SLICE_EVENTS = 400_000
# Bounds below and above every time a record may hold (schema.TIME).
_BEFORE_ALL, _AFTER_ALL = _schema.TIME[0] - 1, _schema.TIME[1] + 1


def _embedded(con) -> bool:
    """DuckDB, whose window sorts must be bounded by slicing; an engine that
    spills its own sorts (Spark) runs each statement once, over all times."""
    return isinstance(con, duckdb.DuckDBPyConnection)


def _view(con, name: str, select: str) -> None:
    con.execute(f"CREATE OR REPLACE {'TEMP VIEW' if _embedded(con) else 'TABLE'} {name} AS {select}")


def _drop(con, name: str, view: bool = False) -> None:
    con.execute(f"DROP {'VIEW' if view and _embedded(con) else 'TABLE'} {name}")


def _sliced(con, table: str, select: str, source: str, t: str) -> None:
    """Creates `table` from `select` (with {lo} and {hi}), run once per time
    slice of the rows of `source` by its time column `t`."""
    spans = [(_BEFORE_ALL, _AFTER_ALL)]
    if _embedded(con):
        fetch = lambda build: con.execute(build(source)).fetchall()  # noqa: E731
        spans = list(_slices.bounds(fetch, lambda scan: f"FROM {scan} WHERE TRUE", t, SLICE_EVENTS)) or spans
    for i, (lo, hi) in enumerate(spans):
        head = f"CREATE OR REPLACE TABLE {table} AS" if i == 0 else f"INSERT INTO {table}"
        con.execute(f"{head} {select.format(lo=lo, hi=hi)}")


def build_segments(con) -> None:
    """Creates segments, islands and scope_busy from ops, scopes and session_index."""
    _view(con, "op_events", OP_EVENTS)
    _sliced(con, "segments", SEGMENTS_SLICE, "op_events", "t")
    _drop(con, "op_events", view=True)
    _view(con, "op_starts", OP_STARTS)
    _sliced(con, "island_starts", ISLAND_STARTS_SLICE, "op_starts", "s")
    _drop(con, "op_starts", view=True)
    con.execute(LAST_END)
    _sliced(con, "islands", ISLANDS_SLICE, "island_starts", "s")
    _drop(con, "island_starts")
    _drop(con, "last_end")
    busy_inside(con, "scopes", {"path": "VARCHAR"}, "scope_busy")


def build(logs, sessions: Sequence[str]) -> None:
    """Creates the tables ops, segments, islands, scopes, stall_samples,
    readings, sms and session_index for the given sessions, and the host's
    tables of hostfacts.py."""
    store = logs.store
    # Where the files were read into tables that stay, ops is a view over
    # them: each analysis computes only the columns it reads, and 300k
    # operations are not copied into a second table (which spilled past the
    # memory cap).
    as_view = getattr(store, "keeps_read_tables", lambda: False)()
    _sql.create(store, lambda scan: ops_sql(scan, sessions, as_view), ["device"], OPS_COLS)
    ends = {s: logs.sessions[s].end_ts for s in sessions}
    _sql.create(store, lambda scan: scope_marks_sql(scan, sessions), ["scope"], SCOPE_COLS)
    build_scopes(store.con, ends)
    _sql.create(store, lambda scan: samples_sql(scan, sessions), ["scope"], SAMPLE_COLS)
    if any(logs.sessions[s].device_samples for s in sessions):
        _sql.create(store, lambda scan: "CREATE OR REPLACE TABLE readings AS " + readings_sql(scan, sessions),
                CHANNELS, READING_COLS)
    else:
        store.con.execute("CREATE OR REPLACE TABLE readings (sid VARCHAR, ts BIGINT, id BIGINT, name VARCHAR, "
                          "util UBIGINT, util_mem UBIGINT, used UBIGINT, total UBIGINT, temp UBIGINT, "
                          "power_mw UBIGINT, throttled BOOLEAN, next_ts BIGINT)")
    _hostfacts.read(store, sessions)
    # Everything from the files is in the tables above: what follows reads only them.
    if not as_view:
        store.release()
    store.con.execute("CREATE OR REPLACE TABLE session_index (sid VARCHAR, sx BIGINT)")
    if sessions:
        store.con.executemany("INSERT INTO session_index VALUES (?, ?)", list(zip(sessions, range(len(sessions)))))
    build_segments(store.con)
    _hostfacts.derive(store)
    store.con.execute("CREATE OR REPLACE TABLE sms (sid VARCHAR, device BIGINT, sms BIGINT)")
    rows = [(s, d.id, d.multi_processor_count) for s in sessions for d in logs.sessions[s].devices.values()]
    if rows:
        store.con.executemany("INSERT INTO sms VALUES (?, ?, ?)", rows)
    # Two rows per operation in segments, one in islands: compressed, they
    # leave the analyses' sorts the memory.
    getattr(store, "compress", lambda: None)()

