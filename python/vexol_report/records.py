"""Turning log lines into checked records, grouped by session.

Each line must be a JSON object with a string "type".  The record types the
report uses are checked field by field; a line that is not JSON, not an
object, lacks a field the report needs or has one of the wrong type is a bad
line: it is reported as FILE:LINE with the reason and skipped.  So is a line
longer than files.MAX_LINE_BYTES or nested deeper than MAX_DEPTH arrays and
objects (the logger's records nest four deep).  Records of other types are
accepted and ignored.  Numbers are kept as Python integers, so nanosecond
times stay exact.
"""

from __future__ import annotations

import dataclasses
import json
import re
import sys
from typing import Any, Callable, Iterator

from . import files as _files
from . import schema as _schema

_intern = sys.intern


class BadRecord(Exception):
    pass


# The deepest nesting of arrays and objects a line may have.  Deeper lines
# are bad lines: the json module would recurse once per level and fail.
MAX_DEPTH = 64

# A string (whose brackets do not count) or a bracket.
_NESTING_TOKEN = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|[\[\]{}]')


def too_deep(text: str, limit: int = MAX_DEPTH) -> bool:
    """True when JSON text nests arrays and objects more than `limit` deep."""
    if text.count("[") + text.count("{") <= limit:
        return False  # the usual case, decided without a scan
    depth = 0
    for m in _NESTING_TOKEN.finditer(text):
        c = m.group()
        if c in "[{":
            depth += 1
            if depth > limit:
                return True
        elif c in "]}":
            depth -= 1
    return False


# --- field readers -----------------------------------------------------------

def _int(rec: dict, key: str, default: int | None = None) -> int:
    v = rec.get(key, None)
    if v is None:
        if default is None or key in rec:
            raise BadRecord(f'missing or null field "{key}"' if key not in rec else f'field "{key}" is null')
        return default
    if isinstance(v, bool) or not isinstance(v, int):
        raise BadRecord(f'field "{key}" is not an integer')
    return v


def _num_string(rec: dict, key: str, default: int | None = None) -> int:
    """An id the device channel writes as a JSON string of digits ("device_id":"0")."""
    v = rec.get(key, None)
    if isinstance(v, str):
        if v.isascii() and v.isdigit():
            return int(v)
        raise BadRecord(f'field "{key}" is not a number')
    return _int(rec, key, default)


def _str(rec: dict, key: str, default: str | None = None) -> str:
    v = rec.get(key, None)
    if v is None:
        if default is None or key in rec:
            raise BadRecord(f'missing or null field "{key}"' if key not in rec else f'field "{key}" is null')
        return default
    if not isinstance(v, str):
        raise BadRecord(f'field "{key}" is not a string')
    return _intern(v)


def _float(rec: dict, key: str, default: float) -> float:
    v = rec.get(key, None)
    if v is None:
        if key in rec:
            raise BadRecord(f'field "{key}" is null')
        return default
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise BadRecord(f'field "{key}" is not a number')
    return float(v)


def _bool(rec: dict, key: str, default: bool) -> bool:
    v = rec.get(key, None)
    if v is None:
        if key in rec:
            raise BadRecord(f'field "{key}" is null')
        return default
    if not isinstance(v, bool):
        raise BadRecord(f'field "{key}" is not true or false')
    return v


def _interval(rec: dict) -> tuple[int, int]:
    start, end = _int(rec, "start_ns"), _int(rec, "end_ns")
    if end < start:
        raise BadRecord('"end_ns" is before "start_ns"')
    return start, end


def parse_dims(text: str) -> tuple[int, int, int] | None:
    """"(128,1,1)" -> (128, 1, 1); None for empty or malformed text."""
    t = text.strip()
    if len(t) < 2 or t[0] != "(" or t[-1] != ")":
        return None
    parts = t[1:-1].split(",")
    if len(parts) != 3:
        return None
    try:
        return tuple(int(p) for p in parts)  # type: ignore[return-value]
    except ValueError:
        return None


# --- record types ------------------------------------------------------------

@dataclasses.dataclass(slots=True)
class Kernel:
    name: str
    device: int
    stream: int
    start: int
    end: int
    corr: int
    user_scope: str
    scope_depth: int
    stack: str
    has_details: bool
    grid: str
    block: str
    num_regs: int
    static_shared: int
    dyn_shared: int
    occupancy: float
    limiting: str
    max_active_blocks: int
    pid: int

    @property
    def duration(self) -> int:
        return self.end - self.start


@dataclasses.dataclass(slots=True)
class MemOp:
    is_memset: bool
    name: str
    device: int
    stream: int
    start: int
    end: int
    corr: int
    bytes: int
    copy_kind: str
    src_kind: str
    dst_kind: str
    user_scope: str
    scope_depth: int
    stack: str
    pid: int

    @property
    def duration(self) -> int:
        return self.end - self.start


@dataclasses.dataclass(slots=True)
class ScopeMark:
    begin: bool
    name: str
    tag: str
    ts: int
    user_scope: str
    scope_depth: int
    pid: int
    seq: int  # order of reading, to keep equal timestamps in file order


@dataclasses.dataclass(slots=True)
class ProfileSample:
    ts: int
    device: int
    corr: int
    sample_kind: str
    sample_count: int
    stall_reason: int
    reason_name: str
    metric_name: str
    metric_value: int
    source_file: str
    function_name: str
    source_line: int


@dataclasses.dataclass
class DeviceInfo:
    id: int
    name: str = ""
    multi_processor_count: int = 0
    raw: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(eq=False)  # one object per session: compared by identity, cheaply
class Session:
    """What the files say about one session (one process between init and shutdown)."""
    session_id: str
    source: int = 0  # index of the base path it was read from
    app: str = ""
    host: str = ""
    pids: set = dataclasses.field(default_factory=set)
    log_path: str = ""
    init_ts: int | None = None
    shutdown_ts: int | None = None
    first_ts: int | None = None
    last_ts: int | None = None
    first_seen: int = 0
    kernels: int = 0
    memops: int = 0
    scopes: int = 0
    samples: int = 0
    device_samples: bool = False  # some record carries live device telemetry
    first_activity_ts: int | None = None  # earliest GPU operation, scope or marker
    streams: set = dataclasses.field(default_factory=set)  # (device, stream) of the GPU operations
    devices: dict = dataclasses.field(default_factory=dict)  # id -> DeviceInfo (static properties)
    records: int = 0

    def see_time(self, t: int | None) -> None:
        if t is None:
            return
        if self.first_ts is None or t < self.first_ts:
            self.first_ts = t
        if self.last_ts is None or t > self.last_ts:
            self.last_ts = t

    # The session spans from its earliest record to its latest: records kept
    # from before init (scope ranges opened earlier, written with their own
    # times) or written after shutdown widen it past the two markers.
    @property
    def start_ts(self) -> int | None:
        times = [t for t in (self.init_ts, self.first_ts) if t is not None]
        return min(times) if times else None

    @property
    def end_ts(self) -> int | None:
        times = [t for t in (self.shutdown_ts, self.last_ts) if t is not None]
        return max(times) if times else None

    @property
    def pid(self) -> int | None:
        return min(self.pids) if self.pids else None

    def label(self) -> str:
        """The process as the tables name it: app, pid and, where known, host."""
        pids = ",".join(str(p) for p in sorted(self.pids)) or "?"
        text = f"{self.app or '?'} (pid {pids})"
        return text + (f" on {self.host}" if self.host else "")


def _kernel(rec: dict) -> Kernel:
    start, end = _interval(rec)
    return Kernel(
        name=_str(rec, "name"),
        device=_num_string(rec, "device_id"),
        stream=_num_string(rec, "stream_id"),
        start=start, end=end,
        corr=_int(rec, "corr_id", 0),
        user_scope=_str(rec, "user_scope", ""),
        scope_depth=_int(rec, "scope_depth", 0),
        stack=_str(rec, "stack_trace", ""),
        has_details=_bool(rec, "has_details", False),
        grid=_str(rec, "grid", ""),
        block=_str(rec, "block", ""),
        num_regs=_int(rec, "num_regs", 0),
        static_shared=_int(rec, "static_shared_bytes", 0),
        dyn_shared=_int(rec, "dyn_shared_bytes", 0),
        occupancy=_float(rec, "occupancy", 0.0),
        limiting=_str(rec, "limiting_resource", ""),
        max_active_blocks=_int(rec, "max_active_blocks", 0),
        pid=_int(rec, "pid", 0),
    )


def _memop(rec: dict, is_memset: bool) -> MemOp:
    start, end = _interval(rec)
    nbytes = _int(rec, "bytes")
    if nbytes < 0:
        raise BadRecord('"bytes" is negative')
    return MemOp(
        is_memset=is_memset,
        name=_str(rec, "name", ""),
        device=_num_string(rec, "device_id"),
        stream=_num_string(rec, "stream_id"),
        start=start, end=end,
        corr=_int(rec, "corr_id", 0),
        bytes=nbytes,
        copy_kind="" if is_memset else _str(rec, "copy_kind", "Unknown"),
        src_kind="" if is_memset else _str(rec, "src_kind", "Unknown"),
        dst_kind="" if is_memset else _str(rec, "dst_kind", "Unknown"),
        user_scope=_str(rec, "user_scope", ""),
        scope_depth=_int(rec, "scope_depth", 0),
        stack=_str(rec, "stack_trace", ""),
        pid=_int(rec, "pid", 0),
    )


def _scope(rec: dict, begin: bool, seq: int) -> ScopeMark:
    return ScopeMark(
        begin=begin,
        name=_str(rec, "name"),
        tag=_str(rec, "tag", ""),
        ts=_int(rec, "ts_ns"),
        user_scope=_str(rec, "user_scope", ""),
        scope_depth=_int(rec, "scope_depth", 0),
        pid=_int(rec, "pid"),
        seq=seq,
    )


def _sample(rec: dict) -> ProfileSample:
    return ProfileSample(
        ts=_int(rec, "ts_ns", 0),
        device=_num_string(rec, "device_id", 0),
        corr=_int(rec, "corr_id", 0),
        sample_kind=_str(rec, "sample_kind", ""),
        sample_count=_int(rec, "sample_count", 0),
        stall_reason=_int(rec, "stall_reason", 0),
        reason_name=_str(rec, "reason_name", ""),
        metric_name=_str(rec, "metric_name", ""),
        metric_value=_int(rec, "metric_value", 0),
        source_file=_str(rec, "source_file", ""),
        function_name=_str(rec, "function_name", ""),
        source_line=_int(rec, "source_line", 0),
    )


def static_devices(rec: dict) -> list[DeviceInfo]:
    """The cuda_static_devices of an init record (BadRecord when malformed)."""
    raw = rec.get("cuda_static_devices", [])
    if not isinstance(raw, list):
        raise BadRecord('field "cuda_static_devices" is not an array')
    out = []
    for d in raw:
        if not isinstance(d, dict):
            raise BadRecord('an entry of "cuda_static_devices" is not an object')
        out.append(DeviceInfo(id=_num_string(d, "id"), name=_str(d, "name", ""),
                              multi_processor_count=_int(d, "multi_processor_count", 0), raw=d))
    return out


# --- loading -----------------------------------------------------------------

@dataclasses.dataclass
class Diagnostics:
    """What went wrong while reading; messages go to `emit` as they happen."""
    emit: Callable[[str], None]
    max_per_file: int = 20
    bad_lines: int = 0
    _shown: dict = dataclasses.field(default_factory=dict)
    _hidden: dict = dataclasses.field(default_factory=dict)

    def bad_line(self, path: str, number: int, reason: str) -> None:
        self.bad_lines += 1
        shown = self._shown.get(path, 0)
        if shown < self.max_per_file:
            self._shown[path] = shown + 1
            self.emit(f"{path}:{number}: {reason}; line skipped")
        else:
            self._hidden[path] = self._hidden.get(path, 0) + 1

    def file_problem(self, message: str, counts: bool) -> None:
        if counts:
            self.bad_lines += 1
        self.emit(message)

    def note(self, message: str) -> None:
        self.emit(message)

    def finish(self) -> None:
        for path, n in self._hidden.items():
            self.emit(f"{path}: {n} more bad lines not shown")
        self._hidden.clear()


def check_record(rec: Any) -> None:
    """Raises BadRecord when a parsed line is not a record the report can use."""
    if not isinstance(rec, dict):
        raise BadRecord("the line is not a JSON object")
    rtype = rec.get("type")
    if not isinstance(rtype, str):
        raise BadRecord('missing or non-string field "type"')
    _str(rec, "session_id")
    _check_ranges(rec)
    if rtype == "kernel_event":
        _kernel(rec)
    elif rtype in ("memcpy_event", "memset_event"):
        _memop(rec, rtype == "memset_event")
    elif rtype in ("scope_begin", "scope_end"):
        _scope(rec, rtype == "scope_begin", 0)
    elif rtype == "profile_sample":
        _sample(rec)
    elif rtype in ("system_start", "system_stop"):
        _str(rec, "name", "")
        _int(rec, "ts_ns")
        _int(rec, "pid", 0)
    elif rtype == "init":
        _int(rec, "ts_ns")
        _str(rec, "app", "")
        _str(rec, "log_path", "")
        static_devices(rec)
    elif rtype in _TIMED:
        _int(rec, "start_ns" if rtype == "perf_metric_event" else "ts_ns")


def _check_ranges(rec: dict) -> None:
    """The bounds of schema.RANGES, on every record that has the field (as the queries check them)."""
    for key in _schema.RANGES:
        v = rec.get(key)
        if isinstance(v, str) and key in _schema.TEXT_NUMBERS and v.isascii() and v.isdigit():
            v = int(v)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue  # absent, or of a kind the field's own reader refuses
        problem = _schema.out_of_range(key, v)
        if problem is not None:
            raise BadRecord(problem)


_TIMED = {"init", "shutdown", "system_start", "system_stop", "system_sample", "perf_metric_event"}


def good_records(f: _files.ChannelFile, diag: Diagnostics,
                 also: Callable[[dict], None] | None = None) -> Iterator[dict]:
    """The usable records of one file, read line by line; every other line is
    reported to `diag` as FILE:LINE with the reason.  `also` is a further
    check that raises BadRecord."""
    pending: _files.Line | None = None
    for line in _files.read_lines(f, diag.file_problem):
        if pending is not None:
            rec = _checked(pending, diag, False, also)
            if rec is not None:
                yield rec
        pending = line
    if pending is not None:
        rec = _checked(pending, diag, True, also)
        if rec is not None:
            yield rec


def _checked(line: _files.Line, diag: Diagnostics, last: bool, also) -> dict | None:
    if line.length:
        diag.bad_line(line.path, line.number, f"line of {line.length} bytes, longer than the "
                                              f"{_files.MAX_LINE_BYTES} a record may have")
        return None
    if too_deep(line.text):
        diag.bad_line(line.path, line.number, f"nested deeper than {MAX_DEPTH} arrays and objects")
        return None
    try:
        rec = json.loads(line.text)
    except ValueError as exc:
        if last and not line.terminated:
            diag.bad_line(line.path, line.number, "truncated last line (no line feed at the end of the file)")
        elif not line.text.strip():
            diag.bad_line(line.path, line.number, "empty line")
        else:
            diag.bad_line(line.path, line.number, f"not a JSON record ({_json_reason(exc)})")
        return None
    try:
        check_record(rec)
        if also is not None:
            also(rec)
    except BadRecord as exc:
        diag.bad_line(line.path, line.number, f"not a valid record: {exc}")
        return None
    return rec


def _json_reason(exc: ValueError) -> str:
    return exc.msg if isinstance(exc, json.JSONDecodeError) else str(exc)
