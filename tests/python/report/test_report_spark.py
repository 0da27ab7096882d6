"""The same report on DuckDB and on Spark: identical tables on the demo's
logs and on a generated fleet (several processes on two hosts, rotated gzip
files, a damaged line), floating values equal to a relative 1e-9.

One SparkSession (local, few shuffle partitions) serves the whole module.
In CI the test must run: a missing PySpark or Java fails it there."""

from __future__ import annotations

import json
import math
import os

import pytest

from report_fixtures import SID_A, Session, device_sample, write_logs

if os.environ.get("CI"):
    import pyspark  # noqa: F401  (CI installs it: scripts/install-deps.sh)
else:
    pytest.importorskip("pyspark")
    pytest.importorskip("sqlglot")

from test_report_demo import demo_base  # noqa: E402,F401  (the demo's logs, when built)

REL = 1e-9


@pytest.fixture(scope="module", autouse=True)
def spark():
    from vexol_report import spark as _spark
    return _spark.spark_session()


def _equal(a, b, where="") -> list[str]:
    """Differences between two JSON reports (floats to a relative REL)."""
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=REL,
                                                                                       abs_tol=1e-9):
            return []
        return [f"{where}: {a!r} != {b!r}"]
    if isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            return [f"{where}: keys {sorted(a)} != {sorted(b)}"]
        return [d for k in a for d in _equal(a[k], b[k], f"{where}.{k}")]
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return [f"{where}: {len(a)} rows != {len(b)} rows"]
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in _equal(x, y, f"{where}[{i}]")]
    return [] if a == b else [f"{where}: {a!r} != {b!r}"]


def _both(run_report, *argv):
    out = {}
    for engine in ("duckdb", "spark"):
        status, text, err = run_report(*argv, "--engine", engine, "--format", "json")
        assert status == 0, err
        out[engine] = (json.loads(text), err)
    return out


def _fleet(root) -> str:
    """Four processes of one job on two hosts, each with kernels in nested
    scopes, copies, stalls, device telemetry and rotated files."""
    for host, first in (("node1", 0), ("node2", 2)):
        for rank in (first, first + 1):
            s = Session(session_id=f"{rank:08d}-1111-4111-8111-111111111111", app="train", pid=1000 + rank)
            s.init(10 * rank, live=[device_sample(util=10 + rank)])
            for step in range(6):
                t = 1_000_000 * (step + 1) + 7_000 * rank
                s.mark("scope_begin", "step", t, devices=[device_sample(util=20 + step, power_mw=90_000 + step)])
                s.memcpy(t + 100, 4_000 + 10 * rank, 1 << 20, scope=("step",), api="cudaMemcpy",
                         stack="main|load_batch")
                for i, name in enumerate(("gemm", "relu", "adam_update")):
                    s.kernel(name, t + 10_000 + 3_000 * i, 2_000 + 500 * i + 37 * rank + step, scope=("step",),
                             grid=(8 + i, 1, 1), occupancy=0.5 + 0.1 * i, stack="main|train_step")
                s.mark("scope_end", "step", t + 40_000 + 1_000 * rank)
            s.scope("save", 9_000_000, 9_500_000)
            s.stall("smsp__pcsamp_warps_issue_stalled_long_scoreboard", 5 + rank)
            s.stall("smsp__pcsamp_warps_issue_stalled_barrier", 3, index=2)
            s.system_sample(2_500_000, [device_sample(util=55, power_mw=120_000)])
            s.shutdown(10_000_000)
            d = root / host
            d.mkdir(parents=True, exist_ok=True)
            write_logs(d, [s], rotated={"device": [7, 9], "scope": [5]}, prefix=f"rank{rank}")
    with open(root / "node1" / "rank0.device.log", "a") as f:
        f.write('{"type":"kernel_event", damaged\n')
    return str(root)


def test_fleet_tables_are_equal_on_both_engines(run_report, tmp_path):
    fleet = _fleet(tmp_path)
    got = _both(run_report, fleet, "--step-scope", "step")
    duck, spark = got["duckdb"][0], got["spark"][0]
    assert len(duck["processes"]) == 4
    assert duck["skipped_lines"] == 1 == spark["skipped_lines"]
    assert set(duck["tables"]) >= {"findings", "gpu", "scopes", "kernels", "launch", "transfers", "gridfill",
                                   "stalls", "devices", "steps"}
    assert _equal(duck, spark) == []


def test_demo_tables_are_equal_on_both_engines(run_report, demo_base):  # noqa: F811
    got = _both(run_report, demo_base)
    assert _equal(got["duckdb"][0], got["spark"][0]) == []


def test_sessions_and_diff_on_spark(run_report, tmp_path):
    a = write_logs(tmp_path, [Session(SID_A).init().shutdown(5_000)], prefix="a")
    s = Session(SID_A).init()
    s.kernel("gemm", 1_000, 2_000)
    b = write_logs(tmp_path, [s.shutdown(5_000)], prefix="b")
    for argv in (("sessions", a), ("diff", a, b)):
        got = {e: run_report(*argv, "--engine", e, "--format", "json") for e in ("duckdb", "spark")}
        assert got["duckdb"][0] == 0 == got["spark"][0], got["spark"][2]
        assert _equal(json.loads(got["duckdb"][1]), json.loads(got["spark"][1])) == []


def test_parquet_export_is_read_back_equal_by_both_engines(run_report, tmp_path):
    fleet = _fleet(tmp_path / "logs")
    out = tmp_path / "lake"
    status, text, err = run_report("export", "--parquet", out, fleet)
    assert status == 0, err
    assert "kernels" in text and (out / "kernels").is_dir()
    assert sorted(p.name for p in (out / "kernels").iterdir()) == ["hostname=node1", "hostname=node2"]
    status, text, _ = run_report(fleet, "--step-scope", "step", "--format", "json")
    logs = json.loads(text)
    got = _both(run_report, out, "--step-scope", "step")
    for engine in ("duckdb", "spark"):
        report = got[engine][0]
        assert report["skipped_lines"] == 0
        assert _equal(logs["tables"], report["tables"]) == [], engine
        assert _equal(logs["processes"], report["processes"]) == [], engine
