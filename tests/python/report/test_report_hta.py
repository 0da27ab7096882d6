"""The --hta trace, read by Holistic Trace Analysis: its temporal breakdown,
idle-time breakdown, kernel breakdown and trace diff run on it."""

from __future__ import annotations

import json
import os

import pytest

from report_fixtures import Session, write_logs

if os.environ.get("CI"):
    import hta  # noqa: F401  (CI installs it: scripts/install-deps.sh)
else:
    pytest.importorskip("hta")


def _train(slow: int = 1) -> Session:
    """Five steps: a copy, a graph launch of two kernels, a plain launch, a
    synchronisation; one kernel the GPU clock puts before its launch call
    began, one that starts before its call returns (an asynchronous launch:
    as it should be)."""
    s = Session().init()
    for i in range(5):
        t = 100_000 * i
        s.scope("step", t, t + 90_000, parents=("train",))
        s.memcpy(t + 1_000, 5_000 * slow, 1 << 20, src="Pinned", scope=("train", "step"))
        corr = 1000 + i
        for j in range(2):
            s.kernel("adam_update", t + 10_000 + 4_000 * j, 3_000 * slow, scope=("train", "step"), corr=corr,
                     api=(t + 8_000, t + 9_000))
        start = t + 30_000
        api = {2: (start + 3_600, start + 4_000), 3: (start - 2_000, start + 5_000)}.get(i, (start - 2_000, start - 1_000))
        s.kernel("gemm", start, 20_000 * slow, scope=("train", "step"), api=api)
        s.api_event("cudaStreamSynchronize", start + 1_000, start + 20_000 * slow, scope=("train", "step"))
    s.scope("train", 0, 500_000)
    return s.shutdown(600_000)


def _trace(tmp_path, run_report, name: str, session: Session) -> str:
    d = tmp_path / name
    d.mkdir()
    base = write_logs(d, [session])
    out = d / "trace" / "rank0.json"
    out.parent.mkdir()
    status, stdout, err = run_report("trace", "--hta", "--step-scope", "step", base, "-o", out)
    assert status == 0, err
    assert "1 launch calls were entered after their first operation started" in err
    return str(out.parent)


def test_hta_reads_the_trace(tmp_path, run_report):
    from hta.trace_analysis import TraceAnalysis
    trace_dir = _trace(tmp_path, run_report, "a", _train())
    with open(os.path.join(trace_dir, "rank0.json")) as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    steps = sorted(e["name"] for e in events if e.get("name", "").startswith("ProfilerStep#"))
    assert steps == [f"ProfilerStep#{i}" for i in range(5)]
    runtime = [e for e in events if e.get("cat") == "cuda_runtime"]
    assert sum(e["name"] == "cudaGraphLaunch" for e in runtime) == 5  # one call for two kernels
    kernels = {e["args"]["correlation"]: e["ts"] for e in events if e.get("cat") == "kernel"}
    launched = [e for e in runtime if e["args"]["correlation"] in kernels]
    for e in launched:  # no kernel starts before its launch call began
        assert e["ts"] <= kernels[e["args"]["correlation"]] + 1e-9
    # The asynchronous launch whose kernel starts before the call returns is kept as recorded.
    running = [e for e in launched if e["ts"] + e["dur"] > kernels[e["args"]["correlation"]] + 1e-9]
    assert [round(e["dur"], 3) for e in running] == [7.0]

    analyzer = TraceAnalysis(trace_dir=trace_dir)
    temporal = analyzer.get_temporal_breakdown(visualize=False)
    assert float(temporal["idle_time_pctg"].iloc[0]) > 0
    idle = analyzer.get_idle_time_breakdown(visualize=False)
    assert len(idle[0]) > 0
    kernels_df = analyzer.get_gpu_kernel_breakdown(visualize=False)
    assert len(kernels_df[0]) > 0
    # The host lanes nest strictly and no kernel runs before its launch: the call graph has no cycle.
    _, ok = analyzer.critical_path_analysis(rank=0, annotation="ProfilerStep", instance_id=2)
    assert ok


def test_hta_diffs_two_runs(tmp_path, run_report):
    from hta.trace_diff import TraceDiff
    from hta.trace_analysis import TraceAnalysis
    a = TraceAnalysis(trace_dir=_trace(tmp_path, run_report, "a", _train()))
    b = TraceAnalysis(trace_dir=_trace(tmp_path, run_report, "b", _train(slow=2)))
    diff = TraceDiff.compare_traces(a.t, b.t)
    assert len(diff) > 0
