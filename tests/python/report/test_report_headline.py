"""The report opens with the headline, then the step, instance by instance."""

from __future__ import annotations

import json

import pytest

from report_fixtures import Session, write_logs


def test_headline_and_steps(tmp_path, run_report):
    s = Session().init()
    # Session of 100 us; the first kernel at 10 us.  Steps of 10 us: kernels fill 9 us of steps 0-2 (GPU-bound);
    # step 3 lasts 30 us with 3 us of kernels (host-bound, and an outlier at 3x the median).
    for i, (dur, busy) in enumerate(((10_000, 9_000), (10_000, 9_000), (10_000, 9_000), (30_000, 3_000))):
        t = 10_000 + 12_000 * i if i < 3 else 50_000
        s.scope("step", t, t + dur, parents=("train",))
        s.kernel("k", t, busy, scope=("train", "step"))
    s.scope("train", 5_000, 90_000)
    report_json = run_report(write_logs(tmp_path, [s.shutdown(100_000)]), "--format", "json")
    assert report_json[0] == 0, report_json[2]
    report = json.loads(report_json[1])
    assert list(report["tables"])[:3] == ["overview", "step_breakdown", "findings"]
    (head,) = report["tables"]["overview"]["rows"]
    assert (head["Wall Time (ns)"], head["To First GPU Work (ns)"], head["GPU Busy (ns)"]) == (100_000, 10_000, 30_000)
    # The scope the kernels were launched from, not the outer one that holds everything.
    assert (head["Busiest Scope"], head["Its GPU Time (ns)"], head["Its GPU Time (%)"]) == ("train|step", 30_000, 100.0)
    steps = report["tables"]["step_breakdown"]
    assert steps["title"] == "Step by step (scope train|step)"
    assert [r["What Bounds It"].split(":")[0] for r in steps["rows"]] == ["GPU-bound"] * 3 + ["host-bound"]
    last = steps["rows"][-1]
    assert (last["Wall (ns)"], last["GPU Busy (ns)"], last["vs Median (x)"]) == (30_000, 3_000, pytest.approx(3.0))
    assert "an outlier at 3.0x the median step" in last["What Bounds It"]
    assert steps["note"].startswith("4 instances: 3 GPU-bound, 1 host-bound; 1 outliers")
