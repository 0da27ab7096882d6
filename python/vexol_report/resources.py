"""How many threads and how much memory the report's engine may use.

DuckDB's JSON reader and the insert it feeds hold some 65 to 90 MB per
thread (measured on fleets' logs: 46MB at one thread and 991MB at 15 for
16 processes, more than 1392MB at 15 for 32), on top of what the statements
themselves hold before they spill.  A fixed memory cap with one
thread per core therefore fits a 4-core machine and fails on 15: the cap
and the thread count are chosen together.

The rule (`duckdb_budget`):
- threads: the processors this process may run on (its affinity mask, not
  the machine's core count), or --threads;
- memory: BASE_BYTES + PER_THREAD_BYTES per thread, or --memory-limit;
  never more than MAX_SHARE of the memory the machine (or its cgroup) has;
- a read of files that still runs short (lines wider than measured) runs
  again on half the threads (engine.Store), down to one;
- when the memory the rule or the user allows is less than the threads
  need, the threads are lowered to fit it (at least one), so every path,
  the native reader's or DuckDB's own, fits at any core count.
"""

from __future__ import annotations

import dataclasses
import os
import re

MIB = 1 << 20
# What the statements need besides the readers' buffers.
BASE_BYTES = 192 * MIB
# One thread of DuckDB's JSON reader: its buffers (about 65MB measured) and its share of the statements.
PER_THREAD_BYTES = 96 * MIB
# The share of the machine's memory the rule gives the report at most.
MAX_SHARE = 0.5


class EngineRefused(Exception):
    """The engine cannot give this report exactly (an untested translation,
    an untested version of what it rests on): the report stops and says why."""


ENGINES = ("duckdb", "spark")


@dataclasses.dataclass(frozen=True)
class EngineOptions:
    """What the user chose for the engine (None: the rule decides)."""
    engine: str = "duckdb"
    master: str | None = None  # Spark's master URL
    threads: int | None = None
    memory_limit: int | None = None  # bytes
    spark_driver_memory: str | None = None  # as Spark writes it: 2g, 4096m
    spark_partitions: int | None = None  # shuffle partitions


def affinity_cores() -> int:
    """The processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def machine_memory() -> int | None:
    """Bytes of memory the process may use: the machine's, or its cgroup's limit when lower."""
    total = None
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        pass
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as f:
                text = f.read().strip()
        except OSError:
            continue
        if text.isdigit() and (total is None or int(text) < total):
            total = int(text)
    return total


def duckdb_budget(threads: int | None = None, memory_limit: int | None = None,
                  cores: int | None = None, machine: int | None = None) -> tuple[int, int]:
    """(threads, memory cap in bytes) for DuckDB, by the rule above."""
    cores = cores or affinity_cores()
    want = threads or cores
    if memory_limit is not None:
        cap = memory_limit
    else:
        cap = BASE_BYTES + PER_THREAD_BYTES * want
        if machine:
            cap = min(cap, max(BASE_BYTES + PER_THREAD_BYTES, int(machine * MAX_SHARE)))
    fit = max(1, (cap - BASE_BYTES) // PER_THREAD_BYTES)
    if threads is not None and memory_limit is not None:
        return threads, cap  # both chosen: the user's word
    return max(1, min(want, fit)), cap


_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(i?b)?\s*$", re.I)


def parse_size(text: str) -> int:
    """'512MB', '4GB', '2GiB', '1024' (MiB) as bytes; ValueError otherwise."""
    m = _SIZE.match(text)
    if not m:
        raise ValueError(f"not a size: {text!r} (for example 512MB or 4GB)")
    number, unit = float(m.group(1)), m.group(2).lower()
    scale = {"": MIB, "k": 1 << 10, "m": MIB, "g": 1 << 30, "t": 1 << 40}[unit]
    value = int(number * scale)
    if value < MIB:
        raise ValueError(f"{text!r} is less than the engine can run in (at least 1MB)")
    return value


def size_text(n: int) -> str:
    if n % (1 << 30) == 0:
        return f"{n >> 30}GB"
    return f"{n // MIB}MB"
