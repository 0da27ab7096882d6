"""The summary tables of the sessions a report covers, from the aggregates of load.

Statistics over the durations of a group (nanoseconds, exact integers):
  - average: the arithmetic mean (exact sum / count);
  - median: the middle value of the sorted list, or the mean of the two
    middle values when the count is even (computed by DuckDB);
  - standard deviation: the sample standard deviation (divisor n - 1), from
    the exact sum and sum of squares, and 0 for a single value.
"""

from __future__ import annotations

import collections
import dataclasses
import math
from typing import Any, Iterable, Sequence

from .load import LogSet, MetricGroup, NameGroup, ShapeGroup, StallGroup


# Column kinds: how the renderer formats a value.
TEXT = "text"        # a string, left-aligned
INT = "int"          # an exact integer (counts, bytes)
NUM = "num"          # a float shown with one decimal (average bytes)
PCT = "pct"          # a percentage shown with one decimal
TIME = "time"        # nanoseconds, converted to the chosen time unit
TIME1 = "time1"      # nanoseconds with one decimal always (medians)
TREE = "tree"        # (depth, label, path): indented label in tables, path elsewhere


@dataclasses.dataclass
class Column:
    name: str       # may contain "{unit}", replaced by the time unit
    kind: str


@dataclasses.dataclass
class Table:
    key: str
    title: str
    columns: list[Column]
    rows: list[list[Any]]
    note: str = ""  # shown under the title in table format


def sample_stddev(n: int, total: int, squares: int) -> float:
    """From the count, the sum and the sum of squares of integer values."""
    if n < 2:
        return 0.0
    # Integer sums keep the nanosecond values exact before the one division.
    numerator = n * squares - total * total  # n * sum((v - mean)^2), exact
    return math.sqrt(max(numerator, 0) / (n * (n - 1)))


def _pct(part: float, whole: float) -> float:
    return 100.0 * part / whole if whole else 0.0


def _most_common(counts: dict) -> str:
    if not counts:
        return ""
    best = max(counts.values())
    return min(v for v, c in counts.items() if c == best)


def _shape(values: Iterable[str]) -> str:
    distinct = sorted(set(values))
    if not distinct:
        return ""
    if len(distinct) == 1:
        return distinct[0]
    return f"varies ({len(distinct)} shapes)"


# --- what a report covers -------------------------------------------------------

PROCESS = Column("Process", TEXT)


@dataclasses.dataclass
class Scope:
    """The sessions a report covers; with more than one, every table gets a
    Process column and groups its rows per process."""
    logs: LogSet
    session_ids: list[str]

    @property
    def several(self) -> bool:
        return len(self.session_ids) > 1

    def label(self, sid: str) -> str:
        return self.logs.sessions[sid].label()

    def wants(self, sid: str) -> bool:
        return sid in self._set

    def __post_init__(self):
        self._set = set(self.session_ids)

    def columns(self, cols: list[Column]) -> list[Column]:
        return cols + [PROCESS] if self.several else cols

    def row(self, sid: str, cells: list) -> list:
        return cells + [self.label(sid)] if self.several else cells

    def names(self) -> list[NameGroup]:
        return [g for g in self.logs.names if self.wants(g.session_id)]

    def shapes(self) -> list[ShapeGroup]:
        return [g for g in self.logs.shapes if self.wants(g.session_id)]

    def stalls(self) -> list[StallGroup]:
        return [g for g in self.logs.stalls if self.wants(g.session_id)]

    def metrics(self) -> list[MetricGroup]:
        return [g for g in self.logs.metrics if self.wants(g.session_id)]


# --- kernels -----------------------------------------------------------------

KERNEL_COLUMNS = [
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Instances", INT),
    Column("Avg ({unit})", TIME),
    Column("Med ({unit})", TIME1),
    Column("Min ({unit})", TIME),
    Column("Max ({unit})", TIME),
    Column("StdDev ({unit})", TIME),
    Column("Name", TEXT),
    Column("Occupancy (%)", PCT),
    Column("Limiting Resource", TEXT),
    Column("Grid", TEXT),
    Column("Block", TEXT),
]


def kernel_summary(sc: Scope) -> Table:
    groups = [g for g in sc.names() if not g.is_memory]
    detail: dict[tuple, list[ShapeGroup]] = collections.defaultdict(list)
    for sh in sc.shapes():
        if sh.has_details:
            detail[(sh.session_id, sh.name)].append(sh)
    grand = sum(g.total for g in groups)
    rows = []
    for g in groups:
        shapes = detail.get((g.session_id, g.label), [])
        launches = sum(sh.n for sh in shapes)
        occ = 100.0 * sum(sh.occupancy * sh.n for sh in shapes) / launches if launches else None
        limiting: dict[str, int] = collections.Counter()
        for sh in shapes:
            if sh.limiting:
                limiting[sh.limiting] += sh.n
        rows.append(sc.row(g.session_id, [
            _pct(g.total, grand), g.total, g.n, g.total / g.n, g.median, g.dmin, g.dmax,
            sample_stddev(g.n, g.total, g.sq), g.label, occ, _most_common(limiting),
            _shape(sh.grid for sh in shapes if sh.grid),
            _shape(sh.block for sh in shapes if sh.block),
        ]))
    rows.sort(key=lambda r: (-r[1], r[8], r[13:]))
    note = f"{sum(g.n for g in groups)} kernels, {len({g.label for g in groups})} names"
    return Table("kernels", "Kernel summary", sc.columns(KERNEL_COLUMNS), rows, note)


# --- memory operations -------------------------------------------------------

MEMORY_COLUMNS = [
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Count", INT),
    Column("Avg ({unit})", TIME),
    Column("Min ({unit})", TIME),
    Column("Max ({unit})", TIME),
    Column("Total (B)", INT),
    Column("Avg (B)", NUM),
    Column("Min (B)", INT),
    Column("Max (B)", INT),
    Column("Operation", TEXT),
]


def memory_summary(sc: Scope) -> Table:
    groups = [g for g in sc.names() if g.is_memory]
    grand = sum(g.total for g in groups)
    rows = [sc.row(g.session_id, [_pct(g.total, grand), g.total, g.n, g.total / g.n, g.dmin, g.dmax,
                                  g.btotal, g.btotal / g.n, g.bmin, g.bmax, g.label]) for g in groups]
    rows.sort(key=lambda r: (-r[1], r[10], r[11:]))
    return Table("memory", "Memory operations by kind", sc.columns(MEMORY_COLUMNS), rows,
                 f"{sum(g.n for g in groups)} operations; copies by direction, memsets in one row")


# --- scope tree --------------------------------------------------------------

OUTSIDE = "(outside scopes)"
UNKNOWN_SCOPE = "(scope not recorded)"

SCOPE_COLUMNS = [
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Kernels", INT),
    Column("Scope", TREE),
]


def kernel_scope_path(user_scope: str, scope_depth: int) -> tuple[str, ...]:
    """The scopes a kernel ran in, outermost first.

    The recorded path is the scope names joined by "|" followed by "|" and the
    launch name ("global|NAME" outside scopes, with depth 0); the depth says
    how many leading components are scopes, so kernel names holding "|" are
    harmless.
    """
    if not user_scope:
        return (UNKNOWN_SCOPE,)
    if scope_depth <= 0:
        return (OUTSIDE,)
    parts = user_scope.split("|")
    return tuple(parts[:scope_depth]) if len(parts) > scope_depth else tuple(parts[:-1] or parts)


def scope_tree(sc: Scope) -> Table:
    time: dict[tuple, int] = collections.Counter()
    count: dict[tuple, int] = collections.Counter()
    grand = 0
    for sh in sc.shapes():
        path = (sh.session_id,) + kernel_scope_path(sh.user_scope, sh.scope_depth)
        grand += sh.total
        for i in range(2, len(path) + 1):
            time[path[:i]] += sh.total
            count[path[:i]] += sh.n
    children: dict[tuple, list[tuple]] = collections.defaultdict(list)
    for node in time:
        children[node[:-1]].append(node)
    rows: list[list[Any]] = []

    def walk(parent: tuple) -> None:
        for node in sorted(children.get(parent, []), key=lambda n: (-time[n], n)):
            rows.append(sc.row(node[0], [_pct(time[node], grand), time[node], count[node],
                                         (len(node) - 2, node[-1], "|".join(node[1:]))]))
            walk(node)

    for sid in sc.session_ids:
        walk((sid,))
    return Table("scopes", "Scope tree (GPU kernel time, inclusive)", sc.columns(SCOPE_COLUMNS), rows,
                 "each scope counts the kernels launched inside it and inside its nested scopes")


# --- limiting resources and occupancy ----------------------------------------

NO_DETAILS = "(no launch details)"

LIMITER_COLUMNS = [
    Column("Kernels", INT),
    Column("Kernels (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Time (%)", PCT),
    Column("Limiting Resource", TEXT),
]


def limiter_distribution(sc: Scope) -> Table:
    count: dict[tuple, int] = collections.Counter()
    time: dict[tuple, int] = collections.Counter()
    for sh in sc.shapes():
        key = (sh.session_id, (sh.limiting or "(unknown)") if sh.has_details else NO_DETAILS)
        count[key] += sh.n
        time[key] += sh.total
    grand = sum(time.values())
    kernels = sum(count.values())
    rows = [sc.row(k[0], [count[k], _pct(count[k], kernels), time[k], _pct(time[k], grand), k[1]]) for k in count]
    rows.sort(key=lambda r: (-r[0], -r[2], r[4], r[5:]))
    return Table("limiters", "Kernels by limiting resource", sc.columns(LIMITER_COLUMNS), rows)


OCCUPANCY_COLUMNS = [
    Column("Occupancy (%)", PCT),
    Column("Instances", INT),
    Column("Total Time ({unit})", TIME),
    Column("Limiting Resource", TEXT),
    Column("Grid", TEXT),
    Column("Block", TEXT),
    Column("Registers", INT),
    Column("Shared (B)", INT),
    Column("Name", TEXT),
]


def lowest_occupancy(sc: Scope, top: int) -> Table:
    n: dict[tuple, int] = collections.Counter()
    time: dict[tuple, int] = collections.Counter()
    for sh in sc.shapes():
        if sh.has_details:
            key = (sh.session_id, sh.occupancy, sh.name, sh.grid, sh.block, sh.limiting, sh.num_regs, sh.shared)
            n[key] += sh.n
            time[key] += sh.total
    rows = []
    for key in n:
        sid, occ, name, grid, block, limiting, regs, shared = key
        rows.append(sc.row(sid, [100.0 * occ, n[key], time[key], limiting, grid, block, regs, shared, name]))
    rows.sort(key=lambda r: (r[0], -r[2], r[8], r[4], r[5], r[9:]))
    return Table("occupancy", f"Lowest-occupancy kernels (top {top})", sc.columns(OCCUPANCY_COLUMNS), rows[:top],
                 "theoretical occupancy per kernel name and launch shape; shared = static + dynamic per block")


# --- PC sampling -------------------------------------------------------------

STALL_COLUMNS = [
    Column("Samples", INT),
    Column("Samples (%)", PCT),
    Column("Stall Reason", TEXT),
]

LINE_COLUMNS = [
    Column("Samples", INT),
    Column("Samples (%)", PCT),
    Column("Top Stall Reason", TEXT),
    Column("Source", TEXT),
    Column("Function", TEXT),
]


def stall_reasons(sc: Scope, top: int) -> Table:
    stalls = sc.stalls()
    total = sum(s.samples for s in stalls)
    by_reason: dict[tuple, int] = collections.Counter()
    for s in stalls:
        by_reason[(s.session_id, s.reason)] += s.samples
    rows = [sc.row(k[0], [n, _pct(n, total), k[1]]) for k, n in by_reason.items()]
    rows.sort(key=lambda r: (-r[0], r[2], r[3:]))
    return Table("stalls", f"Top stall reasons (top {top})", sc.columns(STALL_COLUMNS), rows[:top],
                 f"{total} PC samples")


def _where(source_file: str, source_line: int) -> str:
    return f"{source_file}:{source_line}" if source_file else "(no line information)"


def source_lines(sc: Scope, top: int) -> Table:
    stalls = sc.stalls()
    total = sum(s.samples for s in stalls)
    per_line: dict[tuple, collections.Counter] = collections.defaultdict(collections.Counter)
    for s in stalls:
        per_line[(s.session_id, _where(s.source_file, s.source_line), s.function_name)][s.reason] += s.samples
    rows = []
    for (sid, where, func), reasons in per_line.items():
        n = sum(reasons.values())
        rows.append(sc.row(sid, [n, _pct(n, total), _most_common(reasons), where, func]))
    rows.sort(key=lambda r: (-r[0], r[3], r[4], r[5:]))
    return Table("lines", f"Source lines with the most samples (top {top})", sc.columns(LINE_COLUMNS), rows[:top])


# --- SASS metrics --------------------------------------------------------------

SASS_COLUMNS = [
    Column("Value", INT),
    Column("Metric", TEXT),
    Column("Source", TEXT),
    Column("Function", TEXT),
]


def sass_metrics(sc: Scope, top: int) -> Table:
    """Per function and source line, the value of each metric; the `top`
    lines with the highest value of each metric."""
    values: dict[tuple, int] = collections.Counter()
    for m in sc.metrics():
        values[(m.session_id, m.metric, _where(m.source_file, m.source_line), m.function_name)] += m.value
    by_metric: dict[str, list] = collections.defaultdict(list)
    for (sid, metric, where, func), v in values.items():
        by_metric[metric].append(sc.row(sid, [v, metric, where, func]))
    rows = []
    for metric in sorted(by_metric):
        rows += sorted(by_metric[metric], key=lambda r: (-r[0], r[3], r[2], r[4:]))[:top]
    return Table("sass", f"SASS metrics by source line (top {top} per metric)", sc.columns(SASS_COLUMNS), rows,
                 "per function and source line, summed over the scope's samples")


# --- device telemetry ------------------------------------------------------------

DEVICE_COLUMNS = [
    Column("Samples", INT),
    Column("Avg Util (%)", PCT),
    Column("Peak Util (%)", PCT),
    Column("Peak Mem Used (MiB)", INT),
    Column("Peak Temp (C)", INT),
    Column("Peak Power (W)", NUM),
    Column("Throttled ({unit})", TIME),
    Column("Device", TEXT),
]


def device_table(sc: Scope) -> Table:
    order = {sid: i for i, sid in enumerate(sc.session_ids)}
    rows = []
    for d in sorted(sc.logs.device_stats(sc.session_ids), key=lambda d: (order.get(d.session_id, 0), d.id)):
        label = f"{d.id}" + (f" ({d.name})" if d.name else "")
        rows.append(sc.row(d.session_id, [d.samples, d.util_sum / d.samples if d.samples else 0.0, d.util_peak,
                                          d.used_peak, d.temp_peak, d.power_peak_mw / 1000, d.throttled_ns,
                                          label]))
    return Table("devices", "Devices (live telemetry)", sc.columns(DEVICE_COLUMNS), rows,
                 "utilisation, memory, temperature and power from the device samples of the records; "
                 "throttled = time from a sample with power or thermal throttling to the next sample")


# --- all of them -------------------------------------------------------------

TABLE_KEYS = ("kernels", "memory", "scopes", "limiters", "occupancy", "stalls", "lines", "sass", "devices")
_OPTIONAL = {"stalls", "lines", "sass", "devices"}


def build_tables(sc: Scope, keys: Sequence[str], top: int) -> list[Table]:
    """The requested tables in the fixed order above.  Without an explicit
    request the PC-sampling, SASS and device tables appear only when the
    sessions have such data."""
    explicit = set(keys) if keys else None
    present = {
        "stalls": bool(sc.stalls()),
        "lines": bool(sc.stalls()),
        "sass": bool(sc.metrics()),
        "devices": any(sc.logs.sessions[s].device_samples for s in sc.session_ids),
    }
    builders = {
        "kernels": lambda: kernel_summary(sc),
        "memory": lambda: memory_summary(sc),
        "scopes": lambda: scope_tree(sc),
        "limiters": lambda: limiter_distribution(sc),
        "occupancy": lambda: lowest_occupancy(sc, top),
        "stalls": lambda: stall_reasons(sc, top),
        "lines": lambda: source_lines(sc, top),
        "sass": lambda: sass_metrics(sc, top),
        "devices": lambda: device_table(sc),
    }
    out = []
    for key in TABLE_KEYS:
        if explicit is not None:
            if key in explicit:
                out.append(builders[key]())
        elif key not in _OPTIONAL or present[key]:
            out.append(builders[key]())
    return out
