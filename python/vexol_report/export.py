"""vexol-report export --parquet OUT BASE...: the records as Parquet tables.

    OUT/kernels/   kernel_event records
    OUT/copies/    memcpy_event records
    OUT/memsets/   memset_event records
    OUT/scopes/    scope_begin and scope_end records (a scope instance is a pair)
    OUT/samples/   profile_sample records (PC-sampling stalls and SASS metrics)
    OUT/telemetry/ system_sample records (device and host readings)
    OUT/api_calls/ api_event records (the host's API calls)
    OUT/overhead/  monitor_overhead records (the monitor's pauses of a thread)
    OUT/sessions/  every other record (init, shutdown, system markers, ...)

Each table is partitioned by host and process (OUT/kernels/hostname=node1/
process=4242/*.parquet).  Its columns are the record fields the report reads
(schema.COLUMNS, with their types: a session_options row has its options) plus "channel" (the channel file the
record was in) and "host_name"; "hostname" and "process" are only the
partition keys.  DuckDB writes the files while it reads the logs, in bounded memory.
A directory holding an export is read by either engine in place of logs.
"""

from __future__ import annotations

import json
import os
from typing import Sequence

from . import schema as _schema

MARKER = "vexol-export.json"

TABLES = {
    "kernels": "type = 'kernel_event'",
    "copies": "type = 'memcpy_event'",
    "memsets": "type = 'memset_event'",
    "scopes": "type IN ('scope_begin', 'scope_end')",
    "samples": "type = 'profile_sample'",
    "telemetry": "type = 'system_sample'",
    "api_calls": "type = 'api_event'",
    "overhead": "type = 'monitor_overhead'",
    "sessions": "type NOT IN ('kernel_event', 'memcpy_event', 'memset_event', 'scope_begin', 'scope_end', "
                "'profile_sample', 'system_sample', 'api_event', 'monitor_overhead')",
}

# The columns of every table, in order (the partition keys come on top).
EXTRA = {"channel": "VARCHAR", "host_name": "VARCHAR"}


def is_export(path: str) -> bool:
    return "://" not in path and os.path.isfile(os.path.join(path, MARKER))


def write(logs, out: str) -> dict:
    """Writes the records of `logs` (already read by its DuckDB store) under
    `out`; returns the number of records per table."""
    store = logs.store
    store.read_once()
    con = store.con
    os.makedirs(out, exist_ok=True)
    con.execute("CREATE OR REPLACE TEMP TABLE export_files (filename VARCHAR, channel VARCHAR, host_name VARCHAR)")
    con.executemany("INSERT INTO export_files VALUES (?, ?, ?)",
                    [(e.read_path, e.file.channel, store.sources[e.source].host) for e in store.entries])
    cols = ", ".join(f'r."{c}"' for c in _schema.COLUMNS)
    raw = store.scan_sql(store.entries, list(_schema.COLUMNS))
    counts = {}
    for name, where in TABLES.items():
        target = os.path.join(out, name)
        counts[name] = con.execute(f"SELECT count(*) FROM {raw} WHERE {where}").fetchone()[0]
        if not counts[name]:
            continue
        con.execute(f"""
COPY (SELECT {cols}, f.channel, f.host_name, coalesce(f.host_name, '') AS hostname, coalesce(r.pid, -1) AS process
      FROM {raw} r JOIN export_files f USING (filename) WHERE {where})
TO {_schema.sql_text(target)} (FORMAT parquet, PARTITION_BY (hostname, process), OVERWRITE_OR_IGNORE)""")
    with open(os.path.join(out, MARKER), "w", encoding="utf-8") as f:
        json.dump({"format": "vexol-export", "version": 1, "tables": counts,
                   "columns": {**_schema.COLUMNS, **EXTRA}}, f, indent=1)
    return counts


def hosts(out: str) -> list[str]:
    """The hosts of an export (from its partition directories)."""
    found = set()
    for name in TABLES:
        d = os.path.join(out, name)
        if os.path.isdir(d):
            found.update(h[len("hostname="):] for h in os.listdir(d) if h.startswith("hostname="))
    return sorted(found) or [""]


def table_dirs(out: str) -> list[str]:
    return [os.path.join(out, name) for name in TABLES if os.path.isdir(os.path.join(out, name))]


def columns(out: str) -> set:
    """The columns an export's tables have (an older export lacks the fields
    added since: they read as NULL)."""
    try:
        with open(os.path.join(out, MARKER), encoding="utf-8") as f:
            return set(json.load(f).get("columns") or _schema.COLUMNS)
    except (OSError, ValueError, AttributeError, TypeError):
        return set(_schema.COLUMNS)


def duckdb_scan(out: str, cols: Sequence[str], channels: Sequence[str]) -> str:
    """The export's records of the given channels as rows of one of the
    store's read tables (engine.RAW_TABLES), in DuckDB."""
    globs = ", ".join(_schema.sql_text(os.path.join(d, "**", "*.parquet")) for d in table_dirs(out))
    have = columns(out)
    names = ", ".join(f'"{c}"' if c in have else f'NULL::{_schema.COLUMNS[c]} AS "{c}"' for c in cols)
    prefix = _schema.sql_text(out + "#")
    chans = ", ".join(_schema.sql_text(c) for c in channels)
    return (f"SELECT {names}, {prefix} || coalesce(host_name, '') || '#' || channel AS filename "
            f"FROM read_parquet([{globs}], union_by_name = true, hive_partitioning = false) "
            f"WHERE channel IN ({chans})")


def pseudo_path(out: str, host: str, channel: str) -> str:
    """What the readers put in the filename column for the records of one host
    and channel of an export (one entry of the store per such pair)."""
    return f"{out}#{host}#{channel}"
