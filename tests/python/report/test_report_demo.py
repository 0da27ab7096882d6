"""The report on the demo's own logs: two workers, each in its own scopes."""

from __future__ import annotations

import collections
import json
import os
import shutil
import subprocess

import pytest

import browser
import recompute
from report_fixtures import REPO

BUILD = os.path.join(REPO, "build", "release")
DEMO = [os.path.join(BUILD, "bin", "vexol-sim"), "--", os.path.join(BUILD, "inject", "vexol-run"), "--log", None,
        "--details", "--engine", "pc-sampling", "--", os.path.join(BUILD, "examples", "demo")]


@pytest.fixture(scope="module")
def demo_base(tmp_path_factory):
    """The demo run as scripts/demo.sh runs it: vexol-run on the simulated stack."""
    programs = [a for a in DEMO if a and a.startswith(BUILD)]
    if not all(os.access(p, os.X_OK) for p in programs):
        pytest.skip("the demo and its runners are not built (build/release)")
    out = tmp_path_factory.mktemp("demo")
    cmd = [str(out / "demo") if a is None else a for a in DEMO]
    subprocess.run(cmd, check=True, capture_output=True, timeout=300)
    return str(out / "demo.log")


def test_demo_scopes_pair_by_path_name_and_tag(demo_base, run_report, tmp_path):
    status, _, err = run_report("trace", demo_base, "-o", tmp_path / "t.json")
    assert status == 0, err
    assert "without a matching scope_begin" not in err and "never closed" not in err
    events = [e for e in json.loads((tmp_path / "t.json").read_text())["traceEvents"]
              if e.get("cat") == "user_annotation"]
    with open(demo_base[:-len(".log")] + ".scope.log") as f:
        begins = [json.loads(l) for l in f if '"type":"scope_begin"' in l]
    assert len(events) == len(begins)  # every scope drawn once
    # A pair is marked ambiguous exactly when another scope of its key overlaps it.
    by_key = collections.defaultdict(list)
    for e in events:
        by_key[(e["args"]["path"], e["name"], e["args"].get("tag", ""))].append(e)
    for group in by_key.values():
        for e in group:
            overlaps = any(o is not e and o["ts"] < e["ts"] + e["dur"] and e["ts"] < o["ts"] + o["dur"]
                           for o in group)
            if not overlaps:
                assert not e["args"].get("ambiguous"), e


def test_demo_medians_have_one_decimal(demo_base, run_report):
    status, out, _ = run_report(demo_base, "--table", "kernels", "--format", "csv")
    assert status == 0
    rows = out.splitlines()[1:]
    assert rows and all(r.split(",")[4].endswith((".0", ".5")) for r in rows)


# --- where the time goes, on the demo, against the raw records -------------------------------------

@pytest.fixture(scope="module")
def demo_report(demo_base):
    from vexol_report import cli
    chunks = []
    status = cli.run([demo_base, "--format", "json"], out=chunks.append, err=lambda m: None)
    assert status == 0
    return json.loads("".join(chunks))


@pytest.fixture(scope="module")
def demo_records(demo_base):
    return recompute.read_records(demo_base)


def _table(report, key):
    return report["tables"][key]["rows"]


def test_demo_findings_name_idle_by_cause_and_rank_by_saving(demo_report):
    findings = [f["Finding"] for f in _table(demo_report, "findings")]
    # Most of the demo's idle time ends with a launch call made after the GPU went idle.
    assert findings[0].startswith("GPU 0 idle") and "host wait" in findings[0]
    copies = next(f for f in findings if f.startswith("Host-to-device copies take"))
    assert "pageable memory" in copies and "pin them" in copies and "est. saving" in copies
    assert any("fill under 25 % of the GPU's block slots" in f for f in findings)
    # The graph launches' kernels are not advised to become a graph.
    assert not any("CUDA graphs" in f and "adam_update" in f for f in findings)


def test_demo_gpu_breakdown_and_gaps(demo_report, demo_records):
    want = recompute.breakdown(demo_records)
    (row,) = _table(demo_report, "gpu")
    assert (row["Span (ns)"], row["Busy (ns)"]) == (want["span"], want["busy"])
    for col, key in (("Compute (%)", "compute"), ("Memory (%)", "memory"), ("Overlap (%)", "overlap"),
                     ("Idle (%)", "idle"), ("Monitor (%)", "monitor")):
        assert row[col] == pytest.approx(100.0 * want[key] / want["span"])
    assert [g["Gap (ns)"] for g in _table(demo_report, "gaps")] == want["gaps"][:10]


def test_demo_scope_summary(demo_report, demo_records):
    want = recompute.scope_summary(demo_records)
    got = {r["Scope"]: r for r in _table(demo_report, "scopes")}
    assert any(p.endswith("|load_batch") for p in got)
    assert "data_loader_warmup" in got  # a scope without GPU work is listed too
    for path, w in want.items():
        r = got[path]
        assert (r["Instances"], r["Wall Total (ns)"], r["Wall Min (ns)"], r["Wall Max (ns)"]) == \
            (w["n"], w["total"], w["min"], w["max"])
        assert r["Wall Med (ns)"] == pytest.approx(w["med"])
        assert (r["GPU Incl. (ns)"], r["GPU Self (ns)"], r["Kernels"]) == (w["gpu_incl"], w["gpu_self"], w["kernels"])
        assert r["GPU Busy (%)"] == pytest.approx(w["busy_pct"])


def test_demo_launch_cost(demo_report, demo_records):
    want = recompute.launch_cost(demo_records)
    got = {(r["Name"], r["Call Site"], r["Graph"] != ""): r for r in _table(demo_report, "launch")}
    assert set(got) == set(want)
    for key, w in want.items():
        r = got[key]
        assert (r["Launch Calls"], r["Kernels"], r["Delay Max (ns)"], r["Shorter Than Launch"]) == \
            (w["calls"], w["kernels"], w["delay_max"], w["short"])
        assert r["API Total (ns)"] == pytest.approx(w["api_total"])
        assert (r["API Med (ns)"], r["Delay Med (ns)"]) == (pytest.approx(w["api_med"]), pytest.approx(w["delay_med"]))


def test_demo_transfers(demo_report, demo_records):
    want = recompute.transfers(demo_records)
    got = {(r["Direction"], r["Source"], r["Destination"], r["Call"]): r for r in _table(demo_report, "transfers")}
    assert set(got) == set(want)
    for key, w in want.items():
        r = got[key]
        assert (r["Count"], r["Total (B)"], r["Time (ns)"]) == (w["n"], w["bytes"], w["time"])
        assert r["Bandwidth (GB/s)"] == pytest.approx(w["bytes"] / w["time"])
    assert ("HtoD", "Pageable", "Device", "sync") in got  # the demo's cudaMemcpy from pageable memory


def test_demo_grid_fill(demo_report, demo_records):
    want = recompute.grid_fill(demo_records)
    got = {(r["Name"], r["Grid"], r["Block"]): r for r in _table(demo_report, "gridfill")}
    assert set(got) == set(want)
    for key, w in want.items():
        r = got[key]
        assert r["Waves"] == pytest.approx(w["waves"])
        assert r["SM Fill (%)"] == pytest.approx(100.0 * w["fill"])
        assert r["Est. Achieved Occ. (%)"] == pytest.approx(w["achieved"])
    under = {k[0] for k, w in want.items() if w["fill"] < 0.25}
    assert under == {"adam_update", "grad", "layernorm", "softmax"}
    # No table calls them fully occupied: the kernel table shows the estimate beside the theoretical figure.
    for r in _table(demo_report, "kernels"):
        if r["Name"] in under:
            assert r["Est. Achieved Occ. (%)"] < 25.0


def test_demo_records_device_telemetry(demo_report):
    assert _table(demo_report, "devices"), "the demo's first run records device telemetry (simulated NVML)"


def test_demo_html_renders_in_chromium(demo_base, tmp_path, run_report):
    if not os.environ.get("CI"):  # in CI a missing Plotly fails
        pytest.importorskip("plotly")
    out = tmp_path / "demo.report.html"
    status, _, err = run_report("html", demo_base, "-o", out)
    assert status == 0, err
    result = browser.check_page(out, tmp_path)
    assert result["errors"] == []
    assert len(result["plots"]) >= 8
    for plot in result["plots"]:
        assert plot["svg"] and plot["marks"] > 0, plot
    shot = tmp_path / "report.png"
    browser.screenshot(out, shot, tmp_path)
    assert shot.stat().st_size > 10_000
    keep = os.environ.get("VEXOL_REPORT_SCREENSHOT")  # where docs/report.png, the picture in docs/report.md, is refreshed from
    if keep:
        shutil.copyfile(shot, keep)


def test_demo_trace_has_calls_flows_and_thread_lanes(demo_base, demo_records, run_report, tmp_path):
    status, _, err = run_report("trace", demo_base, "-o", tmp_path / "t.json")
    assert status == 0, err
    events = json.loads((tmp_path / "t.json").read_text())["traceEvents"]
    ops = [o for o in recompute.gpu_ops(demo_records) if o["api_start_ns"]]
    # One slice per call: the kernels of a graph launch share their call (and its correlation id).
    calls = {(o["corr_id"], o["api_start_ns"]) for o in ops}
    assert len([e for e in events if e.get("cat") == "cuda_api"]) == len(calls) < len(ops)
    starts = [e["id"] for e in events if e.get("ph") == "s"]
    ends = [e["id"] for e in events if e.get("ph") == "f"]
    assert sorted(starts) == sorted(ends) and len(set(starts)) == len(starts) == len(ops)  # an arrow per operation
    # The two workers' scopes land on two lanes, each rank's scopes all on one.
    lanes = collections.defaultdict(set)
    for e in events:
        if e.get("cat") == "user_annotation" and e["args"]["path"].startswith("train_rank"):
            lanes[e["args"]["path"].split("|")[0]].add(e["tid"])
    assert all(len(t) == 1 for t in lanes.values()) and len(set.union(*lanes.values())) == 2
