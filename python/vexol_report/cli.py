r"""vexol-report: where the time of a vexol session goes, from its log files.

Usage
    vexol-report [summary] BASE... [--format table|csv|json] [--timeunit ns|us|ms|s]
                 [--session ID ...] [--table NAME ...] [--top N] [--step-scope NAME]
    vexol-report html BASE... [-o OUT.html] [--session ID ...] [--timeunit UNIT] [--top N]
                 [--step-scope NAME]
    vexol-report diff A B [--format table|csv|json] [--timeunit UNIT] [--top N]
    vexol-report trace BASE... [-o OUT.json[.gz]] [--session ID ...] [--from MS] [--to MS]
                 [--scope PATH]
    vexol-report sessions BASE... [--format table|csv|json]
    vexol-report export --parquet OUT BASE...

Every command but export takes --engine duckdb|spark (default duckdb,
embedded), --master URL (Spark's master; default local[*], or Spark Connect
when SPARK_REMOTE is set), --spark-driver-memory SIZE (default 2g) and
--spark-partitions N (default 4).  Every command takes --threads N and
--memory-limit SIZE for DuckDB: by default one thread per processor this
process may run on and 192MB plus 96MB per thread, at most half the
machine's memory, with fewer threads where the memory would not fit them.
BASE may also be a directory written by export.

BASE is the base path the session logged to (run.log or run, which both name
run.device.log, run.scope.log and run.system.log), one channel file, or a
directory: every base path in it is read, and every base path in its
immediate sub-directories, whose names are taken as host names
(logs/node1/run.log is host node1).  Several may be given.  Rotated files
(run.device.N.log.gz, or .N.log when compression failed) are read with the
active file; DuckDB reads them all, plain or compressed, parsing each once.

Which sessions: by default the last one (by its start time) and every other
session that was still running when it started (the other processes of the
same job); --session (repeatable, a unique prefix is enough) names others.
With more than one process every table gets a last column Process
("APP (pid PID)[ on HOST]") and keeps their rows apart; the header lists
the sessions reported.

Standard output of `summary`
  --format table (default): a header, then each table as
        TITLE
        (a note, for some tables)
        <blank line>
        column headers
        dashes under each column
        one row per line; numbers right-aligned, text left-aligned,
        columns separated by two spaces; "(none)" for an empty table
    with one blank line between tables.  The header is
        vexol-report: PREFIX
        session ID (app APP, pid PID[, ...]), K of N sessions in the files
  --format csv: each table as a header row and data rows (RFC 4180 quoting);
    when more than one table is printed, each is preceded by a line
    "# KEY: TITLE" and followed by a blank line.  The scope column holds the
    full scope path ("train|epoch").  When the log records losses, they come
    first, as the table "diagnostics" (Kind, Count, Detail), so a single
    table then comes with that section too.
  --format json: one object
        {"source": PREFIX, "session": {...}, "sessions": [...],
         "time_unit": UNIT, "tables": {KEY: {"title", "columns", "rows"}},
         "skipped_lines": N}
    where each row is an object keyed by column name; times are numbers in
    the chosen unit (exact integers in ns where the value is whole).

  Table keys, in printing order: overview, step_breakdown, findings, gpu,
  idle, idle_scopes, gaps, scopes, kernels, launch, host_calls, transfers,
  copy_sites, memory, gridfill, limiters, stalls, not_issued, lines, sass,
  devices, steps.  step_breakdown is printed for a scope with 3 or more
  instances (--step-scope, or the repeated scope with the most wall time),
  host_calls only for logs with api_event records, stalls, not_issued and
  lines only for sessions with PC samples, sass only with SASS metric
  samples, devices only with live device telemetry, steps only with
  --step-scope, unless asked for with --table.  In table format the findings are a numbered list.

  Time columns: in ns, totals, minima and maxima are exact integers and
  averages, medians and deviations have one decimal (always, even when
  whole: 180000.0); in us, ms and s every
  time has 3, 6 or 9 decimals (nanosecond resolution).  Percentages have one
  decimal.

What each analysis computes is defined in analyses.py (one SQL statement
each over the tables of facts.py); the findings are read off their results
(findings.py).  Kernel summary: Med is the middle value of the sorted
durations (for an even count, the mean of the two middle values); StdDev the
sample standard deviation, sqrt(sum((d - avg)^2) / (n - 1)), 0 for a single
instance.

`html` writes one self-contained page (findings, sortable tables, plots;
needs Plotly).  `diff` compares the default sessions of two runs per kernel,
scope and copy kind.  `trace` writes a Chrome Trace Event file (see trace.py);
--from/--to keep the events between two times (milliseconds after the
trace's start), --scope the span of one scope.

Text values in aligned tables show control characters as escapes (\t,
\n, \xNN) so every row stays on one line; CSV and JSON keep them as they are.

Standard output of `trace`: one line "wrote PATH: session ID, K kernels, M
memory operations, E events" ("N sessions ID, ID, ..." for several).  `sessions` prints one row per session
(start time, counts, app, id), oldest first.

Diagnostics go to standard error: each bad line as "FILE:LINE: reason; line
skipped", corrupt gzip data and unreadable files with their path, and at the
end "skipped N bad lines" when N > 0.  The exit status is 0 when at least
one record was read (even with bad lines), 1 when nothing could be read or
the output could not be written, 2 for a usage error (such as an unknown
--session).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, Sequence

import duckdb

from . import __version__
from . import diagnostics as _diagnostics
from . import engine as _engine
from . import output as _output
from . import progress as _progress
from . import files as _files
from . import load as _load_mod
from . import records as _records
from . import resources as _resources
from . import render as _render
from . import report as _report
from . import stats as _stats
from . import trace as _trace

PROG = "vexol-report"

STATS_HELP = """\
statistics:
  Med     the middle value of the sorted durations; for an even number of
          instances, the mean of the two middle values
  StdDev  the sample standard deviation, sqrt(sum((d - avg)^2) / (n - 1));
          0 for a kernel with a single instance
"""


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # argparse would exit; keep control here
        raise UsageError(f"{message} (see {PROG} --help)")


def _engine_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--engine", choices=_resources.ENGINES, default="duckdb",
                   help="what runs the queries: duckdb (default, embedded) or spark (PySpark; local[*] unless "
                        "--master or SPARK_REMOTE names a cluster; needs pip install 'vexol[spark]')")
    p.add_argument("--master", metavar="URL", help="Spark master URL for --engine spark (default local[*])")
    p.add_argument("--spark-driver-memory", metavar="SIZE",
                   help="the Spark driver's memory for --engine spark, as Spark writes it (default 2g; logs of "
                        "several GB need more, for example 8g)")
    p.add_argument("--spark-partitions", type=_positive, metavar="N",
                   help="Spark's shuffle partitions for --engine spark (default 4)")
    _duckdb_options(p)


def _duckdb_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=_positive, metavar="N",
                   help="DuckDB's threads (default: the processors this process may run on, as many as the "
                        "memory limit fits)")
    p.add_argument("--memory-limit", type=_size, metavar="SIZE",
                   help="DuckDB's memory cap, for example 4GB (default: 192MB plus 96MB per thread, at most "
                        "half the machine's memory); what does not fit is spilled to a temporary directory")


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return n


def _size(text: str) -> int:
    try:
        return _resources.parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _engine_choice(args) -> _resources.EngineOptions:
    return _resources.EngineOptions(
        engine=getattr(args, "engine", "duckdb"), master=getattr(args, "master", None),
        threads=getattr(args, "threads", None), memory_limit=getattr(args, "memory_limit", None),
        spark_driver_memory=getattr(args, "spark_driver_memory", None),
        spark_partitions=getattr(args, "spark_partitions", None))


def _common(p: argparse.ArgumentParser) -> None:
    _engine_options(p)
    p.add_argument("base", metavar="BASE", nargs="+",
                   help="log base path (run.log or run), a channel file, or a directory: every base path in it "
                        "and in its sub-directories (named as the host); several may be given")
    p.add_argument("--session", metavar="ID", action="append", default=[],
                   help="session to report (repeatable; default: the last session and the sessions of other "
                        "processes that ran at the same time)")


def _summary_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} [summary]",
                description="Summarise a vexol session: kernels, memory operations, scopes, "
                            "occupancy and PC-sampling stalls.",
                epilog=STATS_HELP + f"\ntables: {', '.join(_report.TABLE_KEYS)}\n"
                       f"other commands: {PROG} html BASE -o OUT.html, {PROG} diff A B, "
                       f"{PROG} trace BASE -o OUT.json, {PROG} sessions BASE",
                formatter_class=argparse.RawDescriptionHelpFormatter)
    _common(p)
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format")
    p.add_argument("--timeunit", choices=tuple(_render.TIME_UNITS), default="ns",
                   help="unit of the time columns (default ns)")
    p.add_argument("--table", action="append", metavar="NAME", default=[],
                   help="print only this table (repeatable, or comma-separated)")
    p.add_argument("--top", type=int, default=10, metavar="N",
                   help="rows in the idle-gap, copy-site, stall and source-line tables (default 10)")
    _step_scope(p)
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return p


def _step_scope(p: argparse.ArgumentParser) -> None:
    p.add_argument("--step-scope", metavar="NAME",
                   help="the scope (name or full path) that makes one training step: step time per process, "
                        "its spread and the straggler")


def _trace_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} trace",
                description="Export a vexol session as a Chrome Trace Event Format file "
                            "(opens in Perfetto and chrome://tracing).  ts and dur are microseconds "
                            "relative to baseTimeNanoseconds, kept in the file.")
    _common(p)
    p.add_argument("-o", "--output", metavar="OUT",
                   help="output path, gzip-compressed when it ends in .gz (default PREFIX.trace.json)")
    p.add_argument("--from", dest="from_ms", type=float, metavar="MS",
                   help="only events that end after MS milliseconds from the trace's start")
    p.add_argument("--to", dest="to_ms", type=float, metavar="MS",
                   help="only events that begin before MS milliseconds from the trace's start")
    p.add_argument("--scope", metavar="PATH",
                   help="only events during the scope PATH (a full path or a name): from its first begin to its "
                        "last end")
    p.add_argument("--hta", action="store_true",
                   help="write the trace in the PyTorch profiler's conventions (ProfilerStep#N for --step-scope, "
                        "cuda_runtime and kernel categories, correlation args), one file per process, for "
                        "Holistic Trace Analysis")
    _step_scope(p)
    return p


def _html_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} html",
                description="Write the report as one self-contained HTML file (findings, sortable tables and "
                            "plots; opens offline in any browser).  Needs Plotly: pip install 'vexol[html]'.")
    _common(p)
    p.add_argument("-o", "--output", metavar="OUT", help="output path (default PREFIX.report.html)")
    p.add_argument("--timeunit", choices=tuple(_render.TIME_UNITS), default="us",
                   help="unit of the time columns of the tables (default us)")
    p.add_argument("--top", type=int, default=10, metavar="N", help="rows in the top-N tables (default 10)")
    _step_scope(p)
    return p


def _diff_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} diff",
                description="Compare two runs: per kernel, scope and copy kind, the time in A and in B, the "
                            "change and the ratio, largest changes first.")
    p.add_argument("a", metavar="A", help="the first run (a base path, channel file or directory)")
    p.add_argument("b", metavar="B", help="the second run")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format")
    p.add_argument("--timeunit", choices=tuple(_render.TIME_UNITS), default="us",
                   help="unit of the time columns (default us)")
    p.add_argument("--top", type=int, default=20, metavar="N", help="rows per table (default 20)")
    _engine_options(p)
    return p


def _export_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} export",
                description="Write the records of the logs as Parquet tables (kernels, copies, memsets, scopes, "
                            "samples, telemetry, sessions), partitioned by host and process; a directory "
                            "written so is read by every command, on either engine, in place of the logs.")
    p.add_argument("--parquet", metavar="OUT", required=True, help="output directory")
    p.add_argument("base", metavar="BASE", nargs="+", help="log base paths, directories or channel files")
    _duckdb_options(p)
    return p


def _export_cmd(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _export_parser().parse_args(argv)
    from . import export as _export
    logs = _load(args.base, diag, args, stacks=True)  # the export keeps whole call stacks
    with logs.store:
        try:
            counts = _export.write(logs, args.parquet)
        except OSError as exc:
            _stderr(f"cannot write {args.parquet}: {exc.strerror or exc}")
            return 1
    # Records per table: "sessions" holds the session records (init, shutdown, markers), not sessions.
    out(f"wrote {args.parquet}: records per table: " + ", ".join(f"{k} {n}" for k, n in counts.items()) + "\n")
    return 0


def _sessions_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} sessions", description="List the sessions found in a vexol log.")
    p.add_argument("base", metavar="BASE", nargs="+", help="log base paths, directories or channel files")
    _engine_options(p)
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format")
    return p


def _stderr(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def _diagnostic(message: str) -> None:
    # Bad lines start with FILE:LINE so editors and grep can jump to them.
    print(message, file=sys.stderr)


def _load(bases: Sequence[str], diag: _records.Diagnostics, args=None, stacks: bool = False) -> _load_mod.LogSet:
    logs = _load_mod.open_logs(bases, diag, stacks, _engine_choice(args))
    if logs.records == 0:
        logs.store.close()
        where = ", ".join(f"{s.prefix}.*.log" for s in logs.sources)
        raise _files.InputError(f"no records could be read from {where}")
    return logs


def _pick_sessions(logs: _load_mod.LogSet, wanted: Sequence[str]) -> tuple[list[_records.Session],
                                                                          list[_records.Session]]:
    """The sessions to report, oldest first, and all sessions.

    By default the last session (by start time) and every session that ran
    at the same time as it (other processes of the same job)."""
    ordered = logs.ordered_sessions()
    if not wanted:
        last = ordered[-1]
        start = last.start_ts
        chosen = [s for s in ordered if s is last or (start is not None and s.end_ts is not None
                                                      and s.end_ts >= start)]
        return chosen, ordered
    chosen = []
    for w in wanted:
        if w in logs.sessions:
            s = logs.sessions[w]
        else:
            matches = [s for s in ordered if s.session_id.startswith(w)]
            if len(matches) != 1:
                known = ", ".join(s.session_id for s in ordered)
                what = "is ambiguous" if matches else "is not in the files"
                raise UsageError(f"session {w} {what}; sessions found: {known}")
            s = matches[0]
        if s not in chosen:
            chosen.append(s)
    chosen.sort(key=ordered.index)
    return chosen, ordered


def _session_info(s: _records.Session) -> dict:
    info = {
        "session_id": s.session_id, "app": s.app, "pids": sorted(s.pids),
        "start_ns": s.start_ts, "end_ns": s.end_ts,
        "kernels": s.kernels, "memory_operations": s.memops,
        "scope_records": s.scopes, "profile_samples": s.samples, "records": s.records,
    }
    if s.host:
        info["host"] = s.host
    return info


def _summary(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _summary_parser().parse_args(argv)
    keys = [k.strip() for item in args.table for k in item.split(",") if k.strip()]
    unknown = [k for k in keys if k not in _report.TABLE_KEYS]
    if unknown:
        raise UsageError(f"unknown table {', '.join(unknown)}; tables: {', '.join(_report.TABLE_KEYS)}")
    if args.top < 1:
        raise UsageError("--top must be at least 1")
    logs = _load(args.base, diag, args)
    with logs.store, _progress.Progress("reading and analysing the logs"):
        chosen, ordered = _pick_sessions(logs, args.session)
        tables = _report.Report(logs, chosen, args.top, args.step_scope).tables(keys)
    session = chosen[-1]
    unit = args.timeunit
    losses = _losses(logs, chosen)

    if args.format == "json":
        report = {
            "source": logs.prefix,
            "session": _session_info(session),
            "sessions": [_session_info(s) for s in ordered],
            "time_unit": unit,
            "tables": {t.key: _render.json_table(t, unit) for t in tables},
            "skipped_lines": diag.bad_lines,
            "diagnostics": _diagnostics.json_rows(losses),
        }
        if len(chosen) > 1:
            report["processes"] = [dict(_session_info(s), process=s.label()) for s in chosen]
        out(_render.dumps(report))
    elif args.format == "csv":
        # What the log says it lost comes first, as in the other formats.
        lost = [_diagnostics.table(losses)] if losses else []
        out(_render.render_csv_sections(lost + list(tables), unit))
    else:
        header = [f"{PROG}: {logs.prefix}"] + _header_lines(logs, chosen, ordered)
        if len(chosen) > 1:
            together = "that ran at the same time" if _overlapping(chosen) else "(not all at the same time)"
            header.append(f"({len(chosen)} processes {together}; the Process column tells them apart)")
        if len(ordered) > len(chosen) and not args.session:
            header.append("(the last session; pick another with --session ID, list them with "
                          f"{PROG} sessions BASE)")
        out("\n".join(header) + "\n\n")
        out(_diagnostics.text_block(losses))
        out("\n".join(_render.render_findings(t) if t.key == "findings" else _render.render_text(t, unit)
                       for t in tables))
    return 0


def _losses(logs: _load_mod.LogSet, chosen: Sequence[_records.Session]) -> list[_diagnostics.Loss]:
    system = [f for src in logs.sources for f in src.files.get("system", [])]
    return _diagnostics.collect(system, [s.session_id for s in chosen])


def _overlapping(sessions: Sequence[_records.Session]) -> bool:
    """True when every session overlaps every other one in time."""
    spans = [(s.start_ts, s.end_ts) for s in sessions]
    if any(a is None or b is None for a, b in spans):
        return False
    return max(a for a, _ in spans) <= min(b for _, b in spans)


def _sessions(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _sessions_parser().parse_args(argv)
    logs = _load(args.base, diag, args)
    logs.store.close()
    ordered = logs.ordered_sessions()
    infos = [_session_info(s) for s in ordered]
    if args.format == "json":
        out(_render.dumps({"source": logs.prefix, "sessions": infos}))
        return 0
    table = _stats.Table("sessions", f"Sessions in {logs.prefix} (oldest first)", [
        _stats.Column("Start (ns)", _stats.INT), _stats.Column("Kernels", _stats.INT),
        _stats.Column("Memory Ops", _stats.INT), _stats.Column("Records", _stats.INT),
        _stats.Column("App", _stats.TEXT), _stats.Column("Session", _stats.TEXT)],
        [[i["start_ns"], i["kernels"], i["memory_operations"], i["records"], i["app"], i["session_id"]]
         for i in infos])
    if len(logs.sources) > 1:
        table.columns.append(_stats.PROCESS)
        for row, s in zip(table.rows, ordered):
            row.append(s.label())
    out(_render.render_csv(table, "ns") if args.format == "csv" else _render.render_text(table, "ns"))
    return 0


def _trace_cmd(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _trace_parser().parse_args(argv)
    if args.engine != "duckdb":
        raise UsageError("trace streams every event from DuckDB: leave out --engine spark")
    if args.from_ms is not None and args.to_ms is not None and args.to_ms < args.from_ms:
        raise UsageError("--to must not be before --from")
    if args.hta:
        return _hta_trace(args, out, diag)
    logs = _load(args.base, diag, args, stacks=True)
    with logs.store:
        chosen, _ = _pick_sessions(logs, args.session)
        path = args.output or f"{logs.sources[0].prefix}.trace.json"
        try:
            window = _trace.Window(args.from_ms, args.to_ms, args.scope)
            counts = _trace.write_trace(logs, chosen, path, diag.note, window)
        except OSError as exc:
            _stderr(f"cannot write {path}: {exc.strerror or exc}")
            return 1
    ids = ", ".join(s.session_id for s in chosen)
    what = "session" if len(chosen) == 1 else f"{len(chosen)} sessions"
    out(f"wrote {path}: {what} {ids}, {counts.kernels} kernels, {counts.memops} memory operations, "
        f"{counts.events} events\n")
    return 0


def _hta_trace(args, out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    if args.from_ms is not None or args.to_ms is not None or args.scope:
        raise UsageError("--hta writes whole sessions: leave out --from, --to and --scope")
    from . import hta as _hta
    logs = _load(args.base, diag, args)
    with logs.store:
        chosen, _ = _pick_sessions(logs, args.session)
        path = args.output or f"{logs.sources[0].prefix}.hta.json"
        try:
            written = _hta.write(logs, chosen, path, args.step_scope or "", diag.note)
        except OSError as exc:
            _stderr(f"cannot write {path}: {exc.strerror or exc}")
            return 1
    out(f"wrote {', '.join(written)}: the PyTorch profiler's trace form, one file per process\n")
    return 0


def _header_lines(logs: _load_mod.LogSet, chosen, ordered) -> list[str]:
    out = []
    for s in chosen:
        pids = ", ".join(str(p) for p in sorted(s.pids)) or "?"
        host = f", host {s.host}" if s.host else ""
        out.append(f"session {s.session_id} (app {s.app or '?'}, pid {pids}{host}), "
                   f"{ordered.index(s) + 1} of {len(ordered)} sessions in the files")
    return out


def _html_cmd(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _html_parser().parse_args(argv)
    if args.top < 1:
        raise UsageError("--top must be at least 1")
    try:
        from . import html as _html
        _html._plotly()
    except ImportError as exc:
        _stderr(str(exc))
        return 1
    logs = _load(args.base, diag, args)
    with logs.store, _progress.Progress("building the HTML report"):
        chosen, ordered = _pick_sessions(logs, args.session)
        rep = _report.Report(logs, chosen, args.top, args.step_scope)
        text = _html.build_html(rep, logs.prefix, _header_lines(logs, chosen, ordered), args.timeunit,
                                _losses(logs, chosen))
    path = args.output or f"{logs.sources[0].prefix}.report.html"
    try:
        _output.write_atomically(path, lambda f: f.write(text))
    except OSError as exc:
        _stderr(f"cannot write {path}: {exc.strerror or exc}")
        return 1
    plots = len(_html.figure_keys(text))
    out(f"wrote {path}: {plots} plots, {len(rep.findings)} findings, {len(text.encode()) / 1e6:.1f} MB\n")
    return 0


def _diff_cmd(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _diff_parser().parse_args(argv)
    if args.top < 1:
        raise UsageError("--top must be at least 1")
    from . import diff as _diff
    sides = []
    for base in (args.a, args.b):
        logs = _load([base], diag, args)
        with logs.store:
            chosen, _ = _pick_sessions(logs, [])
            sides.append((logs.prefix, _diff.totals(_report.Report(logs, chosen, args.top))))
    tables = _diff.tables(sides[0][1], sides[1][1], args.top)
    unit = args.timeunit
    if args.format == "json":
        out(_render.dumps({"a": sides[0][0], "b": sides[1][0], "time_unit": unit,
                           "tables": {t.key: _render.json_table(t, unit) for t in tables}}))
    elif args.format == "csv":
        for t in tables:
            out(f"# {t.key}: {t.title}\n{_render.render_csv(t, unit)}\n")
    else:
        out(f"{PROG} diff\nA: {sides[0][0]}\nB: {sides[1][0]}\n\n")
        out("\n".join(_render.render_text(t, unit) for t in tables))
    return 0


COMMANDS = {"export": _export_cmd, "summary": _summary, "trace": _trace_cmd, "sessions": _sessions, "html": _html_cmd, "diff": _diff_cmd}


def run(argv: Sequence[str], out: Callable[[str], None] | None = None,
        err: Callable[[str], None] | None = None) -> int:
    """Runs one command; returns the exit status.  Never raises for bad input."""
    write_out = out or sys.stdout.write
    emit = err or _stderr
    diag = _records.Diagnostics(emit=err or _diagnostic)
    argv = list(argv)
    if argv and argv[0] in COMMANDS:
        command, rest = COMMANDS[argv[0]], argv[1:]
    else:
        command, rest = _summary, argv
    try:
        status = command(rest, write_out, diag)
    except UsageError as exc:
        emit(str(exc))
        status = 2
    except _files.InputError as exc:
        emit(str(exc))
        status = 1
    except _engine.ResourceError as exc:
        emit(str(exc))
        status = 1
    except _resources.EngineRefused as exc:
        emit(str(exc))
        status = 1
    except duckdb.Error as exc:  # raised while fetching rows, after the files were read
        problem = _engine.resource_problem(exc)
        if problem is None:
            raise
        emit(problem)
        status = 1
    except SystemExit as exc:  # --help and --version
        status = exc.code if isinstance(exc.code, int) else 0
    if diag.bad_lines:
        emit(f"skipped {diag.bad_lines} bad lines")
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Console entry point."""
    try:
        status = run(sys.argv[1:] if argv is None else argv)
        sys.stdout.flush()
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (| head); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except Exception as exc:  # never a traceback for the user
        _stderr(f"internal error: {type(exc).__name__}: {exc}")
        return 3
    return status


if __name__ == "__main__":
    sys.exit(main())
