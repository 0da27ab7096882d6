"""Sessions, markers and scopes driven from Python, checked in the records."""

import gc
import os
import threading
import time

import pytest

from vexol import _vexol_client as vc
from client_records import (SYSTEM_KEYS, UUID4, check_host, check_scope_record, read_channel,
                     scope_trace)

ENGINE_NONE = getattr(vc.ProfilingEngine, "None")
ENGINE_LINE = "[VEXOL] [CuptiBackend] Engine: "
RANGE_PROFILER_FALLBACK = "RangeProfiler engine requires VEXOL_HAS_PERFWORKS; falling back to None"

# init keyword arguments -> the engine the backend reports.
ENGINE_CASES = [
    ({}, "PcSampling"),
    ({"enable_profiling": False}, "None (monitoring only)"),
    ({"enable_perf_scope": True}, "RangeProfiler"),
    ({"enable_profiling": False, "enable_perf_scope": True}, "None (monitoring only)"),
    ({"profiling_engine": vc.ProfilingEngine.SassMetrics, "enable_profiling": False},
     "SassMetrics"),
    ({"profiling_engine": ENGINE_NONE, "enable_perf_scope": True}, "None (monitoring only)"),
    ({"profiling_engine": vc.ProfilingEngine.RangeProfiler, "enable_profiling": False},
     "RangeProfiler"),
]


def test_profiling_engine_reaches_the_backend(tmp_path, capfd):
    for i, (kwargs, engine) in enumerate(ENGINE_CASES):
        capfd.readouterr()
        assert vc.init("eng", str(tmp_path / f"e{i}"), enable_debug_output=True, **kwargs)
        vc.shutdown()
        out, err = capfd.readouterr()
        engine_lines = [l for l in out.splitlines() if l.startswith(ENGINE_LINE)]
        if engine == "RangeProfiler":
            # No range profiler in this build: the backend says so and runs without one.
            assert engine_lines == [], kwargs
            assert RANGE_PROFILER_FALLBACK in err, kwargs
        else:
            assert engine_lines == [ENGINE_LINE + engine], kwargs
            assert RANGE_PROFILER_FALLBACK not in err, kwargs


def test_init_returns_true_and_writes_the_session_records(session):
    session.close()
    init_recs = []
    for channel in ("device", "scope", "system"):
        recs = session.records(channel)
        assert [r["type"] for r in recs if r["type"] != "session_options"] == ["init", "shutdown"], channel
        init_recs.append(recs[0])
        assert recs[-1]["session_id"] == recs[0]["session_id"]
    # The session's options, once, on the system channel right after init.
    options = session.records("system")[1]
    assert options["type"] == "session_options" and options["session_id"] == init_recs[0]["session_id"]
    assert options["profiling_engine"] == "None" and options["enable_stack_trace"] is True
    assert init_recs[0] == init_recs[1] == init_recs[2]
    rec = init_recs[0]
    assert rec["app"] == "pyapp" and rec["pid"] == os.getpid()
    assert rec["log_path"] == str(session.base)
    assert UUID4.match(rec["session_id"])


def test_system_markers(session):
    vc.system_start()
    vc.system_start("phase")
    vc.system_stop("phase")
    vc.system_stop()
    session.close()
    recs = session.records("system", "system_start", "system_stop")
    assert [(r["type"], r["name"]) for r in recs] == [
        ("system_start", "system"), ("system_start", "phase"),
        ("system_stop", "phase"), ("system_stop", "system")]
    sid = session.session_id()
    for r in recs:
        assert list(r) == SYSTEM_KEYS
        assert (r["pid"], r["app"], r["session_id"]) == (os.getpid(), "pyapp", sid)
        assert session.opened_ns <= r["ts_ns"] <= time.time_ns()
        check_host(r["host"])
        assert r["devices"] == []
    assert session.records("scope", "system_start", "system_stop") == []


def test_with_scope_records_begin_and_end(session):
    scope = vc.Scope("train", "epoch-1")
    with scope as bound:
        assert bound is scope
        with vc.Scope("step"):
            pass
    session.close()
    begin, inner_b, inner_e, end = session.records("scope", "scope_begin", "scope_end")
    check_scope_record(begin, session, type_="scope_begin", name="train", tag="epoch-1",
                       user_scope="train", depth=0)
    check_scope_record(inner_b, session, type_="scope_begin", name="step", tag="",
                       user_scope="train|step", depth=1)
    check_scope_record(inner_e, session, type_="scope_end", name="step", tag="",
                       user_scope="train|step", depth=1)
    check_scope_record(end, session, type_="scope_end", name="train", tag="epoch-1",
                       user_scope="train", depth=0)
    assert begin["ts_ns"] <= inner_b["ts_ns"] <= inner_e["ts_ns"] <= end["ts_ns"]
    # Scope records stay on the scope channel.
    assert session.records("device", "scope_begin", "scope_end") == []
    assert session.records("system", "scope_begin", "scope_end") == []


def test_exception_in_block_records_end_and_propagates_unchanged(session):
    error = ValueError("boom")
    with pytest.raises(ValueError) as caught:
        with vc.Scope("failing"):
            raise error
    assert caught.value is error
    assert scope_trace(session) == [("scope_begin", "failing", "failing", 0),
                                    ("scope_end", "failing", "failing", 0)]


def test_entered_scope_collected_without_exit_records_its_end(session):
    scope = vc.Scope("leaked")
    scope.__enter__()
    del scope
    gc.collect()
    # The end also popped the thread's scope stack: the next scope is outermost.
    with vc.Scope("after"):
        pass
    assert scope_trace(session) == [("scope_begin", "leaked", "leaked", 0),
                                    ("scope_end", "leaked", "leaked", 0),
                                    ("scope_begin", "after", "after", 0),
                                    ("scope_end", "after", "after", 0)]


def test_exit_without_enter_and_repeated_exit_do_nothing(session):
    scope = vc.Scope("never")
    assert scope.__exit__(None, None, None) is None
    with scope:
        pass
    assert scope.__exit__(1, "any", object()) is None
    assert scope_trace(session) == [("scope_begin", "never", "never", 0),
                                    ("scope_end", "never", "never", 0)]


def test_entering_twice_ends_the_old_scope_after_the_new_begins(session):
    scope = vc.Scope("twice")
    scope.__enter__()
    scope.__enter__()
    scope.__exit__(None, None, None)
    # Each end takes its own entry off the stack and carries its begin's path.
    assert scope_trace(session) == [
        ("scope_begin", "twice", "twice", 0),
        ("scope_begin", "twice", "twice|twice", 1),
        ("scope_end", "twice", "twice", 0),
        ("scope_end", "twice", "twice|twice", 1),
    ]


def test_scopes_ended_out_of_order_end_their_own_entries(session):
    a, b = vc.Scope("a"), vc.Scope("b")
    a.__enter__()
    b.__enter__()
    a.__exit__(None, None, None)
    with vc.Scope("c"):  # only b is still open
        pass
    b.__exit__(None, None, None)
    with vc.Scope("d"):
        pass
    assert scope_trace(session) == [
        ("scope_begin", "a", "a", 0), ("scope_begin", "b", "a|b", 1),
        ("scope_end", "a", "a", 0),
        ("scope_begin", "c", "b|c", 1), ("scope_end", "c", "b|c", 1),
        ("scope_end", "b", "a|b", 1),
        ("scope_begin", "d", "d", 0), ("scope_end", "d", "d", 0),
    ]


def test_reusing_a_scope_object_records_each_block(session):
    scope = vc.Scope("again")
    for _ in range(3):
        with scope:
            pass
    assert [t[0] for t in scope_trace(session)] == ["scope_begin", "scope_end"] * 3


def test_scopes_without_a_session_record_nothing(tmp_path):
    with vc.Scope("orphan"):
        vc.system_start("orphan")
        vc.system_stop("orphan")
    # Nothing was pushed on the thread's scope stack either.
    assert vc.init("late", str(tmp_path / "late"), enable_profiling=False)
    with vc.Scope("inside"):
        pass
    vc.shutdown()
    recs = read_channel(tmp_path / "late", "scope")
    assert [(r["type"], r.get("user_scope")) for r in recs] == [
        ("init", None), ("scope_begin", "inside"), ("scope_end", "inside"), ("shutdown", None)]


def test_threads_get_their_own_scope_paths(session):
    workers = 4
    rounds = 25
    barrier = threading.Barrier(workers)
    errors = []

    def work(i):
        try:
            barrier.wait()
            for _ in range(rounds):
                with vc.Scope(f"t{i}"):
                    with vc.Scope("inner", f"w{i}"):
                        pass
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    session.close()
    recs = session.records("scope", "scope_begin", "scope_end")
    assert len(recs) == workers * rounds * 4
    for r in recs:
        if r["name"] == "inner":
            owner = r["tag"][1:]
            assert (r["user_scope"], r["scope_depth"]) == (f"t{owner}|inner", 1)
        else:
            assert (r["user_scope"], r["scope_depth"]) == (r["name"], 0)


AWKWARD_TEXT = [
    'say "hi"',
    "back\\slash\\",
    "line\nfeed\r\nand\ttab",
    "ctl\x00\x01\x08\x1f\x7f",
    "caf\u00e9 \u6f22\u5b57 \U0001F680",
    "sep\u2028arator\u2029",
    "/slash/",
    "",
]


def test_awkward_names_round_trip_through_json(session):
    for text in AWKWARD_TEXT:
        with vc.Scope(text, text):
            pass
        vc.system_start(text)
    session.close()
    scope_recs = session.records("scope", "scope_begin", "scope_end")
    assert [(r["name"], r["tag"], r["user_scope"]) for r in scope_recs] == [
        (t, t, t) for t in AWKWARD_TEXT for _ in range(2)]
    assert [r["name"] for r in session.records("system", "system_start")] == AWKWARD_TEXT
    raw = (session.base.parent / (session.base.name + ".scope.log")).read_bytes()
    assert raw.count(b"\n") == len(read_channel(session.base, "scope"))
    assert "caf\u00e9".encode() in raw  # non-ASCII text is written as UTF-8, not escaped


def test_non_utf8_name_is_rejected(session):
    with pytest.raises(TypeError):
        vc.Scope("lone\udc80surrogate")
    assert scope_trace(session) == []


def test_default_engine_session_writes_scopes(tmp_path):
    # With the default engine the scopes also drive the backend's profiler hooks.
    base = tmp_path / "default"
    assert vc.init("dflt", str(base)) is True
    with vc.Scope("outer"):
        with vc.Scope("inner"):
            pass
    vc.shutdown()
    recs = read_channel(base, "scope")
    assert [(r["type"], r.get("user_scope")) for r in recs
            if r["type"].startswith("scope_")] == [
        ("scope_begin", "outer"), ("scope_begin", "outer|inner"),
        ("scope_end", "outer|inner"), ("scope_end", "outer")]
