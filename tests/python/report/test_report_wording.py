"""The words of the report say what was measured: block slots (not SMs),
one occupancy formula in report and trace, a plurality called the most
frequent, one total for stalls and source lines, a lone reading not
averaged, operations that start before their launch call counted apart."""

from __future__ import annotations

import json

import pytest

from report_fixtures import json_report as _json, table_rows as _rows, Session, device_sample, write_logs


def test_grid_fill_and_occupancy_words(tmp_path, run_report):
    s = Session().init()  # 4 SMs
    # embed: 5 blocks, 1 active block per SM -> 1.25 waves, the second a quarter full: tail 62.5 %.
    s.kernel("embed", 0, 1_000, grid=(5, 1, 1), max_blocks=1, occupancy=1.0, limiting="")
    s.kernel("tiny", 2_000, 5_000, grid=(1, 1, 1), max_blocks=16, occupancy=0.5, limiting="registers")
    base = write_logs(tmp_path, [s.shutdown(10_000)])
    report = _json(run_report, base)
    grid = {r["Name"]: r for r in _rows(report, "gridfill")}
    assert grid["embed"]["Est. Achieved Occ. (%)"] == pytest.approx(62.5)
    assert grid["embed"]["Limiting Resource"] == "none (full occupancy)"
    assert {r["Name"]: r["Limiting Resource"] for r in _rows(report, "kernels")}["embed"] == "none (full occupancy)"
    fill = next(f["Finding"] for f in _rows(report, "findings") if "block slots" in f["Finding"])
    assert fill.startswith("1 kernel fills under 25 % of the GPU's block slots: `tiny`")
    # The trace shows the same estimate as the report.
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json")
    assert status == 0, err
    with open(tmp_path / "t.json") as f:
        events = json.load(f)["traceEvents"]
    embed = next(e for e in events if e.get("name") == "embed" and e.get("ph") == "X")
    assert embed["args"]["est. achieved occupancy %"] == pytest.approx(62.5)


def test_stall_words_and_totals(tmp_path, run_report):
    s = Session().init()
    s.kernel("gemm", 0, 10)
    s.stall("smsp__pcsamp_warps_issue_stalled_long_scoreboard", 4, line=10)
    s.stall("smsp__pcsamp_warps_issue_stalled_barrier", 3, line=11, index=2)
    s.stall("smsp__pcsamp_warps_issue_stalled_drain", 3, line=12, index=3)
    s.stall("smsp__pcsamp_warps_issue_stalled_selected", 90, line=13, index=4)
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(100)]))
    finding = next(f["Finding"] for f in _rows(report, "findings") if "stall" in f["Finding"])
    assert finding.startswith("The most frequent stall reason is long scoreboard (40.0 % of the 10 stalled PC "
                              "samples)")
    assert sum(r["Samples"] for r in _rows(report, "stalls")) == sum(r["Samples"] for r in _rows(report, "lines")) == 10


def test_a_lone_reading_is_not_an_average(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 0, 1_000)
    s.system_sample(63_800_000, [device_sample(util=0, power_mw=50_000)])
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(70_000_000)]))
    (row,) = _rows(report, "devices")
    assert (row["Readings"], row["Avg Util (%)"], row["Avg Power (W)"]) == (1, None, None)
    assert "1 reading, at 63.8 ms" in report["tables"]["devices"]["note"]


def test_operations_before_their_launch_call_are_counted_apart(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 10_000, 1_000)  # launched 500 ns before it starts
    s.kernel("k", 20_000, 1_000, api=(23_600, 23_900))  # the GPU clock puts it 3.6 us before its call
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(30_000)]))
    assert "1 of 2 operations start before their launch call entered" in report["tables"]["launch"]["note"]
    assert "by up to 3.6 us" in report["tables"]["launch"]["note"]


def test_a_trace_of_one_scope_counts_what_it_wrote(tmp_path, run_report):
    s = Session().init()
    s.scope("a", 0, 10_000)
    s.kernel("in_a", 1_000, 1_000, scope=("a",))
    s.scope("b", 20_000, 30_000)
    for i in range(3):
        s.kernel("in_b", 21_000 + 2_000 * i, 1_000, scope=("b",))
    base = write_logs(tmp_path, [s.shutdown(40_000)])
    status, out, err = run_report("trace", base, "--scope", "b", "-o", tmp_path / "t.json")
    assert status == 0, err
    assert ", 3 kernels," in out
