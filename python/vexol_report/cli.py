r"""vexol-report: summaries and trace export of a vexol session's log files.

Usage
    vexol-report [summary] BASE [--format table|csv|json] [--timeunit ns|us|ms|s]
                 [--session ID] [--table NAME ...] [--top N]
    vexol-report trace BASE [-o OUT.json[.gz]] [--session ID]
    vexol-report sessions BASE [--format table|csv|json]

BASE is the base path the session logged to (run.log or run, which both name
run.device.log, run.scope.log and run.system.log), a directory holding one
session's files, or one channel file.  Rotated files (run.device.N.log.gz,
or .N.log when compression failed) are read first, highest N first, then
the active file.  When the files hold several sessions, the last one (by its
start time) is reported unless --session names another; the header lists the
sessions found.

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
    full scope path ("train|epoch").
  --format json: one object
        {"source": PREFIX, "session": {...}, "sessions": [...],
         "time_unit": UNIT, "tables": {KEY: {"title", "columns", "rows"}},
         "skipped_lines": N}
    where each row is an object keyed by column name; times are numbers in
    the chosen unit (exact integers in ns where the value is whole).

  Table keys, in printing order: kernels, memory, scopes, limiters,
  occupancy, stalls, lines.  stalls and lines are printed only for sessions
  with PC samples, unless asked for with --table.

  Time columns: in ns, totals, minima and maxima are exact integers and
  averages, medians and deviations have one decimal; in us, ms and s every
  time has 3, 6 or 9 decimals (nanosecond resolution).  Percentages have one
  decimal.

Kernel summary: one row per kernel name, sorted by total time (descending),
columns Time (%), Total Time, Instances, Avg, Med, Min, Max, StdDev, Name,
then Occupancy (%) (mean theoretical occupancy of the launches with
details), Limiting Resource (the most common one), Grid and Block.
  Med: the middle value of the sorted durations; for an even count, the
       mean of the two middle values.
  StdDev: the sample standard deviation, sqrt(sum((d - avg)^2) / (n - 1));
       0 for a single instance.

Memory operations: one row per copy kind (Memcpy HtoD, Memcpy DtoH, ...) and
one row "Memset", with time and bytes: total, count, average, min, max.

Scope tree: the scope paths of the kernels (inclusive: a scope counts the
kernels of its nested scopes), with "(outside scopes)" for kernels launched
outside any scope and "(scope not recorded)" for kernels without launch
information.

Text values in aligned tables show control characters as escapes (\t,
\n, \xNN) so every row stays on one line; CSV and JSON keep them as they are.

Standard output of `trace`: one line "wrote PATH: session ID, K kernels, M
memory operations, E events".  `sessions` prints one row per session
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

from . import __version__
from . import files as _files
from . import records as _records
from . import render as _render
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


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument("base", metavar="BASE",
                   help="log base path (run.log or run), a directory of one session's logs, or a channel file")
    p.add_argument("--session", metavar="ID", help="session id to report (default: the last session)")


def _summary_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} [summary]",
                description="Summarise a vexol session: kernels, memory operations, scopes, "
                            "occupancy and PC-sampling stalls.",
                epilog=STATS_HELP + f"\ntables: {', '.join(_stats.TABLE_KEYS)}\n"
                       f"other commands: {PROG} trace BASE -o OUT.json, {PROG} sessions BASE",
                formatter_class=argparse.RawDescriptionHelpFormatter)
    _common(p)
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format")
    p.add_argument("--timeunit", choices=tuple(_render.TIME_UNITS), default="ns",
                   help="unit of the time columns (default ns)")
    p.add_argument("--table", action="append", metavar="NAME", default=[],
                   help="print only this table (repeatable, or comma-separated)")
    p.add_argument("--top", type=int, default=10, metavar="N",
                   help="rows in the lowest-occupancy, stall and source-line tables (default 10)")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return p


def _trace_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} trace",
                description="Export a vexol session as a Chrome Trace Event Format file "
                            "(opens in Perfetto and chrome://tracing).  ts and dur are microseconds "
                            "relative to baseTimeNanoseconds, kept in the file.")
    _common(p)
    p.add_argument("-o", "--output", metavar="OUT",
                   help="output path, gzip-compressed when it ends in .gz (default PREFIX.trace.json)")
    return p


def _sessions_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} sessions", description="List the sessions found in a vexol log.")
    p.add_argument("base", metavar="BASE", help="log base path, directory or channel file")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format")
    return p


def _stderr(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def _diagnostic(message: str) -> None:
    # Bad lines start with FILE:LINE so editors and grep can jump to them.
    print(message, file=sys.stderr)


def _load(base: str, diag: _records.Diagnostics) -> _records.LogSet:
    logs = _records.load(base, diag)
    if logs.records == 0:
        raise _files.InputError(f"no records could be read from {logs.prefix}.*.log")
    return logs


def _pick_session(logs: _records.LogSet, wanted: str | None) -> tuple[_records.Session, list[_records.Session]]:
    ordered = logs.ordered_sessions()
    if wanted is None:
        return ordered[-1], ordered
    if wanted in logs.sessions:
        return logs.sessions[wanted], ordered
    matches = [s for s in ordered if s.session_id.startswith(wanted)]
    if len(matches) == 1:
        return matches[0], ordered
    known = ", ".join(s.session_id for s in ordered)
    what = "is ambiguous" if matches else "is not in the files"
    raise UsageError(f"session {wanted} {what}; sessions found: {known}")


def _session_info(s: _records.Session) -> dict:
    return {
        "session_id": s.session_id, "app": s.app, "pids": sorted(s.pids),
        "start_ns": s.start_ts, "end_ns": s.shutdown_ts if s.shutdown_ts is not None else s.last_ts,
        "kernels": len(s.kernels), "memory_operations": len(s.memops),
        "scope_records": len(s.scopes), "profile_samples": len(s.samples), "records": s.records,
    }


def _summary(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _summary_parser().parse_args(argv)
    keys = [k.strip() for item in args.table for k in item.split(",") if k.strip()]
    unknown = [k for k in keys if k not in _stats.TABLE_KEYS]
    if unknown:
        raise UsageError(f"unknown table {', '.join(unknown)}; tables: {', '.join(_stats.TABLE_KEYS)}")
    if args.top < 1:
        raise UsageError("--top must be at least 1")
    logs = _load(args.base, diag)
    session, ordered = _pick_session(logs, args.session)
    tables = _stats.build_tables(session, keys, args.top)
    unit = args.timeunit
    position = ordered.index(session) + 1

    if args.format == "json":
        out(_render.dumps({
            "source": logs.prefix,
            "session": _session_info(session),
            "sessions": [_session_info(s) for s in ordered],
            "time_unit": unit,
            "tables": {t.key: _render.json_table(t, unit) for t in tables},
            "skipped_lines": diag.bad_lines,
        }))
    elif args.format == "csv":
        several = len(tables) > 1
        for t in tables:
            text = _render.render_csv(t, unit)
            out(f"# {t.key}: {t.title}\n{text}\n" if several else text)
    else:
        pids = ", ".join(str(p) for p in sorted(session.pids)) or "?"
        header = [f"{PROG}: {logs.prefix}",
                  f"session {session.session_id} (app {session.app or '?'}, pid {pids}), "
                  f"{position} of {len(ordered)} sessions in the files"]
        if len(ordered) > 1 and args.session is None:
            header.append("(the last session; pick another with --session ID, list them with "
                          f"{PROG} sessions BASE)")
        out("\n".join(header) + "\n\n")
        out("\n".join(_render.render_text(t, unit) for t in tables))
    return 0


def _sessions(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _sessions_parser().parse_args(argv)
    logs = _load(args.base, diag)
    infos = [_session_info(s) for s in logs.ordered_sessions()]
    if args.format == "json":
        out(_render.dumps({"source": logs.prefix, "sessions": infos}))
        return 0
    table = _stats.Table("sessions", f"Sessions in {logs.prefix} (oldest first)", [
        _stats.Column("Start (ns)", _stats.INT), _stats.Column("Kernels", _stats.INT),
        _stats.Column("Memory Ops", _stats.INT), _stats.Column("Records", _stats.INT),
        _stats.Column("App", _stats.TEXT), _stats.Column("Session", _stats.TEXT)],
        [[i["start_ns"], i["kernels"], i["memory_operations"], i["records"], i["app"], i["session_id"]]
         for i in infos])
    out(_render.render_csv(table, "ns") if args.format == "csv" else _render.render_text(table, "ns"))
    return 0


def _trace_cmd(argv: Sequence[str], out: Callable[[str], None], diag: _records.Diagnostics) -> int:
    args = _trace_parser().parse_args(argv)
    logs = _load(args.base, diag)
    session, _ = _pick_session(logs, args.session)
    trace = _trace.build_trace(session, logs.prefix, diag.note)
    path = args.output or f"{logs.prefix}.trace.json"
    try:
        _trace.write_trace(trace, path)
    except OSError as exc:
        _stderr(f"cannot write {path}: {exc.strerror or exc}")
        return 1
    kernels, memops = len(session.kernels), len(session.memops)
    out(f"wrote {path}: session {session.session_id}, {kernels} kernels, {memops} memory operations, "
        f"{len(trace['traceEvents'])} events\n")
    return 0


COMMANDS = {"summary": _summary, "trace": _trace_cmd, "sessions": _sessions}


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
