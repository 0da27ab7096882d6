"""The record fields the report reads: their names and engine types
(COLUMNS), the values they may hold for the report to use them, and the SQL
that checks a row.  Every reader of the records shares this leaf module: the
engine (engine.py, spark.py), the Parquet export (export.py) and the
line-by-line reader (records.py).

The ranges (RANGES) are one table, read by both checks: the SQL every query
filters and counts bad rows with (valid_sql, over what the native reader or
the engine's JSON reader read) and the line-by-line reader that names each bad line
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
from typing import Iterable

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


# The telemetry fields the report uses from each entry of a "devices" array.
DEVICE_SAMPLE = ("STRUCT(id BIGINT, name VARCHAR, uuid VARCHAR, used_mib UBIGINT, total_mib UBIGINT, "
                 "util_gpu UBIGINT, util_mem UBIGINT, temp_c UBIGINT, power_mw UBIGINT, "
                 "throttle_pwr BIGINT, throttle_therm BIGINT)[]")

# The host fields of the scope and system records.
HOST_SAMPLE = "STRUCT(cpu_pct DOUBLE, ram_used_mib UBIGINT, ram_total_mib UBIGINT)"

# Every field any query reads, with the type it is read as.
COLUMNS = {
    "type": "VARCHAR", "pid": "BIGINT", "app": "VARCHAR", "session_id": "VARCHAR", "ts_ns": "BIGINT",
    "name": "VARCHAR", "tag": "VARCHAR", "log_path": "VARCHAR", "platform": "VARCHAR",
    "has_details": "BOOLEAN", "device_id": "VARCHAR", "stream_id": "VARCHAR", "stack_trace": "VARCHAR",
    "user_scope": "VARCHAR", "scope_depth": "BIGINT", "start_ns": "BIGINT", "end_ns": "BIGINT",
    "grid": "VARCHAR", "block": "VARCHAR", "dyn_shared_bytes": "BIGINT", "num_regs": "BIGINT",
    "static_shared_bytes": "BIGINT", "occupancy": "DOUBLE", "limiting_resource": "VARCHAR",
    "max_active_blocks": "BIGINT", "corr_id": "BIGINT", "api_start_ns": "BIGINT", "api_exit_ns": "BIGINT", "bytes": "BIGINT", "copy_kind": "VARCHAR",
    "src_kind": "VARCHAR", "dst_kind": "VARCHAR", "sample_kind": "VARCHAR", "sample_count": "BIGINT",
    "stall_reason": "BIGINT", "reason_name": "VARCHAR", "metric_name": "VARCHAR", "metric_value": "UBIGINT",
    "source_file": "VARCHAR", "function_name": "VARCHAR", "source_line": "BIGINT",
    "cuda_static_devices": "JSON", "devices": DEVICE_SAMPLE, "host": HOST_SAMPLE,
    # api_event (device channel) and monitor_overhead (system channel): the host's calls and the monitor's pauses
    "tid": "BIGINT", "kind": "VARCHAR", "detail": "VARCHAR",
    # session_options (system channel): the options the session was opened with
    "system_sample_rate_ms": "BIGINT", "kernel_sample_rate_ms": "BIGINT", "backend": "VARCHAR",
    "sampling_auto_start": "BOOLEAN", "enable_kernel_details": "BOOLEAN", "enable_stack_trace": "BOOLEAN",
    "profiling_engine": "VARCHAR",
}

# The fields of the session_options record past its head (type, pid, app, session_id, ts_ns).
SESSION_OPTIONS = ("system_sample_rate_ms", "kernel_sample_rate_ms", "backend", "sampling_auto_start",
                   "enable_kernel_details", "enable_stack_trace", "profiling_engine")


def sql_text(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


def valid_sql(cols: Iterable[str]) -> str:
    """SQL that is true for a row the report can use (the checks of the
    line-by-line reader that the engine does not make on its own)."""
    have = set(cols)

    def ok(*needed: str) -> bool:
        return all(c in have for c in needed)

    cases = []
    if ok("name", "device_id", "stream_id", "start_ns", "end_ns"):
        ids = ("TRY_CAST(device_id AS BIGINT) IS NOT NULL AND TRY_CAST(stream_id AS BIGINT) IS NOT NULL "
               "AND start_ns IS NOT NULL AND end_ns >= start_ns")
        cases.append(f"WHEN type = 'kernel_event' THEN name IS NOT NULL AND {ids}")
        if ok("bytes"):
            cases.append(f"WHEN type IN ('memcpy_event', 'memset_event') THEN {ids} AND bytes >= 0")
    if ok("name", "ts_ns", "pid"):
        cases.append("WHEN type IN ('scope_begin', 'scope_end') THEN name IS NOT NULL AND ts_ns IS NOT NULL "
                     "AND pid IS NOT NULL")
    if ok("ts_ns"):
        cases.append("WHEN type IN ('init', 'shutdown', 'system_start', 'system_stop', 'system_sample') "
                     "THEN ts_ns IS NOT NULL")
    body = " ".join(cases)
    # coalesce: a missing field makes a comparison NULL, which must count as unusable, not pass uncounted.
    by_type = f" AND coalesce(CASE {body} ELSE TRUE END, false)" if body else ""
    return f"(type IS NOT NULL AND session_id IS NOT NULL{by_type} AND {range_sql(cols)})"


# The time a record covers, as the session's first and last time.
T_FIRST = ("CASE WHEN type IN ('kernel_event', 'memcpy_event', 'memset_event', 'perf_metric_event') THEN start_ns "
           "WHEN type IN ('init', 'shutdown', 'system_start', 'system_stop', 'system_sample', 'scope_begin', "
           "'scope_end') THEN ts_ns END")
T_LAST = ("CASE WHEN type IN ('kernel_event', 'memcpy_event', 'memset_event') THEN end_ns "
          "WHEN type = 'perf_metric_event' THEN start_ns "
          "WHEN type IN ('init', 'shutdown', 'system_start', 'system_stop', 'system_sample', 'scope_begin', "
          "'scope_end') THEN ts_ns END")
