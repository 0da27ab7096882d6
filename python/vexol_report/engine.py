"""Running SQL over a session's JSON-lines files with DuckDB.

The channel files are never loaded into Python objects: every query reads
them with DuckDB's JSON reader (plain and gzip-compressed alike, on all
cores) and aggregates as it reads, so memory follows the number of distinct
kernel names, scopes and sources, not the number of lines.  The standard
library's json module reads about 60k lines/s; this path reads well over a
million (bench/report_bench.py measures both in one run).

Damaged files.  The engine reads fields leniently (a number written as a
string of digits is taken as that number, empty lines are passed over), and
a damaged line makes the whole read fail.  Every query therefore also counts,
per file, the rows that lack what the report needs.  A file that fails to
read or holds such rows is read once line by line in Python instead: each bad
line is reported as FILE:LINE with the reason, and the good ones go into a
clean copy that the queries read in its place.  A read that fails for lack
of memory or temporary disk space says nothing about the file: it stops the
report with a ResourceError and no file is read line by line.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import tempfile
from typing import Any, Callable, Iterable, Sequence

import duckdb

from . import export as _export
from . import files as _files
from . import records as _records
from . import resources as _resources
from .schema import COLUMNS, DEVICE_SAMPLE, HOST_SAMPLE, SESSION_OPTIONS, sql_text

try:  # the native reader of the channel files (built with the package, or in build/release/python)
    import _vexol_fastread as _fastread
except ImportError:  # pragma: no cover - a build without it reads with DuckDB alone
    _fastread = None

# Fields only the records of one channel hold.  The table the files are read
# into is kept per channel group without the other group's fields: a table
# of every field for every line is more than twice as wide, and its width,
# not the text in it, is what pushes it past the memory cap.
_SCOPE_ONLY = ("kind", "detail", "tag", "sample_kind", "sample_count", "stall_reason", "reason_name", "metric_name", "metric_value",
               "source_file", "function_name", "source_line") + SESSION_OPTIONS
_GPU_OP_ONLY = ("platform", "has_details", "stream_id", "stack_trace", "grid", "block", "dyn_shared_bytes",
                "num_regs", "static_shared_bytes", "occupancy", "limiting_resource", "max_active_blocks",
                "api_start_ns", "api_exit_ns", "bytes", "copy_kind", "src_kind", "dst_kind")
# table -> (the channels read into it, its columns)
RAW_TABLES = {
    "raw_device": (("device",), [c for c in COLUMNS if c not in _SCOPE_ONLY]),
    "raw_scope": (("scope", "system"), [c for c in COLUMNS if c not in _GPU_OP_ONLY]),
}

# DuckDB's cap on the memory of one report and its thread count are set
# together (resources.py); what does not fit is spilled to a temporary
# directory of the report's own.


class ResourceError(Exception):
    """The engine ran out of memory or temporary disk space: no fault of the files."""


def resource_problem(exc: BaseException, temp_dir: str = "", memory_limit: int | None = None) -> str | None:
    """The sentence that tells a DuckDB error caused by a lack of memory or
    disk space, or None when the error is of another kind (such as a damaged
    file).  The two must never be confused: a file is not bad because the
    machine was short of room to read it."""
    text = str(exc)
    # An allocation that fails inside a checkpoint invalidates the database:
    # the FatalException that follows carries the original error's text.
    memory = isinstance(exc, duckdb.OutOfMemoryException) or "Out of Memory Error" in text
    # A spill refused because the disk is (nearly) full comes as an IO error
    # or, past DuckDB's own cap on the spill, as running out of memory.
    if (memory or isinstance(exc, (duckdb.IOException, OSError))) and any(
            s in text for s in ("No space left on device", "Disk quota exceeded", "max_temp_directory_size")):
        where = f" {temp_dir}" if temp_dir else ""
        return (f"out of disk space: the temporary directory{where} the engine spills to is full "
                "(the log files are not at fault)")
    if memory:
        limit = f" of {_resources.size_text(memory_limit)}" if memory_limit else ""
        return (f"out of memory: the report needs more than the engine's limit{limit} "
                "(the log files are not at fault); raise it with --memory-limit, for example --memory-limit 4GB")
    return None


@dataclasses.dataclass
class Source:
    """One base path: its files and, where the path tells, the host."""
    prefix: str
    host: str = ""
    files: dict = dataclasses.field(default_factory=dict)  # channel -> list[ChannelFile]
    parquet: str = ""  # the directory of a Parquet export (export.py), read in place of log files


@dataclasses.dataclass
class FileEntry:
    index: int
    source: int
    file: _files.ChannelFile
    read_path: str  # what the queries read: the file itself or its clean copy


class Store:
    """The files of one or more base paths and a DuckDB connection to query them."""

    def __init__(self, sources: Sequence[Source], diag: _records.Diagnostics, threads: int | None = None,
                 read_first: bool = True, stacks: bool = True, memory_limit: int | None = None):
        self.sources = list(sources)
        self.diag = diag
        self.entries: list[FileEntry] = []
        for si, src in enumerate(self.sources):
            for channel in _files.CHANNELS:
                for f in src.files.get(channel, []):
                    self.entries.append(FileEntry(len(self.entries), si, f, f.path))
        self._by_read_path = {e.read_path: e for e in self.entries}
        self._checked: set[int] = set()
        self._tmp = tempfile.mkdtemp(prefix="vexol-report-")
        self.threads, self.memory_limit = _resources.duckdb_budget(threads, memory_limit,
                                                                   machine=_resources.machine_memory())
        config = {"threads": self.threads, "temp_directory": self._tmp,
                  "memory_limit": f"{self.memory_limit // _resources.MIB}MB", "preserve_insertion_order": False}
        self.con = duckdb.connect(config=config)
        self._raw = False  # the files were read into the table raw
        self.read_first = read_first
        # Whether the table read once keeps whole call stacks.  The analyses
        # use only the innermost frame; whole stacks are a third of a kernel
        # line, and keeping them pushes that table past the memory cap.
        self.stacks = stacks

    def close(self) -> None:
        try:
            self.con.close()
        finally:
            shutil.rmtree(self._tmp, ignore_errors=True)

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # --- sources ---------------------------------------------------------

    def channel_entries(self, channels: Iterable[str], sources: Iterable[int] | None = None) -> list[FileEntry]:
        chans = set(channels)
        wanted = None if sources is None else set(sources)
        return [e for e in self.entries if e.file.channel in chans and (wanted is None or e.source in wanted)]

    def entry_for(self, read_path: str) -> FileEntry | None:
        return self._by_read_path.get(read_path)

    def scan_sql(self, entries: Sequence[FileEntry], cols: Sequence[str]) -> str:
        """A table expression over the files: the named columns plus "filename"
        (read from the table the files were read into, once they were)."""
        if self._raw:
            parts = []
            for table, (channels, have) in RAW_TABLES.items():
                mine = [e for e in entries if e.file.channel in channels]
                if not mine:
                    continue
                paths = ", ".join(sql_text(e.read_path) for e in mine)
                names = ", ".join(f'"{c}"' if c in have else f'NULL::{COLUMNS[c]} AS "{c}"' for c in cols)
                parts.append(f"SELECT {names}, filename FROM {table} WHERE filename IN ({paths})")
            return f"({' UNION ALL '.join(parts)})"
        return self._file_scan(entries, cols)

    @staticmethod
    def empty_scan(cols: Sequence[str]) -> str:
        """A table expression with the columns of a scan and no rows (for a channel with no files)."""
        names = ", ".join(f'NULL::{COLUMNS[c]} AS "{c}"' for c in cols)
        return f"(SELECT {names}, NULL::VARCHAR AS filename WHERE false)"

    def read_once(self) -> None:
        """Reads every file into the tables of RAW_TABLES, so that every later
        query reads the tables, not the files: the JSON is parsed once per report.

        The native reader takes each file it reads exactly as DuckDB would;
        a file it refuses (a damaged line, a number written as a string...)
        is read by DuckDB, with the cleaning of `run`."""
        if self._raw or not self.entries:
            return
        self.read_first = False  # this read goes to the files
        exports = sorted({s.parquet for s in self.sources if s.parquet})
        for table, (channels, cols) in RAW_TABLES.items():
            entries = [e for e in self.channel_entries(channels) if not self.sources[e.source].parquet]
            columns = ", ".join(f'"{c}" {COLUMNS[c]}' for c in cols)

            def fill(table=table, channels=channels, cols=cols, entries=entries, columns=columns) -> None:
                # The table anew each time: a retry reads every file again.
                self.con.execute(f"CREATE OR REPLACE TABLE {table} ({columns}, filename VARCHAR)")
                rest = [e for e in entries if not self._read_native(table, e, cols)]
                if rest:
                    self.run(lambda scan: f"INSERT INTO {table} {self._raw_select(scan, cols)}", rest, cols)
                for out in exports:
                    scan = f"({_export.duckdb_scan(out, cols, channels)})"
                    self.con.execute(f"INSERT INTO {table} {self._raw_select(scan, cols)}")

            self._with_fewer_threads_if_short(fill)
            self.compress()
        self._raw = True

    def _with_fewer_threads_if_short(self, read: Callable[[], Any]) -> Any:
        """Runs `read` (one table filled from its files, by either reader);
        where it runs out of memory (the readers' buffers grow with the
        threads, and with how wide the lines are), runs it again on half the
        threads, down to one.  `read` starts its table anew each time."""
        while True:
            try:
                return read()
            except ResourceError as exc:
                if self.threads <= 1 or not str(exc).startswith("out of memory"):
                    raise
                self.threads = max(1, self.threads // 2)
                self.con.execute(f"SET threads = {self.threads}")

    def compress(self) -> None:
        """Compresses the tables filled so far.  A large insert leaves some
        of its row groups uncompressed (a few hundred bytes a kernel: most of
        the memory cap for 300k kernels); compressed they take a few percent
        of that, and neither the next read nor the later statements spill."""
        try:
            self.con.execute("CHECKPOINT")
        except duckdb.Error as exc:
            self.raise_if_resource(exc)  # otherwise the tables stay as they are: slower, not wrong

    def _read_native(self, table: str, e: FileEntry, cols: Sequence[str]) -> bool:
        """Reads one file into `table` with the native reader; False (and the
        table as it was) when the reader is missing or refuses the file."""
        if _fastread is None or e.read_path != e.file.path:
            return False
        # Past a few parsing threads the one appender below sets the pace.
        fast_scan = _fastread.Scan(e.read_path, [_native_column(c, not self.stacks) for c in cols],
                                   threads=min(self.threads, 4))
        names = ", ".join(f'"{c}"' for c in cols)
        values = ", ".join(_native_value(c) for c in cols)
        path = sql_text(e.read_path)
        # An object with __arrow_c_stream__: DuckDB scans it without pyarrow.
        self.con.register("vexol_fast_scan", fast_scan)
        # The engine appends on all its threads: each compresses the row
        # groups it fills, which keeps the table small under the memory cap
        # (one appender is cheaper here but leaves the table uncompressed,
        # and the later statements pay for that by spilling).
        try:
            self.con.execute(f"INSERT INTO {table} ({names}, filename) SELECT {values}, {path} FROM vexol_fast_scan")
        except duckdb.Error as exc:
            self.raise_if_resource(exc)
            return False  # the statement failed whole: nothing of the file is in the table
        finally:
            self.con.unregister("vexol_fast_scan")
        held_back = fast_scan.deferred  # lines with nested values, read by DuckDB
        if held_back:
            extra = os.path.join(self._tmp, f"nested{e.index}.log")
            with open(extra, "wb") as f:
                f.write(held_back)
            scan = f"({self._raw_select(self._read_json([extra], cols), cols)})"
            try:
                self.con.execute(f"INSERT INTO {table} SELECT * REPLACE ({path} AS filename) FROM {scan}")
            except duckdb.Error as exc:
                self.raise_if_resource(exc)
                self.con.execute(f"DELETE FROM {table} WHERE filename = {path}")
                return False
            finally:
                os.remove(extra)
        return True

    def drop_sources(self, sources: Iterable[int]) -> None:
        """Leaves the files of the given sources out of every later query
        (the same records as another source's, filesets.repeated_sources)."""
        gone = set(sources)
        dropped = [e for e in self.entries if e.source in gone]
        self.entries = [e for e in self.entries if e.source not in gone]
        for e in dropped:
            del self._by_read_path[e.read_path]
        if self._raw and dropped:
            paths = ", ".join(sql_text(e.read_path) for e in dropped)
            for table in RAW_TABLES:
                self.con.execute(f"DELETE FROM {table} WHERE filename IN ({paths})")

    def keeps_read_tables(self) -> bool:
        """Whether the files were read into the tables of RAW_TABLES, so that
        views over them read no file (they stay until the store closes)."""
        return self._raw

    def release(self) -> None:
        """Drops the tables the files were read into, once the caller has
        built what it needs from them: the memory goes to the analyses
        instead of to spilling.  A later query reads the files again."""
        if self._raw:
            for table in RAW_TABLES:
                self.con.execute(f"DROP TABLE IF EXISTS {table}")
            self._raw = False

    def _raw_select(self, scan: str, cols: Sequence[str]) -> str:
        """The rows of the table read once: every column, or, without whole
        stacks, the innermost frame in place of the call stack (the same
        innermost frame, so every query reading it gives the same answer)."""
        if self.stacks or "stack_trace" not in cols:
            return f"SELECT * FROM {scan}"
        return f"SELECT * REPLACE (split_part(stack_trace, '|', -1) AS stack_trace) FROM {scan}"

    def _file_scan(self, entries: Sequence[FileEntry], cols: Sequence[str]) -> str:
        return self._read_json([e.read_path for e in entries], cols)

    @staticmethod
    def _read_json(read_paths: Sequence[str], cols: Sequence[str]) -> str:
        paths = ", ".join(sql_text(p) for p in read_paths)
        spec = ", ".join(f"{sql_text(c)}: {sql_text(COLUMNS[c])}" for c in cols)
        return (f"read_json([{paths}], format = 'newline_delimited', columns = {{{spec}}}, "
                "filename = true)")

    # --- queries ---------------------------------------------------------

    def run(self, build: Callable[[str], str], entries: Sequence[FileEntry], cols: Sequence[str],
            checked: Callable[[list], dict] | None = None, cursor=None) -> list:
        """Runs the query that `build(scan)` makes over the files and returns its rows.

        A file whose reading fails is read line by line and replaced by its
        clean copy, and the query runs again (unless it failed for lack of
        memory or disk space: ResourceError).  With `cursor`, the query runs
        on it and the caller fetches the rows (the files were checked before:
        a failure while fetching is an error).  With `checked`, the query's
        rows include per-file counts: `checked(rows)` maps each read path to
        (rows, unusable rows); files with unusable rows, or with more lines
        than rows, are cleaned the same way.
        """
        while True:
            if not entries:
                return []
            if self.read_first and not self._raw:
                self.read_once()
            sql = build(self.scan_sql(entries, cols))
            try:
                if cursor is not None:  # the caller fetches the rows as it goes
                    cursor.execute(sql)
                    return []
                rows = self.con.execute(sql).fetchall()
            except duckdb.Error as exc:
                self.raise_if_resource(exc)
                bad = self._failing_entry(str(exc), entries, cols)
                self._clean(bad)
                continue
            if checked is None:
                return rows
            counts = checked(rows)  # read path -> (rows, unusable rows)
            dirty = [e for e in entries if e.index not in self._checked and self._needs_cleaning(e, counts)]
            for e in entries:
                self._checked.add(e.index)
            if not dirty:
                return rows
            for e in dirty:
                self._clean(e)

    def stream(self, sql: str, batch: int = 8192) -> Iterable[tuple]:
        """The rows of a query over the store's tables, fetched in batches."""
        cur = self.con.cursor()
        cur.execute(sql)
        while True:
            chunk = cur.fetchmany(batch)
            if not chunk:
                break
            yield from chunk
        cur.close()

    def raise_if_resource(self, exc: BaseException) -> None:
        problem = resource_problem(exc, self._tmp, self.memory_limit)
        if problem is not None:
            raise ResourceError(problem) from exc

    def _needs_cleaning(self, e: FileEntry, counts: dict) -> bool:
        if e.read_path != e.file.path:
            return False  # already the clean copy
        return counts.get(e.read_path, (0, 0))[1] > 0

    def _failing_entry(self, message: str, entries: Sequence[FileEntry], cols: Sequence[str]) -> FileEntry:
        named = [e for e in entries if e.read_path in message]
        if named:
            return max(named, key=lambda e: len(e.read_path))
        for e in entries:  # the message did not say which file: try them one by one
            if e.read_path != e.file.path:
                continue
            try:
                self.con.execute(f"SELECT count(*) FROM {self.scan_sql([e], cols)}").fetchall()
            except duckdb.Error as exc:
                self.raise_if_resource(exc)
                return e
        raise _files.InputError(f"cannot read the log files: {message.splitlines()[0]}")

    def _clean(self, e: FileEntry) -> None:
        if e.read_path != e.file.path:
            raise _files.InputError(f"cannot read the clean copy of {e.file.path}")
        out = os.path.join(self._tmp, f"clean{e.index}.log")
        with open(out, "wb") as sink:
            for rec in _records.good_records(e.file, self.diag, check_readable):
                try:
                    data = json.dumps(rec, ensure_ascii=False, separators=(",", ":")).encode()
                except UnicodeEncodeError:
                    # An unpaired surrogate (\ud800 alone) has no UTF-8 form, and
                    # the engine refuses its escape as well.
                    self.diag.file_problem(f"{e.file.path}: a record with an unpaired surrogate escape skipped", True)
                    continue
                if len(data) > _files.MAX_LINE_BYTES:
                    # Rewriting made it longer (numbers such as 1E15 spelt out):
                    # the copy must stay readable.
                    self.diag.file_problem(f"{e.file.path}: a record longer than {_files.MAX_LINE_BYTES} "
                                           "bytes once rewritten skipped", True)
                    continue
                sink.write(data)
                sink.write(b"\n")
        old = e.read_path
        del self._by_read_path[e.read_path]
        e.read_path = out
        self._by_read_path[out] = e
        if self._raw:
            table, cols = next((t, c) for t, (chans, c) in RAW_TABLES.items() if e.file.channel in chans)
            self.con.execute(f"DELETE FROM {table} WHERE filename = {sql_text(old)}")
            self.con.execute(f"INSERT INTO {table} {self._raw_select(self._file_scan([e], cols), cols)}")


# How the native reader takes each column: flat values as they are; the host
# sample as its fields (rebuilt into the struct by _native_value); device
# samples only as an empty list (a line with samples, or with the static
# device list, is read by DuckDB).
_NATIVE_STRUCTS = {HOST_SAMPLE: [("cpu_pct", "DOUBLE"), ("ram_used_mib", "UBIGINT"), ("ram_total_mib", "UBIGINT")]}


def _native_column(col: str, innermost_frame: bool) -> tuple:
    sql_type = COLUMNS[col]
    fields = _NATIVE_STRUCTS.get(sql_type, [])
    kind = "STRUCT" if fields else "EMPTY_LIST" if sql_type == DEVICE_SAMPLE else sql_type
    return col, kind, innermost_frame and col == "stack_trace", fields


def _native_value(col: str) -> str:
    """The SQL that turns the native reader's columns for `col` into its value."""
    sql_type = COLUMNS[col]
    fields = _NATIVE_STRUCTS.get(sql_type)
    if fields:
        packed = ", ".join(f'{f} := "{col}.{f}"' for f, _ in fields)
        return f'CASE WHEN "{col}" THEN struct_pack({packed}) END::{sql_type}'
    if sql_type == DEVICE_SAMPLE:
        return f'CASE WHEN "{col}" THEN []::{sql_type} END'
    if _fastread_flat(sql_type):
        return f'"{col}"'
    return f"NULL::{sql_type}"


def _fastread_flat(sql_type: str) -> bool:
    return sql_type in ("VARCHAR", "BIGINT", "UBIGINT", "DOUBLE", "BOOLEAN")


_INT_RANGE = {"BIGINT": (-(1 << 63), (1 << 63) - 1), "UBIGINT": (0, (1 << 64) - 1)}
_DEVICE_FIELDS = {"id": "BIGINT", "used_mib": "UBIGINT", "total_mib": "UBIGINT", "util_gpu": "UBIGINT",
                  "util_mem": "UBIGINT", "temp_c": "UBIGINT", "power_mw": "UBIGINT", "throttle_pwr": "BIGINT",
                  "throttle_therm": "BIGINT", "name": "VARCHAR", "uuid": "VARCHAR"}


def _check_value(key: str, value: Any, sql_type: str) -> None:
    if value is None:
        return
    if sql_type in _INT_RANGE:
        lo, hi = _INT_RANGE[sql_type]
        if isinstance(value, str) and value.isascii() and value.isdigit():
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
            raise _records.BadRecord(f'field "{key}" is not an integer in range')
    elif sql_type == "DOUBLE":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise _records.BadRecord(f'field "{key}" is not a number')
    elif sql_type == "BOOLEAN":
        if not isinstance(value, bool):
            raise _records.BadRecord(f'field "{key}" is not true or false')
    elif sql_type == "VARCHAR":
        if isinstance(value, (dict, list)):
            raise _records.BadRecord(f'field "{key}" is not a string')
    elif sql_type == HOST_SAMPLE:
        if not isinstance(value, dict):
            raise _records.BadRecord(f'field "{key}" is not an object')
        _check_value(f"{key}.cpu_pct", value.get("cpu_pct"), "DOUBLE")
        for sub in ("ram_used_mib", "ram_total_mib"):
            _check_value(f"{key}.{sub}", value.get(sub), "UBIGINT")
    elif sql_type == DEVICE_SAMPLE:
        if not isinstance(value, list) or not all(isinstance(d, dict) for d in value):
            raise _records.BadRecord(f'field "{key}" is not an array of objects')
        for d in value:
            for sub, sub_type in _DEVICE_FIELDS.items():
                _check_value(f"{key}.{sub}", d.get(sub), sub_type)


def check_readable(rec: dict) -> None:
    """Raises records.BadRecord for a record the engine cannot read (a field of
    the wrong kind), so a clean copy never fails to read."""
    for key, sql_type in COLUMNS.items():
        _check_value(key, rec.get(key), sql_type)


def fetch_json(value: Any) -> Any:
    """A JSON column's value as Python data (None stays None)."""
    if value is None or (isinstance(value, str) and _records.too_deep(value)):
        return None  # the json module would recurse once per level
    try:
        return json.loads(value)
    except (TypeError, ValueError):
        return None
