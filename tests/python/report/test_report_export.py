"""vexol-report export --parquet: the records as Parquet tables, read back
in place of the logs."""

from __future__ import annotations

import json
import os

import duckdb

from report_fixtures import Session, json_report, write_logs


def _session() -> Session:
    s = Session().init().session_options(10)
    s.kernel("gemm", 1_000, 2_000)
    return s.shutdown(5_000)


def test_session_options_are_exported_as_columns(run_report, tmp_path):
    base = write_logs(tmp_path, [_session()])
    out = tmp_path / "lake"
    status, _, err = run_report("export", "--parquet", out, base)
    assert status == 0, err
    rows = duckdb.sql(f"""
        SELECT system_sample_rate_ms, kernel_sample_rate_ms, backend, sampling_auto_start, enable_kernel_details,
          enable_stack_trace, profiling_engine
        FROM read_parquet('{out}/sessions/**/*.parquet') WHERE type = 'session_options'""").fetchall()
    assert rows == [(100, 0, "Auto", False, True, True, "PcSampling")]


def test_an_export_without_the_option_columns_is_read_back(run_report, tmp_path):
    """An export written before the options were columns reads them as missing."""
    base = write_logs(tmp_path, [_session()])
    out = tmp_path / "lake"
    assert run_report("export", "--parquet", out, base)[0] == 0
    options = ("system_sample_rate_ms", "kernel_sample_rate_ms", "backend", "sampling_auto_start",
               "enable_kernel_details", "enable_stack_trace", "profiling_engine")
    for root, _, files in os.walk(out):
        for name in files:
            if name.endswith(".parquet"):
                path = os.path.join(root, name)
                duckdb.sql(f"COPY (SELECT * EXCLUDE ({', '.join(options)}) FROM read_parquet('{path}')) "
                           f"TO '{path}.old' (FORMAT parquet)")
                os.replace(path + ".old", path)
    marker = out / "vexol-export.json"
    head = json.loads(marker.read_text())
    head["columns"] = {k: v for k, v in head["columns"].items() if k not in options}
    marker.write_text(json.dumps(head))
    assert json_report(run_report, out)["tables"] == json_report(run_report, base)["tables"]
