"""vexol-report on a real PyTorch program's log: the torch client of
tests/sim/clients run on vexol-sim under vexol-run.  Torch's kernels are
template instances that differ only in their arguments, and its CUDA graph
starts two kernels per replay with one call."""

from __future__ import annotations

import json
import os
import subprocess

import pytest

from report_fixtures import REPO
from vexol_report import names

BUILD = os.path.join(REPO, "build", "release")
SIM = os.path.join(BUILD, "bin", "vexol-sim")
RUN = os.path.join(BUILD, "inject", "vexol-run")
CLIENT_PYTHON = os.path.join(REPO, ".venv-clients", "bin", "python")
PROGRAM = os.path.join(REPO, "tests", "sim", "clients", "programs", "torch_ops.py")


@pytest.fixture(scope="module")
def torch_log(tmp_path_factory):
    if not all(os.path.exists(p) for p in (SIM, RUN, CLIENT_PYTHON)):
        pytest.skip("vexol-sim, vexol-run (build/release) or .venv-clients (scripts/install-deps.sh) missing")
    base = str(tmp_path_factory.mktemp("torch") / "run")
    p = subprocess.run([SIM, "--", RUN, "--details", "--log", base, "--", CLIENT_PYTHON, PROGRAM],
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr[-4000:]
    with open(base + ".device.log") as f:
        kernels = [r for r in map(json.loads, f) if r["type"] == "kernel_event"]
    return base, kernels


def test_torch_summary_names_every_kernel_whole_and_counts_graph_launches_once(torch_log, run_report):
    base, kernels = torch_log
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    tables = json.loads(out)["tables"]
    logged = {names.demangle(k["name"]) for k in kernels}
    assert len(logged) == 5 and all(n.startswith("void at::native::") for n in logged)
    rows = tables["kernels"]["rows"]
    assert sorted(r["Name"] for r in rows) == sorted(logged)  # demangled, in full, each once
    assert sum(r["Instances"] for r in rows) == len(kernels) == 13

    # One launch call per corr_id: the graph's 3 replays of 2 kernels are 3 calls, in its first kernel's row.
    calls = {k["corr_id"] for k in kernels}
    launch = tables["launch"]["rows"]
    assert sum(r["Launch Calls"] for r in launch) == len(calls) == 10
    graph = [r for r in launch if r["Graph"]]
    assert sorted((r["Launch Calls"], r["Kernels"]) for r in graph) == [(0, 3), (3, 3)]
    assert sum(r["API Total (ns)"] for r in launch) == sum(
        k["api_exit_ns"] - k["api_start_ns"] for k in {k["corr_id"]: k for k in kernels}.values())

    # The text tables and findings shorten the names, but never two kernels alike.
    status, text, err = run_report(base)
    assert status == 0, err
    summary = text.split("\nKernel summary\n", 1)[1].split("\n\n", 2)[1].splitlines()[2:]
    shown = [line[:72].rstrip() for line in summary]
    assert len(shown) == 5 and len(set(shown)) == 5, shown
    finding = next(line for line in text.splitlines() if "run shorter than their own launch call" in line)
    quoted = finding.split("`")[1::2]
    assert len(quoted) == len(set(quoted)) == 4, finding


def test_torch_hta_trace_names_kernels_as_the_profiler_does(torch_log, run_report, tmp_path):
    base, kernels = torch_log
    out = tmp_path / "rank0.json"
    status, _, err = run_report("trace", "--hta", base, "-o", out)
    assert status == 0, err
    with open(out) as f:
        events = json.load(f)["traceEvents"]
    gpu = [e for e in events if e.get("cat") == "kernel"]
    assert sorted(e["name"] for e in gpu) == sorted(names.demangle(k["name"]) for k in kernels)
    runtime = [e["name"] for e in events if e.get("cat") == "cuda_runtime" and "Launch" in e["name"]]
    assert runtime.count("cudaGraphLaunch") == 3 and len(runtime) == 10
