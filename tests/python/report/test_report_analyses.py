"""The analyses on small hand-made sessions: what each one must say, worked
out by hand (the demo's tests recompute them from a real run's records)."""

from __future__ import annotations

import io
import json
import os

import pytest

from report_fixtures import SID_A, SID_B, Session, write_logs
from vexol_report.progress import Progress


def _json(run_report, *argv):
    status, out, err = run_report(*argv, "--format", "json")
    assert status == 0, err
    return json.loads(out)


def _rows(report, key):
    return report["tables"][key]["rows"]


def test_a_session_with_only_scopes_still_says_where_the_time_goes(tmp_path, run_report):
    s = Session().init()
    s.scope("load", 0, 1000)
    s.scope("parse", 100, 900, parents=("load",))
    s.scope("load", 2000, 5000)
    s.scope("save", 5000, 5500)
    base = write_logs(tmp_path, [s.shutdown(6000)])
    report = _json(run_report, base)
    (finding,) = _rows(report, "findings")
    assert finding["Finding"].startswith("No GPU operation was recorded; host time goes mostly to `load` "
                                         "(4.0 us in 2 instances")
    scopes = {r["Scope"]: r for r in _rows(report, "scopes")}
    assert [r["Scope"] for r in _rows(report, "scopes")] == ["load", "load|parse", "save"]
    assert (scopes["load"]["Instances"], scopes["load"]["Wall Total (ns)"], scopes["load"]["GPU Incl. (ns)"]) == \
        (2, 4000, 0)
    assert scopes["load"]["Wall Med (ns)"] == 2000.0
    assert list(report["tables"]) == ["overview", "findings", "scopes"]  # no empty GPU tables
    status, out, _ = run_report(base)
    assert status == 0 and "(none)" not in out and "load" in out
    os.remove(tmp_path / "run.device.log")  # no device file at all: the same report
    assert _rows(_json(run_report, base), "scopes") == _rows(report, "scopes")


def test_scope_ranges_kept_from_before_init_start_the_session(tmp_path, run_report):
    # Ranges opened before init are written with their own times: the session
    # spans from the earliest of them, so no share of it passes 100 %.
    s = Session(t0=1_000_000_000)
    s.scope("setup", -8000, -1000)
    s.init()
    s.scope("train", -5000, 2000)
    base = write_logs(tmp_path, [s.shutdown(2000)])
    report = _json(run_report, base)
    (finding,) = _rows(report, "findings")
    assert finding["Finding"] == ("No GPU operation was recorded; host time goes mostly to `train` "
                                  "(7.0 us in 1 instance, 70.0 % of the session)")
    (session,) = report["sessions"]
    assert (session["start_ns"], session["end_ns"]) == (1_000_000_000 - 8000, 1_000_000_000 + 2000)


def test_a_single_scope_instance_is_named_in_the_singular(tmp_path, run_report):
    s = Session().init()
    s.scope("epoch", 0, 1000)
    (finding,) = _rows(_json(run_report, write_logs(tmp_path, [s.shutdown(2000)])), "findings")
    assert "(1.0 us in 1 instance, " in finding["Finding"]


def test_copies_launches_and_transfers(tmp_path, run_report):
    s = Session().init()
    s.scope("step", 0, 20_000)
    s.scope("load", 0, 10_000, parents=("step",))
    # Pageable and synchronous: 8000 B in 2000 ns = 4 GB/s; pinned and asynchronous: 8000 B in 500 ns = 16 GB/s.
    s.memcpy(1000, 2000, 8000, src="Pageable", api="cudaMemcpy", scope=("step", "load"), stack="main|loader")
    s.memcpy(4000, 500, 8000, src="Pinned", scope=("step", "load"), stack="main|loader")
    # Launch calls take 400 ns (the fixture's api_start/api_exit): the 300 ns kernel is shorter than its launch.
    s.kernel("tiny", 12_000, 300, scope=("step",), stack="main|model")
    s.kernel("big", 13_000, 1000, scope=("step",), stack="main|model")
    base = write_logs(tmp_path, [s.shutdown(30_000)])
    report = _json(run_report, base)
    findings = _rows(report, "findings")
    copies = next(f for f in findings if f["Finding"].startswith("Host-to-device copies"))
    assert copies["Finding"].startswith("Host-to-device copies take 1.9x all kernel time (2.5 us vs 1.3 us)")
    # 8000 B at the pinned copy's 16 GB/s take 500 ns of the pageable copy's 2000.
    assert "1 comes from pageable memory at 4.0 GB/s — pin them — est. saving 1.5 us (the same bytes at the " \
           "16.0 GB/s this log's pinned copies reached)" in copies["Finding"]
    assert copies["Where"] == "step|load (loader)"
    assert any(f["Finding"].startswith("1 synchronous copy (") for f in findings)
    transfers = {(r["Source"], r["Call"]): r for r in _rows(report, "transfers")}
    assert transfers[("Pageable", "sync")]["Bandwidth (GB/s)"] == pytest.approx(4.0)
    assert transfers[("Pinned", "async")]["Bandwidth (GB/s)"] == pytest.approx(16.0)
    launch = {r["Name"]: r for r in _rows(report, "launch")}
    assert (launch["tiny"]["API Total (ns)"], launch["tiny"]["Delay Max (ns)"], launch["tiny"]["Shorter Than Launch"]) \
        == (400, 500, 1)
    assert (launch["big"]["Shorter Than Launch"], launch["big"]["Call Site"]) == (0, "model")
    # GPU 0: 3800 ns busy in a span of 13 us; the largest gap (4.5 to 12 us) has load open in its middle.
    (gpu,) = _rows(report, "gpu")
    assert (gpu["Span (ns)"], gpu["Busy (ns)"]) == (13_000, 3800)
    assert _rows(report, "gaps")[0]["Gap (ns)"] == 7500 and _rows(report, "gaps")[0]["Host Scope Open"] == "step|load"


def test_stalls_are_short_and_apart_from_not_issued(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 0, 10)
    p = "smsp__pcsamp_warps_issue_stalled_"
    s.stall(p + "wait", 5, index=1).stall(p + "barrier", 5, index=3).stall(p + "selected", 7, index=9)
    s.stall(p + "long_scoreboard_not_issued", 2, index=20)
    report = _json(run_report, write_logs(tmp_path, [s]))
    stalls = [(r["Stall Reason"], r["Samples"], r["Samples (%)"]) for r in _rows(report, "stalls")]
    assert stalls == [("wait", 5, 50.0), ("barrier", 5, 50.0)]  # a tie keeps the hardware's order
    assert [(r["Stall Reason"], r["Samples"]) for r in _rows(report, "not_issued")] == [("long scoreboard", 2)]


def _steps_session(sid, pid, t0, steps):
    s = Session(session_id=sid, pid=pid, t0=t0).init()
    t = 0
    for i, d in enumerate(steps):
        s.scope("step", t, t + d, parents=("train",), tag=f"{i}")
        t += d
    return s.shutdown(t + 10)


def test_ranks_flag_the_straggler(tmp_path, run_report):
    fast = _steps_session(SID_A, 1, 1_000_000, [100, 100, 100])
    slow = _steps_session(SID_B, 2, 1_000_000, [100, 200, 300])
    base = write_logs(tmp_path, [fast, slow])
    status, out, err = run_report(base, "--format", "json", "--step-scope", "step")
    assert status == 0, err
    report = json.loads(out)
    steps = {r["Process"].split()[-1].rstrip(")"): r for r in _rows(report, "steps")}
    assert (steps["1"]["Avg (ns)"], steps["2"]["Avg (ns)"]) == (100, 200)
    assert steps["2"]["Straggler"] == "yes" and steps["1"]["Straggler"] == ""
    assert steps["2"]["vs Median Process (%)"] == pytest.approx(200 / 150 * 100)
    assert any("is the straggler" in f["Finding"] and "(pid 2)" in f["Finding"] for f in _rows(report, "findings"))


def test_sessions_one_after_another_are_not_called_simultaneous(tmp_path, run_report):
    first = _steps_session(SID_A, 1, 1_000_000, [100])
    second = _steps_session(SID_B, 2, 2_000_000, [100])
    base = write_logs(tmp_path, [first, second])
    status, out, _ = run_report(base, "--session", SID_A, "--session", SID_B, "--table", "scopes")
    assert status == 0
    assert "at the same time" not in out.replace("not all at the same time", "")
    assert "(2 processes (not all at the same time)" in out


def test_diff_of_two_runs(tmp_path, run_report):
    a = Session().init()
    a.kernel("gemm", 0, 1000)
    a.kernel("gemm", 2000, 1000)
    b = Session(session_id=SID_B).init()
    b.kernel("gemm", 0, 3000)
    b.kernel("gemm", 4000, 3000)
    b.kernel("relu", 8000, 500)
    os.makedirs(tmp_path / "a")
    os.makedirs(tmp_path / "b")
    base_a, base_b = write_logs(tmp_path / "a", [a]), write_logs(tmp_path / "b", [b])
    status, out, err = run_report("diff", base_a, base_b, "--format", "json", "--timeunit", "ns")
    assert status == 0, err
    kernels = [(r["Name"], r["A (ns)"], r["B (ns)"], r["Delta (ns)"], r["Ratio (B/A)"])
               for r in json.loads(out)["tables"]["diff_kernels"]["rows"]]
    assert kernels == [("gemm", 2000, 6000, 4000, 3.0), ("relu", 0, 500, 500, None)]


def test_progress_only_on_a_terminal():
    quiet = io.StringIO()
    with Progress("work", stream=quiet):
        pass
    assert quiet.getvalue() == ""  # not a terminal: never a line
    shown = io.StringIO()
    p = Progress("work", stream=shown, force=True)
    p.delay = 0.0
    with p:
        while not shown.getvalue():
            pass
    assert shown.getvalue().startswith("\rvexol-report: work... ") and shown.getvalue().endswith("\r\x1b[K")


def test_damaged_shapes_and_huge_readings_give_no_number_not_an_error(tmp_path, run_report):
    s = Session().init(live=[{"id": 0, "util_gpu": (1 << 64) - 1, "power_mw": (1 << 64) - 1}])
    s.kernel("k", 0, 10, grid=(1 << 40, 1 << 40, 1 << 40))
    s.kernel("k", 100, 10, grid=(2, 2, 2))
    s.system_sample(500, [{"id": 0, "util_gpu": 1, "power_mw": 1}])
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(1000)]))
    fill = {r["Grid"]: r for r in _rows(report, "gridfill")}
    damaged = fill["(1099511627776,1099511627776,1099511627776)"]
    assert damaged["Waves"] is None and damaged["SM Fill (%)"] is None and damaged["Est. Achieved Occ. (%)"] is None
    assert fill["(2,2,2)"]["Blocks"] == 8
    (device,) = _rows(report, "devices")
    assert device["Readings"] == 2 and device["Avg Util (%)"] == pytest.approx(float((1 << 64) - 1))


def _kernels_with_gaps(gaps):
    """A session of 100 ns kernels on one device, separated by the given idle gaps."""
    s = Session().init()
    t = 1000
    for i, gap in enumerate([*gaps, 0]):
        s.kernel(f"k{i % 3}", t, 100)
        t += 100 + gap
    return s.shutdown(t + 1000)


@pytest.mark.parametrize("gaps", [
    [50] * 300,  # every gap ties: the earliest ones
    [(i * 7919) % 3 * 10 + 10 for i in range(300)],  # ties across the cut
    [5, 400, 5, 400, 90] + [5] * 50,
    [30, 20],  # fewer gaps than rows asked for
], ids=["all-equal", "ties-at-the-cut", "two-long", "fewer-than-top"])
def test_largest_gaps_are_the_longest_then_earliest(tmp_path, run_report, gaps):
    base = write_logs(tmp_path, [_kernels_with_gaps(gaps)])
    report = _json(run_report, base, "--top", 3)
    starts = [1000 + 100 * (i + 1) + sum(gaps[:i]) for i in range(len(gaps))]
    want = sorted(zip(gaps, starts), key=lambda g: (-g[0], g[1]))[:3]
    assert [(r["Gap (ns)"], r["At (ns)"]) for r in _rows(report, "gaps")] == want


def test_gpu_busy_in_a_scope_merges_overlapping_operations_across_devices(tmp_path, run_report):
    s = Session().init()
    # Busy: 0-150 (nested on the other device, then one starting where the first ends), 200-400, 500-600.
    for start, dur, device in [(0, 100, 0), (50, 30, 1), (100, 50, 0), (200, 100, 1), (250, 150, 0), (500, 100, 0)]:
        s.kernel("k", start, dur, device=device)
    s.scope("all", 0, 1000)
    s.scope("across", 120, 220)
    s.scope("idle", 420, 480)
    s.scope("tail", 550, 700)
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(2000)]))
    busy = {r["Scope"]: r["GPU Busy (%)"] for r in _rows(report, "scopes") if not r["Scope"].startswith("(")}
    assert busy == pytest.approx({"all": 45.0, "across": 50.0, "idle": 0.0, "tail": 100.0 * 50 / 150})
