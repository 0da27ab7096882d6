"""The same report on DuckDB and on Spark: identical tables on the demo's
logs and on a generated fleet (several processes on two hosts, rotated gzip
files, a damaged line), floating values equal to a relative 1e-9.

One SparkSession (local, few shuffle partitions) serves most of the module;
the same comparisons also run with many partitions (a result that rests on
row order or partitioning shows there even on two cores), on a standalone
cluster of two workers and through Spark Connect, both started here on
127.0.0.1 (spark_services.py).  In CI the tests must run: a missing PySpark
or Java fails them there."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import duckdb
import pytest

import spark_services
from report_fixtures import SID_A, Session, differences, write_fleet, write_logs

if os.environ.get("CI"):
    import pyspark  # noqa: F401  (CI installs it: scripts/install-deps.sh)
else:
    pytest.importorskip("pyspark")
    pytest.importorskip("sqlglot")

from test_report_demo import demo_base  # noqa: E402,F401  (the demo's logs, when built)



@pytest.fixture(scope="module", autouse=True)
def spark():
    from vexol_report import spark as _spark
    return _spark.spark_session()


def _both(run_report, *argv):
    out = {}
    for engine in ("duckdb", "spark"):
        status, text, err = run_report(*argv, "--engine", engine, "--format", "json")
        assert status == 0, err
        out[engine] = (json.loads(text), err)
    return out


def test_fleet_tables_are_equal_on_both_engines(run_report, tmp_path):
    fleet = write_fleet(tmp_path)
    got = _both(run_report, fleet, "--step-scope", "step")
    duck, spark = got["duckdb"][0], got["spark"][0]
    assert len(duck["processes"]) == 4
    assert duck["skipped_lines"] == 1 == spark["skipped_lines"]
    assert set(duck["tables"]) >= {"findings", "gpu", "scopes", "kernels", "launch", "transfers", "gridfill",
                                   "stalls", "devices", "steps"}
    assert differences(duck, spark) == []


def test_demo_tables_are_equal_on_both_engines(run_report, demo_base):  # noqa: F811
    got = _both(run_report, demo_base)
    assert differences(got["duckdb"][0], got["spark"][0]) == []


def test_sessions_and_diff_on_spark(run_report, tmp_path):
    a = write_logs(tmp_path, [Session(SID_A).init().shutdown(5_000)], prefix="a")
    s = Session(SID_A).init()
    s.kernel("gemm", 1_000, 2_000)
    b = write_logs(tmp_path, [s.shutdown(5_000)], prefix="b")
    for argv in (("sessions", a), ("diff", a, b)):
        got = {e: run_report(*argv, "--engine", e, "--format", "json") for e in ("duckdb", "spark")}
        assert got["duckdb"][0] == 0 == got["spark"][0], got["spark"][2]
        assert differences(json.loads(got["duckdb"][1]), json.loads(got["spark"][1])) == []


def test_parquet_export_is_read_back_equal_by_both_engines(run_report, tmp_path):
    fleet = write_fleet(tmp_path / "logs")
    out = tmp_path / "lake"
    status, text, err = run_report("export", "--parquet", out, fleet)
    assert status == 0, err
    assert "kernels" in text and (out / "kernels").is_dir()
    assert sorted(p.name for p in (out / "kernels").iterdir()) == ["hostname=node1", "hostname=node2"]
    # The host's calls and the monitor's pauses have tables of their own, with their fields as columns.
    tables = json.loads((out / "vexol-export.json").read_text())["tables"]
    assert (tables["api_calls"], tables["overhead"]) == (4 * 6, 4)
    rows = duckdb.sql(f"SELECT type, tid, kind, detail, start_ns < end_ns FROM read_parquet('{out}/overhead/**/*.parquet')"
                      ).fetchall()
    assert rows == [("monitor_overhead", 1, "flush_wait", "collector flush", True)] * 4
    kinds = duckdb.sql(f"SELECT DISTINCT type FROM read_parquet('{out}/sessions/**/*.parquet') ORDER BY type"
                       ).fetchall()
    assert kinds == [("init",), ("shutdown",)]
    status, text, _ = run_report(fleet, "--step-scope", "step", "--format", "json")
    logs = json.loads(text)
    got = _both(run_report, out, "--step-scope", "step")
    for engine in ("duckdb", "spark"):
        report = got[engine][0]
        assert report["skipped_lines"] == 0
        assert differences(logs["tables"], report["tables"]) == [], engine
        assert differences(logs["processes"], report["processes"]) == [], engine


@pytest.fixture
def many_partitions(spark):
    """Spark's shuffles in 64 partitions and its input split into pieces of a
    few kilobytes, on the module's session (runtime settings)."""
    settings = {"spark.sql.shuffle.partitions": "64", "spark.sql.files.maxPartitionBytes": "4096",
                "spark.sql.files.openCostInBytes": "0", "spark.sql.adaptive.coalescePartitions.enabled": "false"}
    old = {k: spark.conf.get(k, None) for k in settings}
    for k, v in settings.items():
        spark.conf.set(k, v)
    yield
    for k, v in old.items():
        if v is None:
            spark.conf.unset(k)
        else:
            spark.conf.set(k, v)


def test_fleet_and_demo_are_equal_with_many_partitions(run_report, tmp_path, demo_base, many_partitions):  # noqa: F811
    for argv in ((write_fleet(tmp_path), "--step-scope", "step"), (demo_base,)):
        got = _both(run_report, *argv)
        assert differences(got["duckdb"][0], got["spark"][0]) == [], argv


def _spark_report(env_extra: dict, *argv) -> dict:
    """vexol-report in a process of its own (one SparkSession a process), on Spark."""
    import vexol_report
    here = os.path.dirname(os.path.dirname(os.path.abspath(vexol_report.__file__)))
    env = dict(os.environ, **env_extra)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, *sys.path) if p)
    proc = subprocess.run([sys.executable, "-m", "vexol_report", *map(str, argv), "--engine", "spark",
                           "--format", "json"], env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[:3000]
    return json.loads(proc.stdout)


def _compare_on_service(run_report, tmp_path, demo_base, env_extra: dict, *options):
    fleet = write_fleet(tmp_path / "fleet")
    for argv in ((fleet, "--step-scope", "step"), (demo_base,)):
        status, text, err = run_report(*argv, "--format", "json")
        assert status == 0, err
        assert differences(json.loads(text), _spark_report(env_extra, *argv, *options)) == [], argv


def test_equal_on_a_standalone_cluster(run_report, tmp_path, demo_base):  # noqa: F811
    work = tmp_path / "cluster"
    work.mkdir()
    with spark_services.standalone_cluster(str(work)) as master:
        _compare_on_service(run_report, tmp_path, demo_base, {}, "--master", master, "--spark-partitions", "16")


def test_equal_through_spark_connect(run_report, tmp_path, demo_base):  # noqa: F811
    pytest.importorskip("grpc", reason="Spark Connect's client needs pip install 'pyspark[connect]'") \
        if not os.environ.get("CI") else None
    work = tmp_path / "connect"
    work.mkdir()
    with spark_services.connect_server(str(work)) as remote:
        _compare_on_service(run_report, tmp_path, demo_base, {"SPARK_REMOTE": remote}, "--spark-partitions", "16")


def test_a_translation_that_changes_a_result_stops_the_report(spark, monkeypatch):
    """A subscript rewrite that takes the other array base than the running
    SQLGlot release parses with (as the rewrite made for 0-based parsing did
    on the release that keeps DuckDB's index as written: one past each
    element, NULLs): the probes catch it before any statement of the report."""
    from vexol_report import dialect, spark as _spark
    real = dialect._subscript_base
    monkeypatch.setattr(dialect, "_cache", {})
    monkeypatch.setattr(dialect, "_subscript_base", lambda node: 1 - real(node))
    with pytest.raises(dialect.UntranslatableStatement, match=r"(another result|fails on Spark).* SELECT l\[1\]"):
        _spark.check_translation(spark)


def test_statements_the_translation_was_not_tested_on_are_refused():
    from vexol_report import dialect
    with pytest.raises(dialect.UntranslatableStatement, match=r"not been tested on .*Pivot.* \(in: SELECT"):
        dialect.to_spark("SELECT * FROM (SELECT 1 AS k, 2 AS v) PIVOT (sum(v) FOR k IN (1))", {})


@pytest.mark.parametrize("version,ok", [("30.30.0", True), ("30.41.0", True), ("30.29.9", False),
                                        ("30.42.0", False), ("31.0.0", False), ("unknown", False)])
def test_only_the_tested_sqlglot_releases_run(version, ok):
    from vexol_report import dialect
    if ok:
        dialect.check_version(version)
    else:
        with pytest.raises(dialect.UntranslatableStatement, match="tested with SQLGlot 30.30"):
            dialect.check_version(version)


@pytest.mark.parametrize("text,said", [
    ("An error occurred while calling o123.collectToPython.\n: java.lang.OutOfMemoryError: Java heap space", True),
    ("Job aborted due to stage failure: ... java.lang.OutOfMemoryError: GC overhead limit exceeded", True),
    ("[TABLE_OR_VIEW_NOT_FOUND] The table or view `raw` cannot be found.", False),
    ("Path does not exist: file:/logs/run.device.log", False),
])
def test_spark_running_out_of_memory_is_told_apart(text, said):
    from vexol_report import spark as _spark
    problem = _spark.resource_problem(RuntimeError(text))
    assert (problem is not None) == said
    if said:
        assert problem.startswith("out of memory: Spark ran out of Java heap") and "--spark-driver-memory" in problem


def test_a_copied_file_set_on_spark_is_said_to_be_counted_twice(run_report, tmp_path):
    """Spark reads every file set at once and cannot leave one out: the note
    must say the copy is counted, not that it was read once."""
    from test_report_file_sets import _copy_set, _kernels, _session
    write_logs(tmp_path, [_session()])
    _copy_set(tmp_path, tmp_path / "backup")
    got = {}
    for engine in ("duckdb", "spark"):
        status, out, err = run_report(tmp_path, "--engine", engine, "--format", "json")
        assert status == 0, err
        got[engine] = (_kernels(out), [l for l in err.splitlines() if "the same records as" in l])
    assert got["duckdb"][0] == 4 and "counted once" in got["duckdb"][1][0]
    assert got["spark"][0] == 8 and "counted twice" in got["spark"][1][0]
