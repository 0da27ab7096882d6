"""Several processes: a directory of hosts or several base paths, reported side by side."""

from __future__ import annotations

import json

import pytest

from report_fixtures import SID_A, SID_B, Session, write_logs

T0 = 1_700_000_000_000_000_000


def two_ranks():
    a = Session(session_id=SID_A, app="train", pid=100, t0=T0).init()
    a.scope("step", 0, 1000)
    a.kernel("gemm", 10, 300, scope=("step",))
    a.kernel("relu", 400, 100, scope=("step",))
    a.shutdown(2000)
    b = Session(session_id=SID_B, app="train", pid=100, t0=T0 + 50).init()  # same pid, other host
    b.scope("step", 0, 1000)
    b.kernel("gemm", 10, 500, scope=("step",))
    b.shutdown(2000)
    return a, b


@pytest.fixture(params=["directory", "bases"])
def ranks(request, tmp_path):
    a, b = two_ranks()
    if request.param == "directory":
        (tmp_path / "node1").mkdir()
        (tmp_path / "node2").mkdir()
        write_logs(tmp_path / "node1", [a])
        write_logs(tmp_path / "node2", [b])
        return [tmp_path], ("node1", "node2")
    return [write_logs(tmp_path, [a], prefix="rank0"), write_logs(tmp_path, [b], prefix="rank1")], ("", "")


def test_summary_has_a_process_column(ranks, run_report):
    paths, hosts = ranks
    status, out, err = run_report(*paths, "--format", "json")
    assert status == 0, err
    report = json.loads(out)
    assert [p["session_id"] for p in report["processes"]] == [SID_A, SID_B]
    labels = [p["process"] for p in report["processes"]]
    assert labels == [f"train (pid 100) on {h}" if h else "train (pid 100)" for h in hosts]
    kernels = [(r["Name"], r["Instances"], r["Total Time (ns)"], r["Process"])
               for r in report["tables"]["kernels"]["rows"]]
    assert kernels == [("gemm", 1, 500, labels[1]), ("gemm", 1, 300, labels[0]), ("relu", 1, 100, labels[0])]
    scopes = [(r["Scope"], r["Kernels"], r["Process"]) for r in report["tables"]["scopes"]["rows"]]
    assert scopes == [("step", 2, labels[0]), ("step", 1, labels[1])]

    status, out, _ = run_report(*paths, "--table", "kernels")
    assert status == 0
    assert out.splitlines()[0].startswith("vexol-report: ")
    assert sum(1 for l in out.splitlines() if l.startswith("session ")) == 2
    assert "Process" in next(l for l in out.splitlines() if l.startswith("Name "))


def test_one_session_picked_from_several_processes(ranks, run_report):
    paths, _ = ranks
    status, out, _ = run_report(*paths, "--format", "json", "--session", SID_B[:8])
    assert status == 0
    report = json.loads(out)
    assert "processes" not in report
    assert "Process" not in report["tables"]["kernels"]["columns"]
    assert [r["Name"] for r in report["tables"]["kernels"]["rows"]] == ["gemm"]


def test_trace_gives_each_process_its_lanes(ranks, run_report, tmp_path):
    paths, hosts = ranks
    out = tmp_path / "t.json"
    status, stdout, err = run_report("trace", *paths, "-o", out)
    assert status == 0, err
    assert "2 sessions" in stdout
    trace = json.loads(out.read_text())
    kernels = [e for e in trace["traceEvents"] if e.get("cat") == "kernel"]
    assert sorted((e["pid"], e["dur"]) for e in kernels) == [(1000, 0.1), (1000, 0.3), (2000, 0.5)]
    scopes = [e for e in trace["traceEvents"] if e.get("cat") == "user_annotation"]
    assert len({e["pid"] for e in scopes}) == 2  # the same pid on two hosts: two host tracks
    names = {e["pid"]: e["args"]["name"] for e in trace["traceEvents"] if e.get("name") == "process_name"}
    assert names[1000].startswith("GPU 0 (Sim GPU) - train (pid 100") and names[2000].startswith("GPU 0")
    host_names = sorted(names[e["pid"]] for e in scopes)
    if hosts[0]:
        assert host_names == ["train (pid 100) on node1", "train (pid 100) on node2"]
    # Times stay exact against one base: the second process started 50 ns later.
    assert trace["baseTimeNanoseconds"] == T0
    assert sorted(e["ts"] for e in scopes) == [0.0, 0.05]


def test_sequential_sessions_in_one_base_report_the_last(tmp_path, run_report):
    a, b = two_ranks()
    b.t0 = T0 + 10_000  # b runs after a ended
    b2 = Session(session_id=SID_B, app="train", pid=101, t0=T0 + 10_000).init()
    b2.kernel("late", 0, 5)
    base = write_logs(tmp_path, [a, b2])
    status, out, _ = run_report(base, "--format", "json")
    report = json.loads(out)
    assert report["session"]["session_id"] == SID_B and "processes" not in report
