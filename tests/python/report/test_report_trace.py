"""The trace sub-command: valid Chrome trace JSON, every GPU operation once, exact times."""

from __future__ import annotations

import collections
import gzip
import json

import pytest

from report_fixtures import PID, Session, write_logs
from vexol_report import trace as trace_mod

T0 = 1_761_234_567_890_123_456  # a realistic wall-clock time: too large for doubles to hold in ns


def traced_session():
    s = Session(t0=T0).init()
    s.scope("train", 0, 1_000_000)
    s.scope("step", 1_001, 999_001, parents=("train",), tag="warmup")
    s.kernel("gemm", 123_457, 2_001, scope=("train", "step"), grid=(64, 2, 1), block=(256, 1, 1),
             occupancy=0.5, max_blocks=4, static_shared=1024, dyn_shared=512, regs=64, stack="main\ntrain")
    s.kernel("gemm", 200_000, 1_999, stream=9, scope=("train", "step"))
    s.kernel("tiny", 300_001, 1, device=1, details=False)
    s.memcpy(400_000, 1_000, 4_000_000, src="Pinned")
    s.memcpy(500_000, 0, 64, kind="PtoP", src="Device", dst="Device", device=1, stream=3)
    s.memcpy(600_000, 250, 1000, memset=True)
    s.shutdown(2_000_000)
    return s


@pytest.fixture
def trace(tmp_path, run_report):
    base = write_logs(tmp_path, [traced_session()])
    out = tmp_path / "out.json"
    status, stdout, err = run_report("trace", base, "-o", out)
    assert status == 0, err
    assert "wrote" in stdout
    return json.loads(out.read_text())


def _events(trace, cat):
    return [e for e in trace["traceEvents"] if e.get("cat") == cat]


def test_every_kernel_and_copy_exactly_once(trace):
    kernels = _events(trace, "kernel")
    copies = _events(trace, "gpu_memcpy")
    memsets = _events(trace, "gpu_memset")
    correlations = collections.Counter(e["args"]["correlation"] for e in kernels + copies + memsets)
    assert sorted(correlations) == [1, 2, 3, 4, 5, 6]
    assert set(correlations.values()) == {1}
    assert (len(kernels), len(copies), len(memsets)) == (3, 2, 1)
    assert all(e["ph"] == "X" for e in kernels + copies + memsets)


def test_times_are_exact_relative_to_the_kept_base(trace):
    base = trace["baseTimeNanoseconds"]
    assert base == trace["vexol"]["base_time_ns"] == T0
    gemm = next(e for e in _events(trace, "kernel") if e["args"]["correlation"] == 1)
    assert (gemm["ts"], gemm["dur"]) == (123.457, 2.001)
    for e in _events(trace, "kernel") + _events(trace, "gpu_memcpy") + _events(trace, "user_annotation"):
        start = base + round(e["ts"] * 1000)
        assert round(e["ts"] * 1000) == pytest.approx(e["ts"] * 1000, abs=1e-6)
        assert start >= T0


def test_gpu_tracks_and_kernel_args(trace):
    gemm = next(e for e in _events(trace, "kernel") if e["args"]["correlation"] == 1)
    assert (gemm["name"], gemm["pid"], gemm["tid"]) == ("gemm", 0, 7)
    args = gemm["args"]
    assert args["grid"] == [64, 2, 1] and args["block"] == [256, 1, 1]
    assert args["registers per thread"] == 64
    assert args["shared memory"] == 1536
    assert args["blocks per SM"] == 32.0  # 128 blocks on the 4 SMs of the init record
    assert args["est. achieved occupancy %"] == 50.0  # 32 waiting blocks fill the 4 active slots
    assert args["correlation"] == 1
    assert args["scope"] == "train|step|gemm"
    assert args["limiting resource"] == "warps"
    assert args["stack"] == "main\ntrain"
    tiny = next(e for e in _events(trace, "kernel") if e["name"] == "tiny")
    assert (tiny["pid"], tiny["tid"]) == (1, 7)
    assert "grid" not in tiny["args"]  # no launch details were captured


def test_copy_names_and_bandwidth(trace):
    copies = {e["args"]["correlation"]: e for e in _events(trace, "gpu_memcpy") + _events(trace, "gpu_memset")}
    assert copies[4]["name"] == "Memcpy HtoD (Pinned -> Device)"
    assert copies[4]["args"]["bytes"] == 4_000_000
    assert copies[4]["args"]["memory bandwidth (GB/s)"] == 4000.0
    assert copies[5]["name"] == "Memcpy PtoP (Device -> Device)"
    assert (copies[5]["pid"], copies[5]["tid"]) == (1, 3)
    assert copies[5]["args"]["memory bandwidth (GB/s)"] == 0  # zero duration
    assert copies[6]["name"] == "Memset (Device)"
    assert copies[6]["cat"] == "gpu_memset"


def test_scopes_and_metadata(trace):
    scopes = {e["name"]: e for e in _events(trace, "user_annotation")}
    assert set(scopes) == {"train", "step"}
    assert scopes["train"]["pid"] == PID and scopes["train"]["tid"] == scopes["step"]["tid"]
    assert (scopes["step"]["ts"], scopes["step"]["dur"]) == (1.001, 998.0)
    assert scopes["step"]["args"]["tag"] == "warmup"
    meta = {(e["name"], e["pid"], e["tid"]): e["args"]["name"]
            for e in trace["traceEvents"] if e["ph"] == "M" and "name" in e["args"]}
    assert meta[("process_name", 0, 0)].startswith("GPU 0")
    assert meta[("process_name", 1, 0)] == "GPU 1"
    assert meta[("thread_name", 0, 9)] == "stream 9"
    assert meta[("process_name", PID, 0)] == f"train (pid {PID})"
    assert ("thread_name", PID, scopes["train"]["tid"]) in meta


def test_gzip_output_and_default_path(tmp_path, run_report):
    base = write_logs(tmp_path, [traced_session()])
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json.gz")
    assert status == 0, err
    with gzip.open(tmp_path / "t.json.gz", "rt") as f:
        assert len(_events(json.load(f), "kernel")) == 3
    status, _, _ = run_report("trace", base)
    assert status == 0
    assert json.loads((tmp_path / "run.trace.json").read_text())["traceEvents"]


def test_overlapping_scopes_of_two_threads_get_separate_tracks(tmp_path, run_report):
    s = Session().init()
    s.scope("a", 0, 100)
    s.scope("b", 50, 150)  # another thread: overlaps a without nesting
    s.scope("c", 60, 90, parents=("a",))
    s.kernel("k", 0, 10)
    base = write_logs(tmp_path, [s])
    run_report("trace", base, "-o", tmp_path / "t.json")
    ev = {e["name"]: e for e in _events(json.loads((tmp_path / "t.json").read_text()), "user_annotation")}
    assert ev["a"]["tid"] == ev["c"]["tid"] != ev["b"]["tid"]


@pytest.mark.parametrize("intervals,lanes", [
    ([(0, 10), (2, 5), (5, 8)], [0, 0, 0]),          # nested and back-to-back
    ([(0, 10), (5, 15)], [0, 1]),                    # crossing
    ([(0, 10), (5, 15), (6, 7), (20, 30)], [0, 1, 0, 0]),
])
def test_lane_assignment(intervals, lanes):
    assert trace_mod.assign_lanes(intervals) == lanes


def test_unclosed_and_orphan_scopes(tmp_path, run_report):
    s = Session().init()
    s.scope("done", 0, 10)
    del s.lines["scope"][-2]  # drop the begin of "done": its end is an orphan
    s.scope("open", 20, 30)
    s.lines["scope"].pop()  # drop the end of "open"
    s.kernel("k", 0, 100)
    base = write_logs(tmp_path, [s])
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json")
    assert status == 0
    assert "without a matching scope_begin" in err and "never closed" in err
    ev = _events(json.loads((tmp_path / "t.json").read_text()), "user_annotation")
    assert [(e["name"], e["args"].get("unterminated")) for e in ev] == [("open", True)]
    assert ev[0]["ts"] + ev[0]["dur"] == pytest.approx(0.1)  # runs to the last record


def test_host_pid_equal_to_a_device_id_gets_its_own_track(tmp_path, run_report):
    s = Session(pid=1).init()  # pid 1, as in a container
    s.scope("step", 0, 100)
    s.kernel("k", 10, 10, device=1)
    base = write_logs(tmp_path, [s])
    run_report("trace", base, "-o", tmp_path / "t.json")
    trace = json.loads((tmp_path / "t.json").read_text())
    (step,) = _events(trace, "user_annotation")
    (kernel,) = _events(trace, "kernel")
    assert kernel["pid"] == 1 and step["pid"] != 1
    names = {e["pid"]: e["args"]["name"] for e in trace["traceEvents"] if e["name"] == "process_name"}
    assert names[step["pid"]] == "train (pid 1)" and names[1].startswith("GPU 1")


def test_two_workers_in_the_same_scopes_pair_oldest_first(tmp_path, run_report):
    s = Session().init()
    # Two workers in "train" with their own tags: the tags keep them apart even interleaved.
    s.mark("scope_begin", "train", 0, tag="rank=0").mark("scope_begin", "train", 10, tag="rank=1")
    # Both open train|epoch with the same tag: nothing tells the ends apart.
    s.mark("scope_begin", "epoch", 20, ("train",), tag="epoch=0")
    s.mark("scope_begin", "epoch", 30, ("train",), tag="epoch=0")
    s.mark("scope_end", "epoch", 100, ("train",), tag="epoch=0")
    s.mark("scope_end", "epoch", 120, ("train",), tag="epoch=0")
    s.mark("scope_end", "train", 150, tag="rank=1").mark("scope_end", "train", 200, tag="rank=0")
    # Later, one worker alone in the same path: a sure pair.
    s.mark("scope_begin", "epoch", 300, ("train",), tag="epoch=0")
    s.mark("scope_end", "epoch", 400, ("train",), tag="epoch=0")
    s.kernel("k", 0, 10)
    base = write_logs(tmp_path, [s])
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json")
    assert status == 0
    assert "2 scopes overlapped another scope of the same path, name and tag" in err
    ev = _events(json.loads((tmp_path / "t.json").read_text()), "user_annotation")
    got = sorted((e["name"], e["args"].get("tag"), round(e["ts"] * 1000), round(e["dur"] * 1000),
                  e["args"].get("ambiguous", False)) for e in ev)
    assert got == [
        ("epoch", "epoch=0", 20, 80, True),    # the first end closes the oldest begin
        ("epoch", "epoch=0", 30, 90, True),
        ("epoch", "epoch=0", 300, 100, False),
        ("train", "rank=0", 0, 200, False),
        ("train", "rank=1", 10, 140, False),
    ]


def _trace_of(tmp_path, run_report, session, *argv):
    base = write_logs(tmp_path, [session])
    out = tmp_path / "t.json"
    status, _, err = run_report("trace", base, "-o", out, *argv)
    assert status == 0, err
    return json.loads(out.read_text())["traceEvents"]


def test_a_child_scope_sits_on_its_parents_lane(tmp_path, run_report):
    s = Session().init()
    s.scope("a", 0, 100_000)        # thread 1
    s.scope("b", 0, 100_000)        # thread 2, same times
    s.scope("y", 10_000, 20_000, parents=("b",))  # nests in a too, but b's path is its parent
    s.scope("x", 30_000, 40_000, parents=("a",))
    events = {e["name"]: e for e in _trace_of(tmp_path, run_report, s.shutdown(200_000))
              if e.get("cat") == "user_annotation"}
    assert events["a"]["tid"] != events["b"]["tid"]
    assert events["y"]["tid"] == events["b"]["tid"] and events["x"]["tid"] == events["a"]["tid"]


def test_launch_calls_flow_to_their_gpu_operations(tmp_path, run_report):
    s = Session().init()
    s.scope("step", 0, 100_000)
    s.kernel("gemm", 50_000, 1000, scope=("step",))  # the fixture's launch call: 500 to 100 ns before the start
    s.kernel("free", 80_000, 1000)                     # launched outside every scope
    events = _trace_of(tmp_path, run_report, s.shutdown(200_000))
    step = next(e for e in events if e.get("name") == "step")
    calls = {e["name"]: e for e in events if e.get("cat") == "cuda_api"}
    gemm_call = calls["launch gemm"]
    assert (gemm_call["pid"], gemm_call["tid"]) == (step["pid"], step["tid"])  # inside step, on its lane
    assert (gemm_call["ts"], gemm_call["dur"]) == (49.5, 0.4)
    assert calls["launch free"]["tid"] == trace_mod.API_TID
    kernels = {e["name"]: e for e in events if e.get("cat") == "kernel"}
    starts = {e["id"]: e for e in events if e.get("ph") == "s"}
    ends = {e["id"]: e for e in events if e.get("ph") == "f"}
    assert set(starts) == set(ends) and len(starts) == 2
    for fid, f in ends.items():
        k = next(k for k in kernels.values() if (k["pid"], k["tid"], k["ts"]) == (f["pid"], f["tid"], f["ts"]))
        call = calls[f"launch {k['name']}"]
        assert (starts[fid]["pid"], starts[fid]["tid"], starts[fid]["ts"]) == (call["pid"], call["tid"], call["ts"])


def test_kernels_and_their_launch_calls_are_named_demangled_in_full(tmp_path, run_report):
    torch_fill = "_ZN2at6native29vectorized_elementwise_kernelILi4ENS0_11FillFunctorIfEESt5arrayIPcLm1EEEEviT0_T1_"
    s = Session().init()
    s.kernel(torch_fill, 50_000, 1000)
    s.kernel("plain_c_kernel", 60_000, 1000)
    events = _trace_of(tmp_path, run_report, s.shutdown(200_000))
    full = ("void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<float>, "
            "std::array<char*, 1ul> >(int, at::native::FillFunctor<float>, std::array<char*, 1ul>)")
    assert sorted(e["name"] for e in events if e.get("cat") == "kernel") == ["plain_c_kernel", full]
    assert sorted(e["name"] for e in events if e.get("cat") == "cuda_api") == ["launch plain_c_kernel",
                                                                                "launch " + full]


def test_system_markers_are_slices_and_windows_cut_the_trace(tmp_path, run_report):
    s = Session().init()
    s.system_marker("system_start", "eval", 10_000).system_marker("system_stop", "eval", 50_000)
    s.system_marker("system_stop", "orphan", 60_000)
    s.scope("warmup", 0, 5_000)
    s.scope("train", 100_000, 200_000)
    s.kernel("early", 1_000, 100, scope=("warmup",))
    s.kernel("late", 150_000, 100, scope=("train",))
    s.shutdown(300_000)
    events = _trace_of(tmp_path, run_report, s)
    eval_ = next(e for e in events if e.get("cat") == "system_marker" and e["ph"] == "X")
    assert (eval_["name"], eval_["dur"]) == ("eval", 40.0)
    assert any(e.get("cat") == "system_marker" and e["ph"] == "i" and e["name"] == "system_stop orphan"
               for e in events)
    names = {e.get("name") for e in _trace_of(tmp_path, run_report, s, "--scope", "train")}
    assert "late" in names and "early" not in names and "warmup" not in names
    names = {e.get("name") for e in _trace_of(tmp_path, run_report, s, "--to", "0.05")}
    assert "early" in names and "late" not in names


def _busy_session():
    """Many operations with shared start times across devices and streams, in scopes."""
    s = Session(t0=T0).init()
    s.scope("train", 0, 10_000_000)
    for j in range(30):
        s.scope("step", j * 50_000, j * 50_000 + 40_000, parents=("train",), tag=f"step={j // 2}")
    for i in range(120):
        start = 1_000 + (i // 4) * 50_000  # four operations start together
        scope = ("train",) if i % 3 else ()
        if i % 5 == 4:
            s.memcpy(start, 300, 1 << 16, device=i % 2, stream=3 + i % 4, scope=scope, stack="main")
        else:
            s.kernel(f"k{i % 7}", start, 1_000 + i, device=i % 2, stream=3 + i % 4, scope=scope,
                     stack=f"main|f{i}")
    return s.shutdown(11_000_000)


def test_the_trace_streamed_in_small_time_slices_is_the_same_file(tmp_path, run_report, monkeypatch):
    base = write_logs(tmp_path, [_busy_session()])
    whole, sliced = tmp_path / "whole.json", tmp_path / "sliced.json"
    assert run_report("trace", base, "-o", whole)[0] == 0
    monkeypatch.setattr(trace_mod, "SLICE_ROWS", 3)
    assert run_report("trace", base, "-o", sliced)[0] == 0
    assert sliced.read_bytes() == whole.read_bytes()
    cats = collections.Counter(e.get("cat") for e in json.loads(whole.read_text())["traceEvents"])
    assert (cats["kernel"], cats["user_annotation"], cats["cuda_api"]) == (96, 31, 96)


@pytest.mark.parametrize("times,limit", [
    ([], 3),
    ([5] * 10, 3),                                       # one time: one slice, whatever its size
    (list(range(100)), 7),
    ([0, 1, 2] + [1000] * 9 + list(range(10**12, 10**12 + 40, 3)), 4),
    ([-(1 << 63) + 1, -5, 0, 7, (1 << 63) - 1] * 3, 2),  # the whole range of the column
])
def test_time_slices_cover_every_row_once_in_order_and_bounded(times, limit):
    import duckdb
    con = duckdb.connect()
    con.execute("CREATE TABLE t (ts BIGINT)")
    for t in times:
        con.execute("INSERT INTO t VALUES (?)", [t])
    spans = list(trace_mod.time_slices(lambda build: con.execute(build("t")).fetchall(),
                                       lambda scan: f"FROM {scan} WHERE ts IS NOT NULL", "ts", limit))
    got = []
    for span in spans:
        rows = [r[0] for r in con.execute(f"SELECT ts FROM t WHERE {span} ORDER BY ts").fetchall()]
        assert rows, span
        assert len(rows) <= limit or len(set(rows)) == 1, span
        got += rows
    assert got == sorted(times)
