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
  sms(sid, device, sms)
      the multiprocessor count of each device (from the init record).
  session_index(sid, sx)
      a number for each session, for the statements that sort by session.

Nothing here is specific to DuckDB beyond its SQL dialect, so the same
statements run on any engine that reads the JSON lines as a table.
"""

from __future__ import annotations

from typing import Sequence

from . import engine as _engine

OUTSIDE = "(outside scopes)"
UNKNOWN_SCOPE = "(scope not recorded)"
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


def _in(sessions: Sequence[str]) -> str:
    return ", ".join(_engine.sql_text(s) for s in sessions) or "NULL"


def _dims_product(col: str) -> str:
    """The number of blocks of a "(x,y,z)" text (NULL when malformed)."""
    parts = f"string_split(trim({col}, '()'), ',')"
    # In doubles, so that a damaged shape gives no number rather than an overflow.
    return (f"CASE WHEN len({parts}) = 3 THEN TRY_CAST(TRY_CAST({parts}[1] AS DOUBLE) * TRY_CAST({parts}[2] AS DOUBLE) "
            f"* TRY_CAST({parts}[3] AS DOUBLE) AS BIGINT) END")


def ops_sql(scan: str, sessions: Sequence[str], view: bool = False) -> str:
    valid = _engine.valid_sql(OPS_COLS)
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
  CASE WHEN coalesce(user_scope, '') = '' THEN '{UNKNOWN_SCOPE}'
       WHEN coalesce(scope_depth, 0) <= 0 THEN '{OUTSIDE}'
       ELSE array_to_string({parts}[1:scope_depth], '|') END AS scope_path,
  coalesce(nullif(split_part(coalesce(stack_trace, ''), '|', -1), ''), '{NO_STACK}') AS call_site,
  coalesce(corr_id, 0) AS corr_id,
  coalesce(has_details, false) AS has_details, coalesce(grid, '') AS grid, coalesce(block, '') AS block,
  {_dims_product('grid')} AS blocks,
  coalesce(occupancy, 0) AS occupancy, coalesce(limiting_resource, '') AS limiting,
  coalesce(max_active_blocks, 0) AS max_active_blocks
FROM {scan}
WHERE {valid} AND type IN ('kernel_event', 'memcpy_event', 'memset_event') AND session_id IN ({_in(sessions)})"""


def scopes_sql(scan: str, sessions: Sequence[str], ends: dict) -> str:
    """`ends` maps each session to its end time, where instances never closed end."""
    end_case = " ".join(f"WHEN {_engine.sql_text(s)} THEN {int(t)}" for s, t in ends.items() if t is not None)
    end_of = f"CASE b.sid {end_case} END" if end_case else "NULL"
    return f"""
CREATE OR REPLACE TABLE scopes AS
WITH marks AS (
  SELECT session_id AS sid, pid, type, name, coalesce(tag, '') AS tag, ts_ns AS ts,
    coalesce(nullif(user_scope, ''), name) AS path, coalesce(scope_depth, 0) AS depth,
    host.cpu_pct AS cpu, host.ram_used_mib::BIGINT AS ram
  FROM {scan}
  WHERE type IN ('scope_begin', 'scope_end') AND session_id IN ({_in(sessions)}) AND name IS NOT NULL
    AND ts_ns IS NOT NULL AND pid IS NOT NULL),
b AS (SELECT *, row_number() OVER (PARTITION BY sid, pid, path, name, tag ORDER BY ts) AS k
      FROM marks WHERE type = 'scope_begin'),
e AS (SELECT *, row_number() OVER (PARTITION BY sid, pid, path, name, tag ORDER BY ts) AS k
      FROM marks WHERE type = 'scope_end')
SELECT b.sid, b.pid, b.path, b.name, b.tag, b.depth, b.ts AS t0,
  greatest(coalesce(e.ts, {end_of}, b.ts), b.ts) AS t1, b.cpu AS cpu0, e.cpu AS cpu1, b.ram AS ram0, e.ram AS ram1
FROM b LEFT JOIN e ON b.sid = e.sid AND b.pid = e.pid AND b.path = e.path AND b.name = e.name
  AND b.tag = e.tag AND b.k = e.k"""


def samples_sql(scan: str, sessions: Sequence[str]) -> str:
    """PC samples per stall reason and function (the reason's index kept for ordering)."""
    return f"""
CREATE OR REPLACE TABLE stall_samples AS
SELECT session_id AS sid, coalesce(stall_reason, 0) AS reason_index,
  coalesce(nullif(reason_name, ''), 'Stall_' || coalesce(stall_reason, 0)) AS reason,
  coalesce(function_name, '') AS function, sum(sample_count) AS samples
FROM {scan}
WHERE type = 'profile_sample' AND coalesce(sample_count, 0) > 0 AND session_id IN ({_in(sessions)})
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
    return READINGS.replace("{scan}", scan).replace("{sessions}", _in(sessions))


# Busy segments per process and device: between two consecutive start/end
# times, how many kernels (k) and copies or memsets (m) run.  One sort of the
# starts and ends: the running counts at the last event of each time are the
# counts until the next time (no grouping of equal times first).  The sorts
# partition by the session's number (session_index), not by its id: the id's
# 36 characters in every row's sort key make a sort about twice as slow.
SEGMENTS = """
CREATE OR REPLACE TABLE segments AS
WITH o AS (SELECT ops.sid, x.sx, ops.device, ops.kind, ops.start_ns, ops.end_ns
           FROM ops JOIN session_index x ON x.sid = ops.sid),
ev AS (
  SELECT sid, sx, device, start_ns AS t, (kind = 'kernel')::INT AS dk, (kind <> 'kernel')::INT AS dm FROM o
  UNION ALL
  SELECT sid, sx, device, end_ns, -(kind = 'kernel')::INT, -(kind <> 'kernel')::INT FROM o),
run AS (
  SELECT sid, device, t, lead(t) OVER w AS t2,
    sum(dk) OVER (w ROWS UNBOUNDED PRECEDING) AS k, sum(dm) OVER (w ROWS UNBOUNDED PRECEDING) AS m
  FROM ev WINDOW w AS (PARTITION BY sx, device ORDER BY t))
SELECT sid, device, t, t2, k, m FROM run WHERE t2 IS NULL OR t2 > t"""

# The union of the GPU operations of each process across its devices.  An
# operation that starts after every earlier one has ended starts an island;
# the island ends where the next one starts, at the latest end before it (or
# at the process's last end).  Only the starts are sorted a second time.
ISLANDS = """
CREATE OR REPLACE TABLE islands AS
WITH o AS (
  SELECT ops.sid, x.sx, ops.start_ns AS s,
    max(ops.end_ns) OVER (PARTITION BY x.sx ORDER BY ops.start_ns, ops.end_ns
                          ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_e
  FROM ops JOIN session_index x ON x.sid = ops.sid),
starts AS (SELECT sid, sx, s, prev_e FROM o WHERE prev_e IS NULL OR s > prev_e),
last AS (SELECT sid, max(end_ns) AS e FROM ops GROUP BY sid)
SELECT starts.sid, starts.s AS b0,
  coalesce(lead(starts.prev_e) OVER (PARTITION BY starts.sx ORDER BY starts.s), last.e) AS b1
FROM starts JOIN last ON last.sid = starts.sid"""


def _create(store, build_sql, channels, cols) -> None:
    """Runs a CREATE statement over the files of the channels, or over no rows
    when there are none, so that the table exists either way."""
    entries = store.channel_entries(channels)
    if entries:
        store.run(build_sql, entries, cols)
    else:
        store.con.execute(build_sql(store.empty_scan(cols)))


def build(logs, sessions: Sequence[str]) -> None:
    """Creates the tables ops, segments, islands, scopes, stall_samples,
    readings, sms and session_index for the given sessions, and the host's
    tables of hostfacts.py."""
    from . import hostfacts as _hostfacts  # it builds on this module's helpers
    store = logs.store
    # Where the files were read into tables that stay, ops is a view over
    # them: each analysis computes only the columns it reads, and 300k
    # operations are not copied into a second table (which spilled past the
    # memory cap).
    as_view = getattr(store, "keeps_read_tables", lambda: False)()
    _create(store, lambda scan: ops_sql(scan, sessions, as_view), ["device"], OPS_COLS)
    ends = {s: logs.sessions[s].end_ts for s in sessions}
    _create(store, lambda scan: scopes_sql(scan, sessions, ends), ["scope"], SCOPE_COLS)
    _create(store, lambda scan: samples_sql(scan, sessions), ["scope"], SAMPLE_COLS)
    if any(logs.sessions[s].device_samples for s in sessions):
        _create(store, lambda scan: "CREATE OR REPLACE TABLE readings AS " + readings_sql(scan, sessions),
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
    store.con.execute(SEGMENTS)
    store.con.execute(ISLANDS)
    _hostfacts.derive(store)
    store.con.execute("CREATE OR REPLACE TABLE sms (sid VARCHAR, device BIGINT, sms BIGINT)")
    rows = [(s, d.id, d.multi_processor_count) for s in sessions for d in logs.sessions[s].devices.values()]
    if rows:
        store.con.executemany("INSERT INTO sms VALUES (?, ?, ?)", rows)
    # Two rows per operation in segments, one in islands: compressed, they
    # leave the analyses' sorts the memory.
    getattr(store, "compress", lambda: None)()

