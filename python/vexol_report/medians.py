"""Exact medians of many groups in bounded memory.

The engine's median keeps every value of a group until the group ends (8
bytes a kernel: past the memory cap for some millions of kernels).  Here a
median is found by counting instead: the values of each group are counted
in HISTOGRAM_BINS bins between their minimum and maximum, the bin that
holds the middle rank is split again, and so on until a bin holds one
value; a 64-bit range needs at most seven rounds.  Each round is one
grouped count, whose memory is the number of bins, whatever the number of
values.  For an even count, the median is the mean of the two middle
values, as the engine's median gives it.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Hashable, Sequence

HISTOGRAM_BINS = 1024


@dataclasses.dataclass
class _Target:
    """One rank sought among a group's values: the k-th (0-based) of those in [lo, hi)."""
    tid: int
    key: tuple
    k: int
    lo: int
    hi: int

    @property
    def width(self) -> int:
        return max(1, -(-(self.hi - self.lo) // HISTOGRAM_BINS))


def exact(con, fetch: Callable[[Callable[[str], str]], list], source: Callable[[str], str], where: str,
          keys: Sequence[str], value: str) -> dict[Hashable, float]:
    """The median of `value` per group of `keys` (text columns) among the
    rows of the table expression `source(scan)` that `where` selects; NULL
    values do not count.  `fetch(build)` runs build(scan) and returns its
    rows; `con` holds the small table of ranks sought between the rounds."""
    cols = ", ".join(keys)
    stats = fetch(lambda scan: f"SELECT {cols}, count({value}), min({value}), max({value}) FROM {source(scan)} "
                               f"WHERE {where} AND {value} IS NOT NULL GROUP BY {cols}")
    targets: list[_Target] = []
    for row in stats:
        key, (n, lo, hi) = tuple(row[:len(keys)]), row[len(keys):]
        if not n:
            continue
        for k in sorted({(n - 1) // 2, n // 2}):
            targets.append(_Target(len(targets), key, k, lo, hi + 1))
    open_ = [t for t in targets if t.hi - t.lo > 1]
    while open_:
        _count_round(con, fetch, source, where, keys, value, open_)
        open_ = [t for t in open_ if t.hi - t.lo > 1]
    found: dict[Hashable, list[int]] = {}
    for t in targets:
        found.setdefault(t.key, []).append(t.lo)
    return {key: sum(v) / len(v) for key, v in found.items()}


def _count_round(con, fetch, source, where, keys, value, targets: list[_Target]) -> None:
    """Narrows each target to the bin of its range that holds its rank."""
    con.execute("CREATE OR REPLACE TABLE median_targets (tid BIGINT, "
                + ", ".join(f"k{i} VARCHAR" for i in range(len(keys))) + ", lo BIGINT, hi BIGINT, w BIGINT)")
    con.executemany("INSERT INTO median_targets VALUES (" + ", ".join("?" * (len(keys) + 4)) + ")",
                    [(t.tid, *t.key, t.lo, t.hi, t.width) for t in targets])
    match = " AND ".join(f"{k} = m.k{i}" for i, k in enumerate(keys))
    counts = fetch(lambda scan: f"SELECT m.tid, ({value} - m.lo) // m.w AS bin, count(*) "
                                f"FROM {source(scan)} JOIN median_targets m ON {match} "
                                f"WHERE {where} AND {value} >= m.lo AND {value} < m.hi "
                                "GROUP BY m.tid, bin ORDER BY m.tid, bin")
    by_target: dict[int, list] = {}
    for tid, b, c in counts:
        by_target.setdefault(tid, []).append((b, c))
    for t in targets:
        below = 0
        for b, c in by_target.get(t.tid, []):
            if below + c > t.k:
                t.k -= below
                lo = t.lo + b * t.width
                t.lo, t.hi = lo, min(t.hi, lo + t.width)
                break
            below += c
    con.execute("DROP TABLE median_targets")
