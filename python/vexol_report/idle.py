"""GPU idle time by cause, per device and per scope.

Each idle gap of a device (no kernel, copy or memset running between two of
its operations) is split, in this order, into:

  monitor     the part during which the monitor held an application thread
              (monitor_overhead records): the monitor's time, not the
              program's, and kept out of the program's idle time;
  sync        the part during which the program sat in its own waiting or
              allocating calls (api_event records: synchronisation, stream
              waits, synchronous copies, cudaMalloc/cudaFree), on any thread;
  host wait   the rest of a gap whose next operation was launched by a call
              made after the GPU went idle: the GPU waited for the host;
  other       the rest (the next operation was launched before the gap
              began: a dependency, a stream wait the log does not show).

Per scope, a gap counts for the scope of the operation that ends it (the
work the GPU waited for).  Without api_event or monitor_overhead records
the sync and monitor parts are 0 and the gaps are host wait or other.
"""

from __future__ import annotations

from . import facts as _facts
from .analyses import rows
from .stats import INT, PCT, TEXT, TIME, Column, Table

# The idle gaps of each device, and the part of each that the monitor's
# pauses and the program's waits cover (facts.busy_inside over their islands).
GAPS = """
CREATE OR REPLACE TABLE idle_gaps AS
SELECT sid, device, t AS t0, t2 AS t1 FROM segments WHERE t2 IS NOT NULL AND k = 0 AND m = 0 AND t2 > t"""


def build_cover(ctx) -> None:
    """Creates idle_gaps, gap_monitor and gap_waits (needs facts.py's and hostfacts.py's tables)."""
    ctx.con.execute(GAPS)
    for table, islands in (("gap_monitor", "monitor_islands"), ("gap_waits", "wait_islands")):
        _facts.busy_inside(ctx.con, "idle_gaps", {"device": "BIGINT", "t0": "BIGINT"}, table, islands=islands)


CAUSES = """
WITH gaps AS (SELECT sid, device, t0 AS g0, t1 AS g1 FROM idle_gaps),
nxt AS (
  SELECT sid, device, start_ns, min(api_start_ns) AS api0, min(scope_path) AS scope_path
  FROM ops GROUP BY sid, device, start_ns),
parts AS (
  SELECT g.sid, g.device, g.g0, g.g1 - g.g0 AS len, coalesce(n.scope_path, '') AS scope_path,
    least(coalesce(mon.covered, 0), g.g1 - g.g0) AS monitor,
    least(coalesce(wai.covered, 0), g.g1 - g.g0 - least(coalesce(mon.covered, 0), g.g1 - g.g0)) AS sync,
    n.api0 IS NOT NULL AND n.api0 > g.g0 AS launched_late
  FROM gaps g
  LEFT JOIN nxt n ON n.sid = g.sid AND n.device = g.device AND n.start_ns = g.g1
  LEFT JOIN (SELECT sid, device, t0, busy AS covered FROM gap_monitor) mon
    ON mon.sid = g.sid AND mon.device = g.device AND mon.t0 = g.g0
  LEFT JOIN (SELECT sid, device, t0, busy AS covered FROM gap_waits) wai
    ON wai.sid = g.sid AND wai.device = g.device AND wai.t0 = g.g0),
split AS (
  SELECT sid, device, g0, scope_path, len, monitor, sync,
    CASE WHEN launched_late THEN len - monitor - sync ELSE 0 END AS host,
    CASE WHEN launched_late THEN 0 ELSE len - monitor - sync END AS other,
    len - monitor >= $long AS long
  FROM parts)
SELECT sid, {by}, count(*) AS gaps, sum(len) AS idle, sum(host) AS host, sum(sync) AS sync,
  sum(monitor) AS monitor, sum(other) AS other,
  count(*) FILTER (WHERE long) AS long_gaps,
  coalesce(sum(len - monitor) FILTER (WHERE long), 0) AS long_idle,
  coalesce(sum(host) FILTER (WHERE long), 0) AS long_host,
  coalesce(sum(sync) FILTER (WHERE long), 0) AS long_sync,
  coalesce(sum(other) FILTER (WHERE long), 0) AS long_other,
  max(len - monitor) AS longest, arg_max(g0 + len // 2, len - monitor) AS longest_mid
FROM split GROUP BY sid, {by}"""

LONG_GAP_NS = 1_000_000  # a gap of the program's of this length or more is a long gap

API_SUMMARY = """
SELECT sid, name, cat, count(*) AS n, sum(t1 - t0) AS time, max(t1 - t0) AS tmax, min(scope_path) AS scope_path
FROM api_calls GROUP BY sid, name, cat"""

CAUSE_NAMES = (("host", "host wait"), ("sync", "the program's own synchronisation"),
               ("other", "other"), ("monitor", "the monitor"))


def causes(ctx, by: str = "device") -> list[dict]:
    """Idle time and its parts per (sid, device) or per (sid, scope_path)
    (needs build_cover's tables)."""
    out = rows(ctx.con, CAUSES.replace("{by}", by).replace("$long", str(LONG_GAP_NS)))
    out.sort(key=lambda r: (ctx.order(r["sid"]), -(r["idle"] or 0), str(r[by])))
    return out


def largest_program_cause(r: dict) -> tuple[str, int]:
    """The largest of the program's causes of a row (the monitor's is not the program's)."""
    key, words = max(((k, w) for k, w in CAUSE_NAMES if k != "monitor"), key=lambda kw: (r[kw[0]] or 0))
    return words, r[key] or 0


def _cause_columns(first: list[Column]) -> list[Column]:
    return first + [Column("Gaps", INT), Column("Idle ({unit})", TIME), Column("Host Wait ({unit})", TIME),
                    Column("Host Wait (%)", PCT), Column("Sync ({unit})", TIME), Column("Other ({unit})", TIME),
                    Column("Monitor ({unit})", TIME), Column("Largest Cause", TEXT)]


def _pct(part, whole):
    return 100.0 * part / whole if whole else None


def _cells(r: dict) -> list:
    return [r["gaps"], r["idle"] - r["monitor"], r["host"], _pct(r["host"], r["idle"] - r["monitor"]), r["sync"],
            r["other"], r["monitor"], largest_program_cause(r)[0]]


NOTE = ("idle: the gaps between a device's operations, less the monitor's own pauses (shown apart); host wait: the "
        "next operation's launch call came after the GPU went idle; sync: the program sat in a synchronising, "
        "copying or allocating call (api_event records); other: the next operation was launched before the gap")


def device_table(ctx, data: list[dict]) -> Table:
    table_rows = [ctx.row(r["sid"], [r["device"]] + _cells(r)) for r in data]
    return Table("idle", "GPU idle time by cause", ctx.columns(_cause_columns([Column("Device", INT)])), table_rows,
                 NOTE)


def scope_table(ctx, data: list[dict], top: int) -> Table:
    kept: dict = {}
    table_rows = []
    for r in data:
        kept[r["sid"]] = kept.get(r["sid"], 0) + 1
        if kept[r["sid"]] <= top:
            table_rows.append(ctx.row(r["sid"], [r["scope_path"]] + _cells(r)))
    return Table("idle_scopes", f"GPU idle time by cause per scope (top {top})",
                 ctx.columns(_cause_columns([Column("Scope", TEXT)])), table_rows,
                 "each gap counts for the scope of the operation that ends it; " + NOTE)


def api_summary(ctx) -> list[dict]:
    """The recorded host calls per name: count, time, longest."""
    out = rows(ctx.con, API_SUMMARY)
    out.sort(key=lambda r: (ctx.order(r["sid"]), -r["time"], r["name"]))
    return out


def api_table(ctx, data: list[dict]) -> Table:
    cols = [Column("Name", TEXT), Column("Calls", INT), Column("Total ({unit})", TIME), Column("Avg ({unit})", TIME),
            Column("Max ({unit})", TIME), Column("Kind", TEXT), Column("Scope", TEXT)]
    table_rows = [ctx.row(r["sid"], [r["name"], r["n"], r["time"], r["time"] / r["n"], r["tmax"], r["cat"],
                                     r["scope_path"]]) for r in data]
    return Table("host_calls", "Host API calls recorded (synchronising, allocating, launches when asked)",
                 ctx.columns(cols), table_rows, "from api_event records; time in the call on the host")
