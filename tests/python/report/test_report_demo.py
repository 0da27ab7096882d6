"""The report on the demo's own logs: two workers, each in its own scopes."""

from __future__ import annotations

import collections
import json
import os
import subprocess

import pytest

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
