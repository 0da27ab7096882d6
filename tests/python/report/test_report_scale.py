"""A log of any length is reported in bounded memory: the statements that
sort every GPU operation by time run a time slice at a time, and give the
same report as one statement over the whole log; medians are counted out,
and equal the engine's."""

from __future__ import annotations

import json
import random

import duckdb
import pytest

from report_fixtures import SID_A, SID_B, Session, write_logs
from vexol_report import facts, medians


def _busy_sessions():
    """Two processes on two devices: overlapping kernels and copies, equal
    times, operations of no length, gaps, nested scopes and one left open."""
    out = []
    for sid, pid, shift in ((SID_A, 4242, 0), (SID_B, 4343, 37)):
        s = Session(session_id=sid, pid=pid).init()
        s.scope("train", 0, 9_000)
        s.scope("step", 100, 4_000, ("train",))
        s.scope("step", 4_100, 8_000, ("train",))
        s.mark("scope_begin", "tail", 8_500, ("train",))
        for i in range(40):
            t = 100 + shift + i * 200 - (i % 3) * 50
            s.kernel(f"k{i % 4}", t, 150 + (i % 5) * 40, ("train", "step"), device=i % 2)
            if i % 4 == 0:
                s.memcpy(t + 20, 90, 1 << 20, device=i % 2, scope=("train", "step"))
            if i % 7 == 0:
                s.kernel("empty", t + 10, 0, ("train",))
        s.kernel("late", 8_700, 100, ("train", "tail"))
        out.append(s.shutdown(10_000))
    return out


@pytest.mark.parametrize("limit", [2, 5, 17])
def test_the_report_in_small_time_slices_is_the_same(tmp_path, run_report, monkeypatch, limit):
    base = write_logs(tmp_path, _busy_sessions())
    whole = run_report(base, "--format", "json")
    monkeypatch.setattr(facts, "SLICE_EVENTS", limit)
    sliced = run_report(base, "--format", "json")
    assert whole[0] == sliced[0] == 0
    assert json.loads(sliced[1]) == json.loads(whole[1])


MEDIAN_CASES = [[5], [1, 2], [3, 1, 2], [7] * 10 + [1], [0, (1 << 62) - 1], [0, (1 << 62) - 1, 5, 5],
                list(range(1000)) + [10 ** 15], [random.Random(3).randrange(1 << 40) for _ in range(5001)]]


@pytest.mark.parametrize("values", MEDIAN_CASES, ids=[f"{len(v)} values" for v in MEDIAN_CASES])
def test_medians_counted_out_equal_the_engines_median(values):
    con = duckdb.connect()
    con.execute("CREATE TABLE v (g VARCHAR, x BIGINT)")
    con.executemany("INSERT INTO v VALUES (?, ?)",
                    [("a", x) for x in values] + [("b", x // 3) for x in values] + [("c", None), ("a", None)])
    got = medians.exact(con, lambda build: con.execute(build("v")).fetchall(), lambda scan: f"{scan} AS src",
                        "TRUE", ["src.g"], "src.x")
    want = con.execute("SELECT g, median(x) FROM v WHERE x IS NOT NULL GROUP BY g").fetchall()
    assert got == {(g,): m for g, m in want}
