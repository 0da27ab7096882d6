"""A report asked for some tables runs only the analyses they need."""

from __future__ import annotations

import pytest

from report_fixtures import write_fleet

ANALYSES = ("breakdown", "gaps", "scope_summary", "launch_cost", "transfers", "transfer_sites", "grid_fill",
            "stalls", "telemetry", "steps")


@pytest.mark.parametrize("tables,needed", [
    (("kernels",), {"grid_fill"}),
    (("scopes",), {"scope_summary"}),
    (("launch", "transfers"), {"launch_cost", "transfers"}),
])
def test_only_the_analyses_of_the_asked_tables_run(tables, needed, run_report, monkeypatch, tmp_path):
    from vexol_report import analyses
    ran = []
    for name in ANALYSES:
        real = getattr(analyses, name)
        monkeypatch.setattr(analyses, name, lambda *a, _real=real, _name=name, **k: ran.append(_name) or _real(*a, **k))
    argv = [write_fleet(tmp_path), "--step-scope", "step", "--format", "json"]
    for t in tables:
        argv += ["--table", t]
    status, _, err = run_report(*argv)
    assert status == 0, err
    assert set(ran) == needed
