"""The host's side of the log: its recorded API calls and the monitor's own
pauses, as tables beside those of facts.py.

  api_calls(sid, tid, name, cat, t0, t1, corr_id, scope_path)
      one row per api_event record: cat is 'launch' (launch calls, recorded
      only when asked), 'memory' (cudaMalloc, cudaFree and their async and
      pool forms) or 'sync' (every other recorded call: device, stream and
      event synchronisation, stream waits, synchronous copies and memsets).
  overhead(sid, tid, kind, t0, t1, detail)
      one row per monitor_overhead record: an interval in which the monitor
      held an application thread (engine collect, flush wait, ring back-off).
  wait_islands(sid, b0, b1), monitor_islands(sid, b0, b1)
      the union per process of the program's own waits (sync and memory
      calls, any thread) and of the monitor's pauses.

A log written before these records existed gives empty tables, and every
analysis reading them then finds nothing to attribute.
"""

from __future__ import annotations

from typing import Sequence

from . import factsql as _sql

API_COLS = ["type", "session_id", "name", "tid", "start_ns", "end_ns", "corr_id", "user_scope", "scope_depth"]
OVERHEAD_COLS = ["type", "session_id", "kind", "tid", "start_ns", "end_ns", "detail"]


def _api_sql(scan: str, sessions: Sequence[str]) -> str:
    return f"""
CREATE OR REPLACE TABLE api_calls AS
SELECT session_id AS sid, coalesce(tid, 0) AS tid, name,
  CASE WHEN name LIKE '%Launch%' THEN 'launch'
       WHEN name LIKE '%alloc%' OR name LIKE '%Alloc%' OR name LIKE '%free%' OR name LIKE '%Free%' THEN 'memory'
       ELSE 'sync' END AS cat,
  start_ns AS t0, end_ns AS t1, coalesce(corr_id, 0) AS corr_id,
  {_sql.scope_path()} AS scope_path
FROM {scan}
WHERE type = 'api_event' AND session_id IN ({_sql.sessions_in(sessions)}) AND name IS NOT NULL
  AND start_ns IS NOT NULL AND end_ns >= start_ns"""


def _overhead_sql(scan: str, sessions: Sequence[str]) -> str:
    return f"""
CREATE OR REPLACE TABLE overhead AS
SELECT session_id AS sid, coalesce(tid, 0) AS tid, coalesce(kind, '') AS kind, start_ns AS t0, end_ns AS t1,
  coalesce(detail, '') AS detail
FROM {scan}
WHERE type = 'monitor_overhead' AND session_id IN ({_sql.sessions_in(sessions)}) AND start_ns IS NOT NULL
  AND end_ns >= start_ns"""


def islands_sql(name: str, source: str) -> str:
    """CREATE the union per process of the intervals (sid, t0, t1) of `source`
    (a table or a parenthesised query): an interval that starts after every
    earlier one has ended starts an island, which ends at the latest end
    before the next island starts (as facts.ISLANDS_SLICE does for GPU operations)."""
    return f"""
CREATE OR REPLACE TABLE {name} AS
WITH i AS (SELECT src.sid, x.sx, src.t0, src.t1 FROM {source} src JOIN session_index x ON x.sid = src.sid),
o AS (
  SELECT sid, sx, t0 AS s,
    max(t1) OVER (PARTITION BY sx ORDER BY t0, t1 ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_e
  FROM i),
starts AS (SELECT sid, sx, s, prev_e FROM o WHERE prev_e IS NULL OR s > prev_e),
last AS (SELECT sid, max(t1) AS e FROM i GROUP BY sid)
SELECT starts.sid, starts.s AS b0,
  coalesce(lead(starts.prev_e) OVER (PARTITION BY starts.sx ORDER BY starts.s), last.e) AS b1
FROM starts JOIN last ON last.sid = starts.sid"""


def read(store, sessions: Sequence[str]) -> None:
    """Creates api_calls and overhead (while the files are still at hand)."""
    _sql.create(store, lambda scan: _api_sql(scan, sessions), ["device"], API_COLS)
    _sql.create(store, lambda scan: _overhead_sql(scan, sessions), ["system"], OVERHEAD_COLS)


def derive(store) -> None:
    """Creates the islands (needs session_index)."""
    store.con.execute(islands_sql("wait_islands", "(SELECT sid, t0, t1 FROM api_calls WHERE cat <> 'launch')"))
    store.con.execute(islands_sql("monitor_islands", "overhead"))
