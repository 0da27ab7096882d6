"""The summary tables of one session.

Statistics over a list of durations (nanoseconds, exact integers):
  - average: the arithmetic mean;
  - median: the middle value of the sorted list, or the mean of the two
    middle values when the count is even;
  - standard deviation: the sample standard deviation (divisor n - 1), and 0
    for a single value.
"""

from __future__ import annotations

import collections
import dataclasses
import math
from typing import Any, Iterable, Sequence

from .records import Kernel, MemOp, ProfileSample, Session


# Column kinds: how the renderer formats a value.
TEXT = "text"        # a string, left-aligned
INT = "int"          # an exact integer (counts, bytes)
NUM = "num"          # a float shown with one decimal (average bytes)
PCT = "pct"          # a percentage shown with one decimal
TIME = "time"        # nanoseconds, converted to the chosen time unit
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


def mean(values: Sequence[int]) -> float:
    return sum(values) / len(values)


def median(values: Sequence[int]) -> float:
    s = sorted(values)
    n = len(s)
    mid = n // 2
    if n % 2:
        return s[mid]
    return (s[mid - 1] + s[mid]) / 2


def sample_stddev(values: Sequence[int]) -> float:
    n = len(values)
    if n < 2:
        return 0.0
    # Integer sums keep the nanosecond values exact before the one division.
    total = sum(values)
    squares = sum(v * v for v in values)
    numerator = n * squares - total * total  # n * sum((v - mean)^2), exact
    return math.sqrt(max(numerator, 0) / (n * (n - 1)))


def _pct(part: float, whole: float) -> float:
    return 100.0 * part / whole if whole else 0.0


def _most_common(values: Iterable[str]) -> str:
    counts = collections.Counter(values)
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


# --- kernels -----------------------------------------------------------------

KERNEL_COLUMNS = [
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Instances", INT),
    Column("Avg ({unit})", TIME),
    Column("Med ({unit})", TIME),
    Column("Min ({unit})", TIME),
    Column("Max ({unit})", TIME),
    Column("StdDev ({unit})", TIME),
    Column("Name", TEXT),
    Column("Occupancy (%)", PCT),
    Column("Limiting Resource", TEXT),
    Column("Grid", TEXT),
    Column("Block", TEXT),
]


def kernel_summary(kernels: list[Kernel]) -> Table:
    by_name: dict[str, list[Kernel]] = collections.defaultdict(list)
    for k in kernels:
        by_name[k.name].append(k)
    grand = sum(k.duration for k in kernels)
    rows = []
    for name, group in by_name.items():
        d = [k.duration for k in group]
        detailed = [k for k in group if k.has_details]
        occ = 100.0 * sum(k.occupancy for k in detailed) / len(detailed) if detailed else None
        rows.append([
            _pct(sum(d), grand), sum(d), len(d), mean(d), median(d), min(d), max(d), sample_stddev(d),
            name, occ,
            _most_common(k.limiting for k in detailed if k.limiting),
            _shape(k.grid for k in detailed if k.grid),
            _shape(k.block for k in detailed if k.block),
        ])
    rows.sort(key=lambda r: (-r[1], r[8]))
    note = f"{len(kernels)} kernels, {len(by_name)} names"
    return Table("kernels", "Kernel summary", KERNEL_COLUMNS, rows, note)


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


def memop_label(m: MemOp) -> str:
    return "Memset" if m.is_memset else f"Memcpy {m.copy_kind}"


def memory_summary(memops: list[MemOp]) -> Table:
    groups: dict[str, list[MemOp]] = collections.defaultdict(list)
    for m in memops:
        groups[memop_label(m)].append(m)
    grand = sum(m.duration for m in memops)
    rows = []
    for label, group in groups.items():
        d = [m.duration for m in group]
        b = [m.bytes for m in group]
        rows.append([_pct(sum(d), grand), sum(d), len(d), mean(d), min(d), max(d),
                     sum(b), mean(b), min(b), max(b), label])
    rows.sort(key=lambda r: (-r[1], r[10]))
    return Table("memory", "Memory operations by kind", MEMORY_COLUMNS, rows,
                 f"{len(memops)} operations; copies by direction, memsets in one row")


# --- scope tree --------------------------------------------------------------

OUTSIDE = "(outside scopes)"
UNKNOWN_SCOPE = "(scope not recorded)"

SCOPE_COLUMNS = [
    Column("Time (%)", PCT),
    Column("Total Time ({unit})", TIME),
    Column("Kernels", INT),
    Column("Scope", TREE),
]


def kernel_scope_path(k: Kernel) -> tuple[str, ...]:
    """The scopes a kernel ran in, outermost first.

    The recorded path is the scope names joined by "|" followed by "|" and the
    launch name ("global|NAME" outside scopes, with depth 0); the depth says
    how many leading components are scopes, so kernel names holding "|" are
    harmless.
    """
    if not k.user_scope:
        return (UNKNOWN_SCOPE,)
    if k.scope_depth <= 0:
        return (OUTSIDE,)
    parts = k.user_scope.split("|")
    return tuple(parts[:k.scope_depth]) if len(parts) > k.scope_depth else tuple(parts[:-1] or parts)


def scope_tree(kernels: list[Kernel]) -> Table:
    time: dict[tuple, int] = collections.Counter()
    count: dict[tuple, int] = collections.Counter()
    for k in kernels:
        path = kernel_scope_path(k)
        for i in range(1, len(path) + 1):
            time[path[:i]] += k.duration
            count[path[:i]] += 1
    grand = sum(k.duration for k in kernels)
    children: dict[tuple, list[tuple]] = collections.defaultdict(list)
    for node in time:
        children[node[:-1]].append(node)
    rows: list[list[Any]] = []

    def walk(parent: tuple) -> None:
        for node in sorted(children.get(parent, []), key=lambda n: (-time[n], n)):
            rows.append([_pct(time[node], grand), time[node], count[node],
                         (len(node) - 1, node[-1], "|".join(node))])
            walk(node)

    walk(())
    return Table("scopes", "Scope tree (GPU kernel time, inclusive)", SCOPE_COLUMNS, rows,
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


def limiter_distribution(kernels: list[Kernel]) -> Table:
    count: dict[str, int] = collections.Counter()
    time: dict[str, int] = collections.Counter()
    for k in kernels:
        key = (k.limiting or "(unknown)") if k.has_details else NO_DETAILS
        count[key] += 1
        time[key] += k.duration
    grand = sum(time.values())
    rows = [[count[r], _pct(count[r], len(kernels)), time[r], _pct(time[r], grand), r] for r in count]
    rows.sort(key=lambda r: (-r[0], -r[2], r[4]))
    return Table("limiters", "Kernels by limiting resource", LIMITER_COLUMNS, rows)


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


def lowest_occupancy(kernels: list[Kernel], top: int) -> Table:
    groups: dict[tuple, list[Kernel]] = collections.defaultdict(list)
    for k in kernels:
        if k.has_details:
            key = (k.occupancy, k.name, k.grid, k.block, k.limiting, k.num_regs, k.static_shared + k.dyn_shared)
            groups[key].append(k)
    rows = []
    for (occ, name, grid, block, limiting, regs, shared), group in groups.items():
        rows.append([100.0 * occ, len(group), sum(k.duration for k in group), limiting, grid, block,
                     regs, shared, name])
    rows.sort(key=lambda r: (r[0], -r[2], r[8], r[4], r[5]))
    return Table("occupancy", f"Lowest-occupancy kernels (top {top})", OCCUPANCY_COLUMNS, rows[:top],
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


def stall_rows(samples: list[ProfileSample]) -> list[ProfileSample]:
    return [s for s in samples if s.sample_count > 0]


def _reason(s: ProfileSample) -> str:
    return s.reason_name or f"Stall_{s.stall_reason}"


def stall_reasons(samples: list[ProfileSample], top: int) -> Table:
    stalls = stall_rows(samples)
    total = sum(s.sample_count for s in stalls)
    by_reason: dict[str, int] = collections.Counter()
    for s in stalls:
        by_reason[_reason(s)] += s.sample_count
    rows = [[n, _pct(n, total), r] for r, n in by_reason.items()]
    rows.sort(key=lambda r: (-r[0], r[2]))
    return Table("stalls", f"Top stall reasons (top {top})", STALL_COLUMNS, rows[:top],
                 f"{total} PC samples")


def source_lines(samples: list[ProfileSample], top: int) -> Table:
    stalls = stall_rows(samples)
    total = sum(s.sample_count for s in stalls)
    per_line: dict[tuple, collections.Counter] = collections.defaultdict(collections.Counter)
    for s in stalls:
        where = f"{s.source_file}:{s.source_line}" if s.source_file else "(no line information)"
        per_line[(where, s.function_name)][_reason(s)] += s.sample_count
    rows = []
    for (where, func), reasons in per_line.items():
        n = sum(reasons.values())
        rows.append([n, _pct(n, total), _most_common_weighted(reasons), where, func])
    rows.sort(key=lambda r: (-r[0], r[3], r[4]))
    return Table("lines", f"Source lines with the most samples (top {top})", LINE_COLUMNS, rows[:top])


def _most_common_weighted(counter: collections.Counter) -> str:
    best = max(counter.values())
    return min(r for r, n in counter.items() if n == best)


# --- all of them -------------------------------------------------------------

TABLE_KEYS = ("kernels", "memory", "scopes", "limiters", "occupancy", "stalls", "lines")


def build_tables(session: Session, keys: Sequence[str], top: int) -> list[Table]:
    """The requested tables in the fixed order above.  Without an explicit
    request the PC-sampling tables appear only when the session has samples."""
    explicit = set(keys) if keys else None
    has_stalls = bool(stall_rows(session.samples))
    builders = {
        "kernels": lambda: kernel_summary(session.kernels),
        "memory": lambda: memory_summary(session.memops),
        "scopes": lambda: scope_tree(session.kernels),
        "limiters": lambda: limiter_distribution(session.kernels),
        "occupancy": lambda: lowest_occupancy(session.kernels, top),
        "stalls": lambda: stall_reasons(session.samples, top),
        "lines": lambda: source_lines(session.samples, top),
    }
    out = []
    for key in TABLE_KEYS:
        if explicit is not None:
            if key in explicit:
                out.append(builders[key]())
        elif key not in ("stalls", "lines") or has_stalls:
            out.append(builders[key]())
    return out
