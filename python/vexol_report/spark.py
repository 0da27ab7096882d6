"""The report on Spark: the same statements as on DuckDB, translated.

Every query of the report (load.py, facts.py, analyses.py) is written once,
in DuckDB's SQL dialect.  On Spark the engine layer here translates each
statement with SQLGlot (dialect.py) and runs it with `spark.sql`; a few
DuckDB statements that are not queries (CREATE OR REPLACE TABLE ... AS,
INSERT ... VALUES, DROP TABLE) become cached temporary views.  `SparkStore`
has the surface of engine.Store, so load, facts and the analyses do not
know which engine runs them.

Reading.  The channel files (plain or gzip-compressed, local paths or any
URI Spark reads) are read by Spark's JSON reader with the report's schema.
A line that is not JSON, or holds a field of the wrong type, comes back as
a corrupt record; a record that lacks what the report needs fails the same
check the DuckDB path makes (schema.valid_sql).  Both are counted per file,
reported and skipped, never a failure of the report.
"""

from __future__ import annotations

import os
import re
import sys
import urllib.parse
from decimal import Decimal
from typing import Any, Callable, Iterable, Sequence

from . import dialect as _dialect
from . import engine as _engine
from . import export as _export
from . import files as _files
from . import records as _records
from . import resources as _resources
from . import schema as _schema

MISSING = ("--engine spark needs PySpark and a Java runtime (17 or newer): "
           "pip install 'vexol[spark]' and, on Debian, apt-get install openjdk-17-jre-headless")

# A few partitions suit a report's aggregates (thousands of rows, not
# billions); Spark's default of 200 makes each small shuffle slow.
SHUFFLE_PARTITIONS = 4
DRIVER_MEMORY = "2g"

_session = None


def spark_session(options: _resources.EngineOptions = _resources.EngineOptions(engine="spark")):
    """The process's SparkSession: Spark Connect when SPARK_REMOTE is set,
    else `options.master` (default local[*]).  The first call's options
    make the session; before its first statement, the translation's probes
    run on it (check_translation)."""
    global _session
    if _session is not None:
        return _session
    try:
        from pyspark.sql import SparkSession
        import sqlglot  # noqa: F401  (the translation needs it too)
    except ImportError:
        raise _files.InputError(MISSING) from None
    # Spark's Python workers must run this interpreter (same minor version).
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    _dialect.check_version()
    partitions = str(options.spark_partitions or SHUFFLE_PARTITIONS)
    builder = SparkSession.builder.appName("vexol-report")
    if not os.environ.get("SPARK_REMOTE"):
        builder = (builder.master(options.master or "local[*]")
                   .config("spark.ui.enabled", "false")
                   .config("spark.ui.showConsoleProgress", "false")
                   # DuckDB's semantics: a division by zero or a failed cast is NULL, not an error
                   .config("spark.sql.ansi.enabled", "false")
                   .config("spark.sql.shuffle.partitions", partitions)
                   .config("spark.driver.memory", options.spark_driver_memory or DRIVER_MEMORY))
    try:
        session = builder.getOrCreate()
    except Exception as exc:  # no Java, no cluster: one sentence, not a traceback
        first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise _files.InputError(f"cannot start Spark ({first}); {MISSING}") from None
    if not os.environ.get("SPARK_REMOTE"):
        session.sparkContext.setLogLevel("ERROR")
    # Spark 4's RemoveRedundantAliases leaves an unresolved plan (PLAN_VALIDATION_FAILED_RULE_IN_BATCH)
    # for the GPU busy segments (a running sum and lead() over a union of a
    # cached table's starts and ends); the rule only renames, so leaving it out
    # changes no result.
    session.conf.set("spark.sql.optimizer.excludedRules",
                     "org.apache.spark.sql.catalyst.optimizer.RemoveRedundantAliases")
    if os.environ.get("SPARK_REMOTE"):
        session.conf.set("spark.sql.ansi.enabled", "false")
        session.conf.set("spark.sql.shuffle.partitions", partitions)
    check_translation(session)
    _session = session
    return _session


def check_translation(session) -> None:
    """Runs each of the translation's probes on DuckDB and, translated, on
    `session`; a difference is an error naming the probe, before any
    number of the report is computed."""
    import duckdb
    for sql in _dialect.probes():
        want = [tuple(_plain(v) for v in r) for r in duckdb.sql(sql).fetchall()]
        try:
            got = [tuple(_plain(v) for v in r) for r in session.sql(_dialect.to_spark(sql, {})).collect()]
        except Exception as exc:
            first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise _dialect.UntranslatableStatement(
                f"--engine spark: SQLGlot {_dialect.sqlglot.__version__} translates this statement into one "
                f"that fails on Spark ({first}): {sql}") from None
        if got != want:
            raise _dialect.UntranslatableStatement(
                f"--engine spark: SQLGlot {_dialect.sqlglot.__version__} translates this statement with "
                f"another result ({got!r} on Spark, {want!r} on DuckDB): {sql}")


# How a JVM that ran out of memory says so, in a Spark error's text.
_JVM_OUT_OF_MEMORY = ("java.lang.OutOfMemoryError", "Java heap space", "GC overhead limit exceeded")


def resource_problem(exc: BaseException) -> str | None:
    """The sentence for a Spark error caused by a lack of memory (None for
    any other error): Spark's driver or an executor ran out of heap."""
    text = f"{type(exc).__name__}: {exc}"
    if not any(s in text for s in _JVM_OUT_OF_MEMORY):
        return None
    return ("out of memory: Spark ran out of Java heap (the log files are not at fault); give its driver more "
            "with --spark-driver-memory, for example --spark-driver-memory 8g (default " + DRIVER_MEMORY + "), "
            "or run on a cluster with --master")


def raise_if_resource(exc: BaseException) -> None:
    problem = resource_problem(exc)
    if problem is not None:
        raise _engine.ResourceError(problem) from exc


def _plain(v: Any) -> Any:
    """Spark's values as DuckDB's Python client gives them."""
    if isinstance(v, Decimal):
        return int(v) if v == v.to_integral_value() else float(v)
    if isinstance(v, list):
        return [_plain(x) for x in v]
    if hasattr(v, "asDict"):
        return {k: _plain(x) for k, x in v.asDict().items()}
    return v


_CREATE_AS = re.compile(r"^\s*CREATE\s+OR\s+REPLACE\s+TABLE\s+(\w+)\s+AS\s+(.*)$", re.S | re.I)
_CREATE_COLS = re.compile(r"^\s*CREATE\s+OR\s+REPLACE\s+TABLE\s+(\w+)\s*\((.*)\)\s*$", re.S | re.I)
_INSERT = re.compile(r"^\s*INSERT\s+INTO\s+(\w+)\s+VALUES", re.I)
_DROP = re.compile(r"^\s*DROP\s+TABLE\s+(\w+)\s*$", re.I)


def _literal(v: Any) -> str:
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(v)


class SparkConnection:
    """The part of a DuckDB connection the report uses, on a SparkSession:
    execute (with $name parameters), fetchall/fetchone/fetchmany,
    description, executemany for INSERT ... VALUES, cursor."""

    def __init__(self, spark):
        self.spark = spark
        self.description: list = []
        self._rows: list = []
        self._views: dict = {}  # name -> cached DataFrame
        self._schema: dict = {}  # name -> {column: DuckDB type}, for the translation
        # Each definition of a table gets a view name of its own, and a view is
        # never dropped while a later one may read it: over Spark Connect a
        # view's plan names the views it reads and is resolved again each
        # time it runs, so replacing or dropping a view it names would change
        # or break it.
        self._remote = bool(os.environ.get("SPARK_REMOTE"))
        self._names: dict = {}  # name -> the temporary view that holds it now
        self._defined = 0
        self._kept: list = []  # views dropped by name but still registered (Spark Connect)

    def cursor(self) -> "SparkConnection":
        return self

    def close(self) -> None:
        for df in self._views.values():
            try:
                df.unpersist()
            except Exception:  # the session may be gone already
                pass
        for view in self._kept + list(self._names.values()):
            try:
                self.spark.catalog.dropTempView(view)
            except Exception:
                pass
        self._views.clear()
        self._names.clear()
        self._kept.clear()

    def table(self, name: str):
        return self.spark.table(self._names.get(name, name))

    def dataframe(self, sql: str, params: dict | None = None):
        for name, value in (params or {}).items():
            literal = _schema.sql_text(value) if isinstance(value, str) else str(value)
            sql = sql.replace(f"${name}", literal)
        return self.spark.sql(_dialect.to_spark(sql, self._schema, self._names))

    def view(self, name: str, df) -> None:
        old = self._views.pop(name, None)
        df = df.persist()
        self._defined += 1
        physical = f"{name}_v{self._defined}"
        df.createOrReplaceTempView(physical)
        self._forget(name)
        self._names[name] = physical
        self._views[name] = df
        self._schema[name] = {f.name: _dialect.duckdb_type(f.dataType.simpleString()) for f in df.schema.fields}
        if old is not None:
            old.unpersist()

    def execute(self, sql: str, params: dict | None = None) -> "SparkConnection":
        try:
            return self._execute(sql, params)
        except Exception as exc:
            raise_if_resource(exc)
            raise

    def _execute(self, sql: str, params: dict | None = None) -> "SparkConnection":
        self.description, self._rows = [], []
        m = _CREATE_AS.match(sql)
        if m:
            self.view(m.group(1), self.dataframe(m.group(2), params))
            return self
        m = _CREATE_COLS.match(sql)
        if m:
            cols = ", ".join(f"CAST(NULL AS {_dialect.spark_type(t.split(None, 1)[1])}) AS {t.split(None, 1)[0]}"
                             for t in (c.strip() for c in m.group(2).split(",")))
            self.view(m.group(1), self.dataframe(f"SELECT {cols} WHERE 1 = 0"))
            return self
        m = _DROP.match(sql)
        if m:
            df = self._views.pop(m.group(1), None)
            self._schema.pop(m.group(1), None)
            self._forget(m.group(1))
            if df is not None:
                df.unpersist()
            return self
        df = self.dataframe(sql, params)
        self.description = [(f.name,) for f in df.schema.fields]
        self._rows = [tuple(_plain(v) for v in r) for r in df.collect()]
        return self

    def _forget(self, name: str) -> None:
        """The name no longer stands for its view; the view itself goes now,
        or, over Spark Connect, when the connection closes."""
        physical = self._names.pop(name, None)
        if physical is None:
            return
        if self._remote:
            self._kept.append(physical)
        else:
            self.spark.catalog.dropTempView(physical)

    def executemany(self, sql: str, rows: Iterable[Sequence]) -> None:
        m = _INSERT.match(sql)
        if not m:
            raise ValueError(f"not supported on Spark: {sql}")
        name = m.group(1)
        old = self._views[name]
        values = ", ".join("(" + ", ".join(_literal(v) for v in r) + ")" for r in rows)
        if not values:
            return
        # Rows as SQL literals: a DataFrame made from Python objects would
        # need Python workers on the executors.
        cols = ", ".join(f.name for f in old.schema.fields)
        added = self.spark.sql(f"SELECT * FROM VALUES {values} AS t({cols})")
        self.view(name, old.unionByName(added.selectExpr(
            *[f"CAST({f.name} AS {f.dataType.simpleString()}) AS {f.name}" for f in old.schema.fields])))

    def fetchall(self) -> list:
        rows, self._rows = self._rows, []
        return rows

    def fetchone(self):
        return self._rows.pop(0) if self._rows else None

    def fetchmany(self, n: int) -> list:
        rows, self._rows = self._rows[:n], self._rows[n:]
        return rows


def _local_uri(path: str) -> str:
    return path if "://" in path else "file://" + urllib.parse.quote(os.path.abspath(path))


def _same_file(uri: str) -> str:
    """A file name as Spark reports it, as a comparable key."""
    p = urllib.parse.urlparse(uri)
    if p.scheme in ("", "file"):
        return os.path.abspath(urllib.parse.unquote(p.path))
    return uri


class SparkStore:
    """engine.Store's surface on Spark: the files are read once into the
    cached view `raw`, and every query reads that view."""

    def __init__(self, sources: Sequence[_engine.Source], diag: _records.Diagnostics,
                 options: _resources.EngineOptions = _resources.EngineOptions(engine="spark")):
        self.sources = list(sources)
        self.diag = diag
        self.entries: list[_engine.FileEntry] = []
        for si, src in enumerate(self.sources):
            for channel in _files.CHANNELS:
                for f in src.files.get(channel, []):
                    self.entries.append(_engine.FileEntry(len(self.entries), si, f, f.path))
        self._by_key = {(e.file.path if self.sources[e.source].parquet else _same_file(_local_uri(e.file.path))): e
                        for e in self.entries}
        self.con = SparkConnection(spark_session(options))
        self._read()

    def close(self) -> None:
        self.con.close()

    def __enter__(self) -> "SparkStore":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def channel_entries(self, channels: Iterable[str], sources: Iterable[int] | None = None) -> list:
        chans = set(channels)
        wanted = None if sources is None else set(sources)
        return [e for e in self.entries if e.file.channel in chans and (wanted is None or e.source in wanted)]

    def entry_for(self, read_path: str):
        if not read_path:
            return None
        return self._by_key.get(read_path) or self._by_key.get(_same_file(read_path))

    def scan_sql(self, entries: Sequence[_engine.FileEntry], cols: Sequence[str]) -> str:
        names = ", ".join(f'"{c}"' for c in cols)
        if len(entries) == len(self.channel_entries({e.file.channel for e in entries})):
            chans = ", ".join(_schema.sql_text(c) for c in sorted({e.file.channel for e in entries}))
            return f"(SELECT {names}, filename FROM raw WHERE channel IN ({chans}))"
        keys = ", ".join(_schema.sql_text(self._uri[e.index]) for e in entries if e.index in self._uri) or "NULL"
        return f"(SELECT {names}, filename FROM raw WHERE filename IN ({keys}))"

    def run(self, build: Callable[[str], str], entries: Sequence, cols: Sequence[str],
            checked: Callable[[list], dict] | None = None, cursor=None) -> list:
        if cursor is not None:
            raise _files.InputError("this command runs on DuckDB only (leave out --engine spark)")
        if not entries:
            return []
        rows = self.con.execute(build(self.scan_sql(entries, cols))).fetchall()
        if checked is not None:
            checked(rows)
        return rows

    def stream(self, sql: str, batch: int = 8192) -> Iterable[tuple]:
        yield from self.con.execute(sql).fetchall()

    def read_once(self) -> None:
        """The files were read when the store was made."""

    def release(self) -> None:
        """Keeps the raw view: it is the only copy of what was read (a query
        cannot go back to the files), and Spark spills it to disk itself."""

    # --- reading ---------------------------------------------------------------

    def _read(self) -> None:
        self._uri: dict[int, str] = {}
        spark = self.con.spark
        if not self.entries:
            cols = _dialect.spark_schema(_schema.COLUMNS)
            self.con.view("raw", spark.sql(
                "SELECT " + ", ".join(f"CAST(NULL AS {t}) AS `{c}`" for c, t in cols.items())
                + ", CAST(NULL AS STRING) AS filename, CAST(NULL AS STRING) AS channel WHERE 1 = 0"))
            return
        from pyspark.sql import functions as F
        schema = ", ".join(f"`{c}` {t}" for c, t in _dialect.spark_schema(_schema.COLUMNS).items())
        reader = (spark.read.schema(schema + ", `_corrupt_record` STRING")
                  .option("mode", "PERMISSIVE").option("columnNameOfCorruptRecord", "_corrupt_record"))
        try:
            logs = [e for e in self.entries if not self.sources[e.source].parquet]
            frames = []
            if logs:
                paths = [p for e in logs for p in self._expand(_local_uri(e.file.path))]
                if not paths:
                    raise _files.InputError("no log files found at " + ", ".join(e.file.path for e in logs))
                df = reader.json(paths)
                df = df.withColumn("filename", F.input_file_name())
                frames.append(df.withColumn("channel", F.regexp_extract("filename", _CHANNEL_RE, 1)))
            for out in sorted({s.parquet for s in self.sources if s.parquet}):
                frames += [self._parquet(d, out) for d in _export.table_dirs(out)]
            df = frames[0]
            for more in frames[1:]:
                df = df.unionByName(more)
            self.con.view("raw_lines", df)
            valid = _schema.valid_sql(list(_schema.COLUMNS))
            self.con.view("lines", self.con.dataframe(
                f"SELECT *, _corrupt_record IS NOT NULL OR NOT {valid} AS bad FROM raw_lines"))
            self.con.execute("DROP TABLE raw_lines")
            counts = self.con.execute("SELECT filename, count(*) FILTER (WHERE bad) AS bad FROM lines "
                                      "GROUP BY filename").fetchall()
        except Exception as exc:
            if isinstance(exc, (_files.InputError, _engine.ResourceError)):
                raise
            raise_if_resource(exc)
            first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise _files.InputError(f"Spark cannot read the log files: {first}") from None
        for filename, bad in counts:
            e = self.entry_for(filename)
            if e is not None:
                self._uri[e.index] = filename
            if bad:
                self.diag.bad_lines += bad
                self.diag.note(f"{_same_file(filename)}: {bad} bad lines skipped (not JSON, a field of the "
                               "wrong type, or a record without what the report needs)")
        self.con.view("raw", self.con.table("lines").filter("NOT bad").drop("_corrupt_record", "bad"))
        self.con.table("raw").count()  # filled from the cached lines before they go
        self.con.execute("DROP TABLE lines")


    def _expand(self, pattern: str) -> list[str]:
        """The files a URI pattern names (none: no path, so that a channel
        without files is no error), listed by Hadoop's file system where the
        session has one (not over Spark Connect, where Spark expands it)."""
        if "://" not in pattern or not any(ch in pattern for ch in "*?{["):
            return [pattern]
        try:
            jvm = self.con.spark.sparkContext._jvm
            conf = self.con.spark.sparkContext._jsc.hadoopConfiguration()
        except Exception:
            return [pattern]
        path = jvm.org.apache.hadoop.fs.Path(pattern)
        found = path.getFileSystem(conf).globStatus(path)
        return [str(f.getPath().toString()) for f in found] if found is not None else []

    def _parquet(self, table_dir: str, out: str):
        """One table of an export as rows of the raw view: the report's columns
        with their types; the records' file stands for their host and channel."""
        from pyspark.sql import functions as F
        df = self.con.spark.read.parquet(_local_uri(table_dir))
        have = set(df.columns)  # an older export lacks the fields added since
        cols = [(F.col(f"`{c}`") if c in have else F.lit(None)).cast(t).alias(c)
                for c, t in _dialect.spark_schema(_schema.COLUMNS).items()]
        name = F.concat(F.lit(out + "#"), F.coalesce(F.col("host_name"), F.lit("")), F.lit("#"), F.col("channel"))
        return df.select(*cols, F.lit(None).cast("string").alias("_corrupt_record"), name.alias("filename"),
                         F.col("channel"))


_CHANNEL_RE = r"\.(device|scope|system)(\.[0-9]+)?\.log(\.gz)?$"

