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
NUM2 = "num2"        # a float shown with two decimals (waves)
PCT = "pct"          # a percentage shown with one decimal
TIME = "time"        # nanoseconds, converted to the chosen time unit
TIME1 = "time1"      # nanoseconds with one decimal always (medians)
TREE = "tree"        # (depth, label, path): indented label in tables, path elsewhere
KERNEL = "kernel"    # a kernel name as logged: shortened demangled in tables, demangled in full elsewhere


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


FULL_OCCUPANCY = "none (full occupancy)"


def limiting_label(limiting: str, occupancy: float | None) -> str:
    """The limiting resource as shown: a kernel at 100 % theoretical occupancy
    is limited by nothing, which the log writes as an empty name."""
    if not limiting and occupancy is not None and occupancy >= 0.9995:
        return FULL_OCCUPANCY
    return limiting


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
    Column("Name", KERNEL),
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Instances", INT),
    Column("Avg ({unit})", TIME),
    Column("Med ({unit})", TIME1),
    Column("Min ({unit})", TIME),
    Column("Max ({unit})", TIME),
    Column("StdDev ({unit})", TIME),
    Column("Theoretical Occ. (%)", PCT),
    Column("Est. Achieved Occ. (%)", PCT),
    Column("Limiting Resource", TEXT),
    Column("Grid", TEXT),
    Column("Block", TEXT),
]


def kernel_summary(sc: Scope, achieved: dict | None = None) -> Table:
    """`achieved` maps (session, kernel name) to the estimated achieved
    occupancy (%) of its launches (analyses.achieved_by_name)."""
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
            label = limiting_label(sh.limiting, sh.occupancy)
            if label:
                limiting[label] += sh.n
        rows.append(sc.row(g.session_id, [
            g.label, _pct(g.total, grand), g.total, g.n, g.total / g.n, g.median, g.dmin, g.dmax,
            sample_stddev(g.n, g.total, g.sq), occ, (achieved or {}).get((g.session_id, g.label)),
            _most_common(limiting),
            _shape(sh.grid for sh in shapes if sh.grid),
            _shape(sh.block for sh in shapes if sh.block),
        ]))
    rows.sort(key=lambda r: (-r[2], r[0], r[14:]))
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
        key = (sh.session_id, (limiting_label(sh.limiting, sh.occupancy) or "(unknown)") if sh.has_details
               else NO_DETAILS)
        count[key] += sh.n
        time[key] += sh.total
    grand = sum(time.values())
    kernels = sum(count.values())
    rows = [sc.row(k[0], [count[k], _pct(count[k], kernels), time[k], _pct(time[k], grand), k[1]]) for k in count]
    rows.sort(key=lambda r: (-r[0], -r[2], r[4], r[5:]))
    return Table("limiters", "Kernels by limiting resource", sc.columns(LIMITER_COLUMNS), rows)


# --- PC sampling -------------------------------------------------------------

_STALL_PREFIXES = ("smsp__pcsamp_warps_issue_stalled_", "smsp__pcsamp_", "warps_issue_stalled_", "stalled_")
NOT_ISSUED = "_not_issued"


def short_stall(name: str) -> str:
    """"smsp__pcsamp_warps_issue_stalled_long_scoreboard" -> "long scoreboard"."""
    for p in _STALL_PREFIXES:
        if name.startswith(p):
            name = name[len(p):]
            break
    if name.endswith(NOT_ISSUED):
        name = name[:-len(NOT_ISSUED)]
    return name.replace("_", " ")


LINE_COLUMNS = [
    Column("Samples", INT),
    Column("Samples (%)", PCT),
    Column("Top Stall Reason", TEXT),
    Column("Source", TEXT),
    Column("Function", TEXT),
]


def _where(source_file: str, source_line: int) -> str:
    return f"{source_file}:{source_line}" if source_file else "(no line information)"


def source_lines(sc: Scope, top: int) -> Table:
    # The "not issued" reasons are a second view of samples already counted
    # under their issued reason: adding them would count those samples twice.
    # Samples of warps selected to issue are not stalls: left out here as in
    # the stall reasons, so both tables share one total.
    stalls = [s for s in sc.stalls() if not s.reason.endswith(NOT_ISSUED) and short_stall(s.reason) != "selected"]
    total = sum(s.samples for s in stalls)
    per_line: dict[tuple, collections.Counter] = collections.defaultdict(collections.Counter)
    index: dict[str, int] = {}
    for s in stalls:
        key = (s.session_id, _where(s.source_file, s.source_line), s.function_name)
        name = short_stall(s.reason)
        per_line[key][name] += s.samples
        index[name] = min(index.get(name, s.reason_index), s.reason_index)
    rows = []
    for (sid, where, func), reasons in per_line.items():
        n = sum(reasons.values())
        # Of reasons with as many samples, the one the hardware lists first.
        leading = min(reasons, key=lambda r: (-reasons[r], index[r], r))
        rows.append(sc.row(sid, [n, _pct(n, total), leading, where, func]))
    rows.sort(key=lambda r: (-r[0], r[3], r[4], r[5:]))
    return Table("lines", f"Source lines with the most samples (top {top})", sc.columns(LINE_COLUMNS), rows[:top],
                 f"{total} stalled PC samples, the total of the stall reasons")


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
