"""One pass over the log files: the sessions and the aggregates the tables need.

Two queries read everything: one over the device channel (kernels and
memory operations, one row per name, scope, launch shape and stream), one
over the scope and system channels (scope records, profile samples per
source line).  Both also count records per file and session, which gives
the sessions and checks the files (see engine).  The median duration of
each kernel name is counted out in a few more grouped counts (medians.py).
What comes back, and what the engine holds, is bounded by the number of distinct
names, scopes, shapes and source lines, whatever the size of the log.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Iterable, Sequence

from . import engine as _engine
from . import export as _export
from . import files as _files
from . import filesets as _filesets
from . import medians as _medians
from . import records as _records
from . import resources as _resources
from . import schema as _schema

# --- the device channel -------------------------------------------------------

_DEV_COLS = ["type", "pid", "session_id", "ts_ns", "name", "has_details", "device_id", "stream_id",
             "user_scope", "scope_depth", "start_ns", "end_ns", "grid", "block", "dyn_shared_bytes", "num_regs",
             "static_shared_bytes", "occupancy", "limiting_resource", "bytes", "copy_kind",
             # read only by the trace export; counted here so that a file it cannot read is cleaned first
             "corr_id", "max_active_blocks", "src_kind", "dst_kind", "stack_trace"]

# Grouping columns of the device query: one row per file, session, record type, kernel name
# or copy kind, scope, launch shape and stream.  Everything but the median adds up from
# these rows.  The session facts (app, static devices) come from the init record's copy in the other channels.
_DEV_KEYS = ["filename", "session_id", "type", "pid", "label", "user_scope", "scope_depth", "has_details",
             "occupancy", "limiting_resource", "grid", "block", "num_regs", "shared", "device", "stream"]

# Session-level aggregates of the scope and system query (after the grouping keys).
_SESSION_AGGS = f"""count(*) AS n, count(*) FILTER (WHERE NOT ok) AS bad,
    min({_schema.T_FIRST}) AS t_first, max({_schema.T_LAST}) AS t_last,
    any_value(app) FILTER (WHERE type = 'init' AND app <> '') AS init_app,
    any_value(app) FILTER (WHERE app <> '') AS any_app,
    any_value(log_path) FILTER (WHERE type = 'init') AS log_path,
    any_value(cuda_static_devices) FILTER (WHERE type = 'init') AS static_devices,
    max(len(devices)) AS max_devices"""


def _device_rows(scan: str) -> str:
    """The device records with what the grouping reads: whether each is
    usable, its duration, its label, device and stream."""
    valid = _schema.valid_sql(_DEV_COLS)
    return f"""
WITH checked AS (SELECT *, {valid} AS ok FROM {scan})
-- Only a usable row's times are subtracted: a bad row's may overflow.
SELECT *, CASE WHEN ok THEN end_ns - start_ns END AS dur,
  CASE WHEN type = 'kernel_event' THEN name WHEN type = 'memset_event' THEN 'Memset'
       WHEN type = 'memcpy_event' THEN 'Memcpy ' || coalesce(copy_kind, 'Unknown') END AS label,
  coalesce(static_shared_bytes, 0) + coalesce(dyn_shared_bytes, 0) AS shared,
  TRY_CAST(device_id AS BIGINT) AS device, TRY_CAST(stream_id AS BIGINT) AS stream
FROM checked"""


def _device_query(scan: str) -> str:
    keys = ", ".join(_DEV_KEYS)
    return f"""
WITH src AS ({_device_rows(scan)})
SELECT 0 AS g, {keys},
  count(*) AS n, count(*) FILTER (WHERE NOT ok) AS bad,
  min({_schema.T_FIRST}) AS t_first, max({_schema.T_LAST}) AS t_last,
  sum(dur) AS total, min(dur) AS dmin, max(dur) AS dmax, sum(dur::HUGEINT * dur) AS sq,
  sum(bytes) AS btotal, min(bytes) AS bmin, max(bytes) AS bmax,
  count(corr_id) + count(max_active_blocks) + count(src_kind) + count(dst_kind) + count(stack_trace) AS read_all,
  NULL AS init_app, NULL AS any_app, NULL AS log_path, NULL AS static_devices, NULL AS max_devices
FROM src GROUP BY {keys}"""


def _kernel_medians(store) -> dict:
    """(session id, kernel name) -> the median duration (medians.exact: bounded memory)."""
    entries = store.channel_entries(["device"])
    if not entries:
        return {}
    return _medians.exact(store.con, lambda build: store.run(build, entries, _DEV_COLS),
                          lambda scan: f"({_device_rows(scan)}) AS src", "src.type = 'kernel_event'",
                          ["src.session_id", "src.label"], "src.dur")


# --- the scope and system channels --------------------------------------------

_SS_COLS = ["type", "pid", "app", "session_id", "ts_ns", "name", "start_ns", "end_ns", "log_path",
            "cuda_static_devices", "devices", "sample_count", "stall_reason", "reason_name", "metric_name",
            "metric_value", "source_file", "function_name", "source_line"]
# Grouping columns of the scope and system query: per file, session, record type, and for
# profile samples per source line, stall reason and metric.
_SS_KEYS = ["filename", "session_id", "type", "pid", "source_file", "source_line", "function_name", "reason",
            "metric_name"]


def _scope_query(scan: str) -> str:
    valid = _schema.valid_sql(_SS_COLS)
    keys = ", ".join(_SS_KEYS)
    return f"""
WITH src AS (
  SELECT * REPLACE (coalesce(source_file, '') AS source_file, coalesce(source_line, 0) AS source_line,
                    coalesce(function_name, '') AS function_name),
    {valid} AS ok,
    CASE WHEN coalesce(sample_count, 0) > 0
         THEN coalesce(nullif(reason_name, ''), 'Stall_' || coalesce(stall_reason, 0)) END AS reason
  FROM {scan})
SELECT 0 AS g, {keys}, {_SESSION_AGGS},
  sum(sample_count) FILTER (WHERE type = 'profile_sample' AND sample_count > 0) AS samples,
  min(coalesce(stall_reason, 0)) FILTER (WHERE type = 'profile_sample' AND sample_count > 0) AS reason_index,
  sum(metric_value::HUGEINT) FILTER (WHERE type = 'profile_sample' AND metric_name <> '') AS metric_total
FROM src
GROUP BY {keys}"""


# --- the result -------------------------------------------------------------------

@dataclasses.dataclass
class NameGroup:
    """Kernels of one name, or memory operations of one kind, in one session."""
    session_id: str
    is_memory: bool
    label: str
    n: int
    total: int
    dmin: int
    dmax: int
    sq: int
    median: float | None
    btotal: int
    bmin: int
    bmax: int


@dataclasses.dataclass
class ShapeGroup:
    """Kernels of one name with one launch shape, scope and occupancy."""
    session_id: str
    name: str
    user_scope: str
    scope_depth: int
    has_details: bool
    occupancy: float
    limiting: str
    grid: str
    block: str
    num_regs: int
    shared: int
    n: int
    total: int


@dataclasses.dataclass
class StallGroup:
    session_id: str
    source_file: str
    source_line: int
    function_name: str
    reason: str
    samples: int
    reason_index: int = 0  # the reason's index: ties between reasons go to the lower one


@dataclasses.dataclass
class MetricGroup:
    session_id: str
    function_name: str
    source_file: str
    source_line: int
    metric: str
    value: int


@dataclasses.dataclass
class LogSet:
    sources: list  # engine.Source
    store: _engine.Store
    sessions: dict  # session_id -> Session
    records: int = 0
    names: list = dataclasses.field(default_factory=list)
    shapes: list = dataclasses.field(default_factory=list)
    stalls: list = dataclasses.field(default_factory=list)
    metrics: list = dataclasses.field(default_factory=list)

    @property
    def prefix(self) -> str:
        # A Parquet export is one source per host and process under one path: named once.
        return ", ".join(dict.fromkeys(s.prefix for s in self.sources))

    def ordered_sessions(self) -> list:
        """Sessions oldest first: by start time (the init record, else the
        earliest time seen), then by the order they first appear in the files,
        then by id (two sessions of one file that start together)."""
        def key(s):
            t = s.start_ts
            return (t is None, t if t is not None else 0, s.first_seen, s.session_id)
        return sorted(self.sessions.values(), key=key)


def open_store(options: _resources.EngineOptions, sources: Sequence[_engine.Source], diag: _records.Diagnostics,
               stacks: bool = True):
    """The store that runs the report's queries: DuckDB embedded, or Spark
    (spark.py) for logs past what one machine should read."""
    if options.engine == "spark":
        from . import spark as _spark  # only here: it needs the optional SQLGlot
        return _spark.SparkStore(sources, diag, options)
    return _engine.Store(sources, diag, threads=options.threads, stacks=stacks, memory_limit=options.memory_limit)


def open_logs(paths: Sequence[str], diag: _records.Diagnostics, stacks: bool = False,
              options: _resources.EngineOptions = _resources.EngineOptions()) -> LogSet:
    """Finds the files of the given base paths or directories and reads them
    with DuckDB or Spark (raises files.InputError when there is nothing to
    read).  Without `stacks` only the innermost frame of each call stack is
    kept (see engine.Store)."""
    sources = []
    exports = [p for p in paths if _export.is_export(p)]
    for out in exports:
        for host in _export.hosts(out):
            sources.append(_engine.Source(prefix=out, host=host, parquet=out, files={
                c: [_files.ChannelFile(_export.pseudo_path(out, host, c), c, 0, False)] for c in _files.CHANNELS}))
    uris = [p for p in paths if _is_uri(p)]
    if uris and options.engine != "spark":
        raise _files.InputError(f"{uris[0]}: only --engine spark reads URIs (object stores, HDFS)")
    for uri in uris:
        sources.append(_engine.Source(prefix=uri, files={
            c: [_files.ChannelFile(g, c, 0, False)] for c in _files.CHANNELS for g in [_uri_glob(uri, c)]}))
    logs_paths = [p for p in paths if p not in exports and p not in uris]
    listings = _files.Listings()  # each directory listed once, however many base paths it holds
    for prefix, host in (_files.find_sources(logs_paths, listings) if logs_paths else []):
        src = _engine.Source(prefix=prefix, host=host)
        for channel in _files.CHANNELS:
            found, shadowed = _files.scan_channel(prefix, channel, listings)
            src.files[channel] = found
            for path in shadowed:
                diag.note(f"{path}: ignored, the compressed file of the same number is read instead")
            if not found:
                diag.note(f"{prefix}.{channel}.log: missing, no {channel} records read")
        sources.append(src)
    store = open_store(options, sources, diag, stacks)
    try:
        logs = LogSet(sources=sources, store=store, sessions={})
        _read(logs)
    except BaseException:
        store.close()
        raise
    diag.finish()
    return logs


def _is_uri(path: str) -> bool:
    return "://" in path


def _uri_glob(uri: str, channel: str) -> str:
    """The files of one channel under a URI that Spark reads: a base path
    (s3a://bucket/run.log) or a directory (ending in "/": its base paths and
    those of its sub-directories).  Spark expands the pattern."""
    if uri.endswith("/"):
        return f"{uri}{{*,*/*}}.{channel}*.log*"
    return f"{_files.base_prefix(uri)}.{channel}*.log*"


def _per_file(rows: list, g_file: int) -> dict:
    counts: dict = {}
    for r in rows:
        if r[0] == g_file:
            n, bad = counts.get(r[1], (0, 0))
            counts[r[1]] = (n + r.n, bad + r.bad)
    return counts


class _Row(tuple):
    """A result row with its columns also reachable by name."""
    names: dict = {}

    def __getattr__(self, item: str) -> Any:
        try:
            return self[type(self).names[item]]
        except KeyError:
            raise AttributeError(item) from None


def named_rows(cursor) -> Iterable[_Row]:
    """The rows of an executed cursor, fetched in batches, with named columns."""
    names = {d[0]: i for i, d in enumerate(cursor.description)}
    cls = type("Row", (_Row,), {"names": names})
    while True:
        chunk = cursor.fetchmany(8192)
        if not chunk:
            break
        for r in chunk:
            yield cls(r)


def _named(cursor_rows: list, description) -> list:
    names = {d[0]: i for i, d in enumerate(description)}
    cls = type("Row", (_Row,), {"names": names})
    return [cls(r) for r in cursor_rows]


def _query(store: _engine.Store, build, entries, cols, g_file) -> list:
    holder: dict = {}

    def checked(rows):
        named = _named(rows, store.con.description)
        holder["rows"] = named
        return _per_file(named, g_file)

    store.run(build, entries, cols, checked)
    return holder.get("rows", [])


def _read(logs: LogSet) -> None:
    store = logs.store
    dev_rows = _query(store, _device_query, store.channel_entries(["device"]), _DEV_COLS, 0)
    ss_rows = _query(store, _scope_query, store.channel_entries(["scope", "system"]), _SS_COLS, 0)
    repeated = _filesets.repeated_sources(store, logs.sources, dev_rows + ss_rows, store.diag.note)
    if repeated:
        store.drop_sources(repeated)
        dev_rows = _query(store, _device_query, store.channel_entries(["device"]), _DEV_COLS, 0)
        ss_rows = _query(store, _scope_query, store.channel_entries(["scope", "system"]), _SS_COLS, 0)
    _filesets.misplaced(store, dev_rows + ss_rows, store.diag.note)
    for r in dev_rows + ss_rows:
        if r.session_id is not None:
            _see(logs, r)

    medians = _kernel_medians(store)
    names: dict[tuple, NameGroup] = {}
    for r in dev_rows:
        if r.session_id is None or r.label is None or r.type not in _GPU_OPS:
            continue
        key = (r.session_id, r.type != "kernel_event", r.label)
        g = names.get(key)
        if g is None:
            names[key] = NameGroup(r.session_id, key[1], r.label, r.n, r.total, r.dmin, r.dmax, r.sq,
                                   medians.get((r.session_id, r.label)) if r.type == "kernel_event" else None,
                                   r.btotal or 0, r.bmin or 0, r.bmax or 0)
        else:
            g.n += r.n
            g.total += r.total
            g.dmin = min(g.dmin, r.dmin)
            g.dmax = max(g.dmax, r.dmax)
            g.sq += r.sq
            g.btotal += r.btotal or 0
            g.bmin = min(g.bmin, r.bmin or 0)
            g.bmax = max(g.bmax, r.bmax or 0)
        if r.type == "kernel_event":
            logs.shapes.append(ShapeGroup(
                r.session_id, r.label, r.user_scope or "", r.scope_depth or 0, bool(r.has_details),
                r.occupancy or 0.0, r.limiting_resource or "", r.grid or "", r.block or "", r.num_regs or 0,
                r.shared, r.n, r.total))
    logs.names = list(names.values())

    stalls: dict[tuple, int] = {}
    reason_index: dict[tuple, int] = {}
    metrics: dict[tuple, int] = {}
    for r in ss_rows:
        if r.session_id is None or r.type != "profile_sample":
            continue
        if r.samples:
            key = (r.session_id, r.source_file, r.source_line, r.function_name, r.reason)
            stalls[key] = stalls.get(key, 0) + r.samples
            index = r.reason_index or 0
            reason_index[key] = min(reason_index.get(key, index), index)
        if r.metric_total is not None:
            key = (r.session_id, r.function_name, r.source_file, r.source_line, r.metric_name)
            metrics[key] = metrics.get(key, 0) + r.metric_total
    logs.stalls = [StallGroup(*k, v, reason_index[k]) for k, v in stalls.items()]
    logs.metrics = [MetricGroup(*k, v) for k, v in metrics.items()]


def _see(logs: LogSet, r) -> None:
    entry = logs.store.entry_for(r.filename)
    source = entry.source if entry is not None else 0
    s = logs.sessions.get(r.session_id)
    if s is None:
        s = logs.sessions[r.session_id] = _records.Session(
            session_id=r.session_id, source=source, host=logs.sources[source].host,
            first_seen=entry.index if entry is not None else 0)
    elif entry is not None and entry.index < s.first_seen:
        s.first_seen = entry.index
    logs.records += r.n
    s.records += r.n
    if r.pid is not None:
        s.pids.add(r.pid)
    if r.init_app:
        s.app = r.init_app
    elif r.any_app and not s.app:
        s.app = r.any_app
    s.see_time(r.t_first)
    s.see_time(r.t_last)
    if r.max_devices:
        s.device_samples = True
    t = r.type
    if t == "kernel_event":
        s.kernels += r.n
    elif t in ("memcpy_event", "memset_event"):
        s.memops += r.n
    elif t in ("scope_begin", "scope_end"):
        s.scopes += r.n
    elif t == "profile_sample":
        s.samples += r.n
    elif t == "init":
        if s.init_ts is None or (r.t_first is not None and r.t_first < s.init_ts):
            s.init_ts = r.t_first
        if r.log_path:
            s.log_path = r.log_path
        devices = _engine.fetch_json(r.static_devices)
        if devices is not None:
            try:
                for d in _records.static_devices({"cuda_static_devices": devices}):
                    s.devices.setdefault(d.id, d)
            except _records.BadRecord:
                pass
    elif t == "shutdown" and r.t_last is not None:
        s.shutdown_ts = r.t_last if s.shutdown_ts is None else max(r.t_last, s.shutdown_ts)
    if t in _ACTIVITY and r.t_first is not None:
        s.first_activity_ts = r.t_first if s.first_activity_ts is None else min(r.t_first, s.first_activity_ts)
    if t in _GPU_OPS and getattr(r, "device", None) is not None and r.stream is not None:
        s.streams.add((r.device, r.stream))


_GPU_OPS = ("kernel_event", "memcpy_event", "memset_event")
# The records whose time counts as the session's first activity (the trace's time origin).
_ACTIVITY = _GPU_OPS + ("scope_begin", "scope_end", "system_start", "system_stop")
