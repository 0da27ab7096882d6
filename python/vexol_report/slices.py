"""Splitting rows into consecutive time ranges of a bounded number of rows.

A statement that sorts every row of a long log at once (a window ordered by
time, an ordered export) holds them all in the engine's memory; run once per
time range, it holds one range's rows, whatever the length of the log.  Only
counts per time bin are computed to find the ranges, never the rows.
"""

from __future__ import annotations

from typing import Callable, Iterator

# Bins one count splits a time range into.
HISTOGRAM_BINS = 1024


def bounds(fetch: Callable[[Callable[[str], str]], list], rows: Callable[[str], str], t: str,
           limit: int) -> Iterator[tuple[int, int]]:
    """Half-open ranges [lo, hi) of the time column `t` that split the rows
    `rows(scan)` selects ("FROM ... WHERE ...") into consecutive ranges of at
    most `limit` rows each (a range of a single time may hold more), in time
    order.  `fetch(build)` runs build(scan) and returns its rows."""

    def counts(lo: int, hi: int) -> tuple[int, list]:
        width = max(1, -(-(hi - lo) // HISTOGRAM_BINS))
        return width, fetch(lambda scan: f"SELECT ({t}::HUGEINT - {lo}) // {width} AS bin, count(*) "
                                         f"{rows(scan)} AND {t} >= {lo} AND {t} < {hi} GROUP BY bin ORDER BY bin")

    def split(lo: int, hi: int, n: int) -> Iterator[tuple[int, int]]:
        if n <= limit or hi - lo <= 1:
            yield lo, hi
            return
        width, bins = counts(lo, hi)
        start, held = lo, 0
        for b, c in bins:
            b_lo, b_hi = lo + b * width, min(hi, lo + (b + 1) * width)
            if c > limit:
                if held:
                    yield start, b_lo
                yield from split(b_lo, b_hi, c)
                start, held = b_hi, 0
            elif held + c > limit:
                yield start, b_lo
                start, held = b_lo, c
            else:
                held += c
        if held:
            yield start, hi

    (lo, hi, n), = fetch(lambda scan: f"SELECT min({t}), max({t}), count({t}) {rows(scan)}")
    if not n:
        return
    yield from split(lo, hi + 1, n)
