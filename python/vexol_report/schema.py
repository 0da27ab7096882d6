"""The values a record's fields may hold for the report to use them.

One table, read by both checks: the SQL every query filters and counts bad
rows with (engine.valid_sql, over what the native reader or the engine's
JSON reader read) and the line-by-line reader that names each bad line
(records.py).  Because both come from here, a row the queries count as bad
is a line the line-by-line reader names, and no value past these bounds
reaches an analysis: a depth of 2^63-1 or a start of -2^63 would overflow
the arithmetic on them (a depth plus one, an end minus a start), and NaN
would make every mean over it NaN.

Times are nanoseconds since the epoch, from 0 up to 2^62 (the year 2116):
the difference and the sum of any two fit in 64 bits.  The other integers
have the ranges of the logger's own types.
"""

from __future__ import annotations

import math

TIME = (0, (1 << 62) - 1)
I32 = (-(1 << 31), (1 << 31) - 1)
U32 = (0, (1 << 32) - 1)
SIZE = (0, (1 << 63) - 1)  # a u64 the engine reads as a signed 64-bit column
U64 = (0, (1 << 64) - 1)
FRACTION = (0.0, 1.0)

# field -> the range of its integer value (ids written as strings of digits
# included) or, for occupancy, of its finite number.
RANGES: dict[str, tuple] = {
    "pid": I32, "scope_depth": I32,
    "ts_ns": TIME, "start_ns": TIME, "end_ns": TIME, "api_start_ns": TIME, "api_exit_ns": TIME,
    "device_id": U32, "stream_id": U32, "corr_id": U32,
    "num_regs": I32, "dyn_shared_bytes": I32, "max_active_blocks": I32,
    "static_shared_bytes": SIZE, "bytes": SIZE,
    "sample_count": U32, "stall_reason": U32, "source_line": U32, "metric_value": U64,
    "occupancy": FRACTION,
}

# Fields the engine reads as text although their value is a number (the
# device channel writes ids as strings of digits, profile_sample as numbers).
TEXT_NUMBERS = ("device_id", "stream_id")


def out_of_range(key: str, value) -> str | None:
    """Why a field's value (an int, or a float for a fractional field) is
    unusable, or None when it is in range or the field has no range."""
    bounds = RANGES.get(key)
    if bounds is None or value is None:
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return f'field "{key}" is not a finite number'
    lo, hi = bounds
    if not lo <= value <= hi:
        return f'field "{key}" is out of range ({lo} to {hi})'
    return None


def range_sql(cols) -> str:
    """SQL true for a row whose fields among `cols` are in range or absent."""
    terms = []
    for col in cols:
        bounds = RANGES.get(col)
        if bounds is None:
            continue
        value = f"TRY_CAST({col} AS HUGEINT)" if col in TEXT_NUMBERS else col
        lo, hi = bounds
        # NaN compares above every number in the engine, so the upper bound refuses it too.
        terms.append(f"coalesce({value} >= {lo} AND {value} <= {hi}, {col} IS NULL)")
    return " AND ".join(terms) or "TRUE"
