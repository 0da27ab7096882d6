"""The summary tables against numbers worked out by hand on a small session."""

from __future__ import annotations

import json
import math

import pytest

from report_fixtures import SID_A, SID_B, Session, write_logs


def fixture_session(sid=SID_A, t0=1_700_000_000_000_000_000):
    s = Session(session_id=sid, t0=t0).init()
    s.scope("train", 0, 100_000)
    s.scope("epoch", 10, 90_000, parents=("train",))
    # gemm: 1000, 3000, 2000 ns -> median 2000 (odd count), stddev 1000
    for start, dur in ((100, 1000), (2000, 3000), (6000, 2000)):
        s.kernel("gemm", start, dur, scope=("train", "epoch"), occupancy=0.5, limiting="registers", regs=128)
    # relu: 500 and 700 ns -> median 600 (even count), stddev 141.42...; one launch without details
    s.kernel("relu", 9000, 500, occupancy=1.0, limiting="warps")
    s.kernel("relu", 9600, 700, details=False)
    # one instance: stddev 0; launched directly in train
    s.kernel("copy_k", 10_400, 10, scope=("train",), occupancy=0.25, limiting="shared_mem",
             static_shared=32768, dyn_shared=1024, grid=(1, 1, 1), block=(64, 1, 1))
    s.memcpy(11_000, 100, 4096)
    s.memcpy(11_200, 300, 1024, src="Pinned")
    s.memcpy(11_600, 200, 8192, kind="DtoH", src="Device", dst="Pinned")
    s.memcpy(12_000, 50, 1000, memset=True)
    s.stall("long_scoreboard", 5, line=10)
    s.stall("selected", 3, line=11)
    s.stall("long_scoreboard", 2, line=12, index=1)
    # The same warps seen again as not issued: a second view, never added to the lines.
    s.stall("smsp__pcsamp_warps_issue_stalled_long_scoreboard_not_issued", 4, line=12, index=2)
    s.shutdown(200_000)
    return s


@pytest.fixture
def report_json(tmp_path, run_report):
    base = write_logs(tmp_path, [fixture_session()])
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    return json.loads(out)


def _rows(report, key, label_col):
    return {r[label_col]: r for r in report["tables"][key]["rows"]}


GRAND_KERNEL_NS = 6000 + 1200 + 10


@pytest.mark.parametrize("name,total,n,avg,med,mn,mx,std", [
    ("gemm", 6000, 3, 2000, 2000, 1000, 3000, 1000.0),
    ("relu", 1200, 2, 600, 600, 500, 700, math.sqrt(20000)),
    ("copy_k", 10, 1, 10, 10, 10, 10, 0.0),
])
def test_kernel_summary_matches_hand_computation(report_json, name, total, n, avg, med, mn, mx, std):
    row = _rows(report_json, "kernels", "Name")[name]
    assert row["Total Time (ns)"] == total
    assert row["Instances"] == n
    assert row["Avg (ns)"] == pytest.approx(avg)
    assert row["Med (ns)"] == pytest.approx(med)
    assert (row["Min (ns)"], row["Max (ns)"]) == (mn, mx)
    assert row["StdDev (ns)"] == pytest.approx(std)
    assert row["Time (%)"] == pytest.approx(100.0 * total / GRAND_KERNEL_NS)


def test_kernel_summary_order_columns_and_extras(report_json):
    table = report_json["tables"]["kernels"]
    assert table["columns"][:9] == ["Name", "Time (%)", "Total Time (ns)", "Instances", "Avg (ns)", "Med (ns)",
                                    "Min (ns)", "Max (ns)", "StdDev (ns)"]
    assert [r["Name"] for r in table["rows"]] == ["gemm", "relu", "copy_k"]
    relu = _rows(report_json, "kernels", "Name")["relu"]
    # Only the launch with details counts for the extra columns.
    assert relu["Theoretical Occ. (%)"] == pytest.approx(100.0)
    assert relu["Est. Achieved Occ. (%)"] == pytest.approx(100.0)  # 256 blocks: 4 full waves on 4 SMs
    assert (relu["Limiting Resource"], relu["Grid"], relu["Block"]) == ("warps", "(256,1,1)", "(128,1,1)")


@pytest.mark.parametrize("op,total,count,avg,mn,mx,btotal,bavg,bmin,bmax", [
    ("Memcpy HtoD", 400, 2, 200, 100, 300, 5120, 2560, 1024, 4096),
    ("Memcpy DtoH", 200, 1, 200, 200, 200, 8192, 8192, 8192, 8192),
    ("Memset", 50, 1, 50, 50, 50, 1000, 1000, 1000, 1000),
])
def test_memory_summary_matches_hand_computation(report_json, op, total, count, avg, mn, mx, btotal, bavg, bmin, bmax):
    row = _rows(report_json, "memory", "Operation")[op]
    assert (row["Total Time (ns)"], row["Count"], row["Min (ns)"], row["Max (ns)"]) == (total, count, mn, mx)
    assert row["Avg (ns)"] == pytest.approx(avg)
    assert (row["Total (B)"], row["Min (B)"], row["Max (B)"]) == (btotal, bmin, bmax)
    assert row["Avg (B)"] == pytest.approx(bavg)
    assert row["Time (%)"] == pytest.approx(100.0 * total / 650)


def test_scope_summary_is_inclusive(report_json):
    rows = report_json["tables"]["scopes"]["rows"]
    got = [(r["Scope"], r["Depth"], r["GPU Incl. (ns)"], r["GPU Self (ns)"], r["Kernels"], r["Memory Ops"])
           for r in rows]
    assert got == [
        ("train", 0, 6010, 10, 4, 0),
        ("train|epoch", 1, 6000, 6000, 3, 0),
        ("(outside scopes)", 0, 1200 + 100 + 300 + 200 + 50, 1850, 2, 4),
    ]
    train = rows[0]
    assert (train["Instances"], train["Wall Total (ns)"]) == (1, 100_000)
    # Every GPU operation of the process ran inside train: 7860 ns of its 100 us.
    assert train["GPU Busy (%)"] == pytest.approx(7.86)


def test_limiting_resources_and_grid_fill(report_json):
    lim = {r["Limiting Resource"]: (r["Kernels"], r["Total Time (ns)"])
           for r in report_json["tables"]["limiters"]["rows"]}
    assert lim == {"registers": (3, 6000), "warps": (1, 500), "shared_mem": (1, 10),
                   "(no launch details)": (1, 700)}
    # 4 SMs; gemm and relu: 256 blocks, 16 per SM -> 4 waves; copy_k: 1 block of 64 slots.
    fill = [(r["Name"], r["Waves"], r["SM Fill (%)"], r["Theoretical Occ. (%)"], r["Est. Achieved Occ. (%)"])
            for r in report_json["tables"]["gridfill"]["rows"]]
    assert fill == [("copy_k", 1 / 64, 100 / 64, 25.0, 25 / 64), ("gemm", 4.0, 100.0, 50.0, 50.0),
                    ("relu", 4.0, 100.0, 100.0, 100.0)]


def test_pc_sampling_tables(report_json):
    stalls = [(r["Stall Reason"], r["Samples"]) for r in report_json["tables"]["stalls"]["rows"]]
    assert stalls == [("long scoreboard", 7)]  # "selected" is not a stall
    assert "3 samples of warps selected" in report_json["tables"]["stalls"]["note"]
    lines = [(r["Source"], r["Samples"], r["Top Stall Reason"]) for r in report_json["tables"]["lines"]["rows"]]
    # Both tables count the same 7 stalled samples: "selected" is left out of the lines too.
    assert lines == [("train.cu:10", 5, "long scoreboard"), ("train.cu:12", 2, "long scoreboard")]
    assert [r["Samples (%)"] for r in report_json["tables"]["lines"]["rows"]] == pytest.approx([500 / 7, 200 / 7])
    assert report_json["tables"]["lines"]["note"].startswith("7 stalled PC samples")


def test_tied_stall_reasons_go_to_the_one_listed_first_not_to_the_alphabet(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 0, 10)
    s.stall("barrier", 2, line=20, index=9)
    s.stall("wait", 2, line=20, index=3)
    s.stall("barrier", 1, line=21, index=9)
    s.stall("wait", 1, line=21, index=3)
    s.stall("barrier", 1, line=21, index=9)
    status, out, err = run_report(write_logs(tmp_path, [s]), "--format", "json")
    assert status == 0, err
    tables = json.loads(out)["tables"]
    assert [(r["Stall Reason"], r["Samples"]) for r in tables["stalls"]["rows"]] == [("barrier", 4), ("wait", 3)]
    assert [(r["Source"], r["Top Stall Reason"]) for r in tables["lines"]["rows"]] == [
        ("train.cu:20", "wait"), ("train.cu:21", "barrier")]


def test_pc_tables_only_with_samples(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 0, 10)
    status, out, _ = run_report(write_logs(tmp_path, [s]), "--format", "json")
    assert status == 0
    assert list(json.loads(out)["tables"]) == ["overview", "findings", "gpu", "idle", "idle_scopes", "gaps", "scopes",
                                               "kernels", "launch", "transfers", "copy_sites", "memory", "gridfill",
                                               "limiters"]


def test_table_format_and_timeunit(tmp_path, run_report):
    base = write_logs(tmp_path, [fixture_session()])
    status, out, _ = run_report(base, "--timeunit", "us", "--table", "kernels")
    assert status == 0
    header = next(l for l in out.splitlines() if l.startswith("Name "))
    assert header.split()[0:3] == ["Name", "Time", "(%)"]
    assert header.index("Total Time (us)") < header.index("StdDev (us)") < header.index("Theoretical Occ. (%)")
    gemm = next(l for l in out.splitlines() if "gemm" in l).split()
    assert gemm[:9] == ["gemm", "83.2", "6.000", "3", "2.000", "2.000", "1.000", "3.000", "1.000"]

    status, out, _ = run_report(base, "--timeunit", "ms", "--format", "json", "--table", "kernels")
    row = json.loads(out)["tables"]["kernels"]["rows"][0]
    assert row["Total Time (ms)"] == pytest.approx(0.006)


def test_csv_output(tmp_path, run_report):
    base = write_logs(tmp_path, [fixture_session()])
    status, out, _ = run_report(base, "--format", "csv", "--table", "gpu")
    assert status == 0
    assert out.splitlines() == ["Device,Span (ns),Busy (ns),Busy (%),Compute (%),Memory (%),Overlap (%),Idle (%),"
                                "Monitor (%),Kernels,Memory Ops", "0,11950,7860,65.8,60.3,5.4,0.0,34.2,0.0,6,4"]  # 7210 ns kernels, 650 memory
    status, out, _ = run_report(base, "--format", "csv", "--table", "kernels,memory")
    assert out.startswith("# kernels: Kernel summary\nName,Time (%),")
    assert "\n# memory: " in out


def test_sessions_default_last_and_selection(tmp_path, run_report):
    first = Session(session_id=SID_B, t0=1_000_000_000).init()
    first.kernel("old", 0, 5)
    second = Session(session_id=SID_A, t0=2_000_000_000).init()
    second.kernel("new", 0, 7)
    # The later session's lines come first in the files: the start time decides.
    base = write_logs(tmp_path, [second, first])
    status, out, _ = run_report(base, "--format", "json")
    report = json.loads(out)
    assert report["session"]["session_id"] == SID_A
    assert [r["Name"] for r in report["tables"]["kernels"]["rows"]] == ["new"]
    assert [s["session_id"] for s in report["sessions"]] == [SID_B, SID_A]

    for wanted in (SID_B, SID_B[:8]):
        status, out, _ = run_report(base, "--format", "json", "--session", wanted)
        assert status == 0
        assert [r["Name"] for r in json.loads(out)["tables"]["kernels"]["rows"]] == ["old"]

    status, out, _ = run_report("sessions", base)
    assert status == 0 and SID_A in out and SID_B in out


def test_rotated_files_are_all_read(tmp_path, run_report):
    s = fixture_session()
    base = write_logs(tmp_path, [s], rotated={"device": [3, 2], "scope": [2]})
    assert (tmp_path / "run.device.2.log.gz").exists()
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    report = json.loads(out)
    assert sum(r["Instances"] for r in report["tables"]["kernels"]["rows"]) == 6
    assert sum(r["Count"] for r in report["tables"]["memory"]["rows"]) == 4
    assert report["skipped_lines"] == 0


def test_kernel_names_with_separator_keep_their_scope(tmp_path, run_report):
    s = Session().init()
    s.kernel("operator|", 0, 10, scope=("a", "b"))
    status, out, _ = run_report(write_logs(tmp_path, [s]), "--format", "json", "--table", "scopes")
    assert [r["Scope"] for r in json.loads(out)["tables"]["scopes"]["rows"]] == ["a", "a|b"]


def test_control_characters_keep_table_rows_on_one_line(tmp_path, run_report):
    s = Session().init()
    s.kernel("relu\tfused\nx", 0, 10)
    base = write_logs(tmp_path, [s])
    status, out, _ = run_report(base, "--table", "kernels")
    assert status == 0
    last = out.splitlines()[-1]
    assert last.split()[:2] == ["relu\\tfused\\nx", "100.0"]
    status, out, _ = run_report(base, "--format", "json", "--table", "kernels")
    assert json.loads(out)["tables"]["kernels"]["rows"][0]["Name"] == "relu\tfused\nx"


def test_medians_have_one_decimal_in_every_format(tmp_path, run_report):
    s = Session().init()
    for start, dur in ((0, 1000), (2000, 3000), (6000, 2000)):  # odd count: the median is a whole 2000
        s.kernel("gemm", start, dur)
    base = write_logs(tmp_path, [s])
    _, out, _ = run_report(base, "--table", "kernels")
    gemm = next(l for l in out.splitlines() if "gemm" in l).split()
    assert gemm[4:6] == ["2000.0", "2000.0"]  # Avg and Med alike
    _, out, _ = run_report(base, "--table", "kernels", "--format", "csv")
    assert out.splitlines()[1].split(",")[4:6] == ["2000.0", "2000.0"]
    _, out, _ = run_report(base, "--table", "kernels", "--format", "json")
    assert '"Med (ns)": 2000.0,' in out


def test_sass_metric_table(tmp_path, run_report):
    s = Session().init()
    s.kernel("gemm", 0, 10)
    for metric, value, line in (("smsp__sass_inst_executed", 4096, 88), ("smsp__sass_inst_executed", 1024, 88),
                                ("smsp__sass_inst_executed", 512, 90), ("smsp__sass_thread_inst_executed", 9, 88)):
        s.sass(metric, value, line=line)
    base = write_logs(tmp_path, [s])
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    tables = json.loads(out)["tables"]
    assert "stalls" not in tables  # no PC samples
    rows = [(r["Metric"], r["Source"], r["Function"], r["Value"]) for r in tables["sass"]["rows"]]
    assert rows == [("smsp__sass_inst_executed", "gemm.cu:88", "gemm", 5120),
                    ("smsp__sass_inst_executed", "gemm.cu:90", "gemm", 512),
                    ("smsp__sass_thread_inst_executed", "gemm.cu:88", "gemm", 9)]
    _, out, _ = run_report(base, "--table", "sass", "--top", "1", "--format", "json")
    assert [r["Value"] for r in json.loads(out)["tables"]["sass"]["rows"]] == [5120, 9]  # the top line per metric
