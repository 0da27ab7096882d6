"""The HTML report of hand-made sessions, opened in headless Chromium with the network off."""

from __future__ import annotations

import os

import pytest

import browser
from report_fixtures import SID_A, SID_B, Session, device_sample as dev, write_logs


def two_processes():
    sessions = []
    for sid, pid, slow in ((SID_A, 1, 1), (SID_B, 2, 3)):
        s = Session(session_id=sid, pid=pid).init(live=[dev(0, util=10)])
        t = 0
        for i in range(3):
            s.mark("scope_begin", "step", t, ("train",), devices=[dev(0, util=30 * i, power_mw=150_000)])
            s.kernel("gemm", t + 100, 1000 * slow, scope=("train", "step"))
            s.memcpy(t + 2000 * slow, 500, 1 << 20, src="Pinned", scope=("train", "step"))
            s.mark("scope_end", "step", t + 4000 * slow, ("train",), devices=[dev(0, util=90, power_mw=250_000)])
            t += 5000 * slow
        s.stall("smsp__pcsamp_warps_issue_stalled_wait", 4).stall("smsp__pcsamp_warps_issue_stalled_barrier", 2)
        s.stall("smsp__pcsamp_warps_issue_stalled_wait_not_issued", 1)
        sessions.append(s.shutdown(t + 10))
    return sessions


def scopes_only():
    s = Session().init()
    s.scope("load", 0, 1000)
    s.scope("parse", 100, 900, parents=("load",))
    return [s.shutdown(2000)]


@pytest.mark.parametrize("make,plots", [(two_processes, {"timeline", "scopes", "kernels", "durations", "delays",
                                                         "bandwidth", "telemetry", "stalls", "not_issued"}),
                                        (scopes_only, {"scopes"})])
def test_html_report_renders_every_plot(tmp_path, run_report, make, plots):
    if not os.environ.get("CI"):  # in CI a missing Plotly fails
        pytest.importorskip("plotly")
    base = write_logs(tmp_path, make())
    out = tmp_path / "r.html"
    status, stdout, err = run_report("html", base, "-o", out, "--step-scope", "step")
    assert status == 0, err
    assert stdout.startswith(f"wrote {out}: ")
    text = out.read_text()
    assert "<script src=" not in text and "<link" not in text  # nothing to fetch
    from vexol_report.html import figure_keys
    assert set(figure_keys(text)) == plots
    result = browser.check_page(out, tmp_path)
    assert result["errors"] == []
    assert len(result["plots"]) == len(figure_keys(text))
    for plot in result["plots"]:
        assert plot["svg"] and plot["marks"] > 0, plot


def test_html_without_plotly_says_how_to_get_it(tmp_path, run_report, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def no_plotly(name, *args, **kwargs):
        if name.startswith("plotly"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_plotly)
    status, _, err = run_report("html", write_logs(tmp_path, scopes_only()), "-o", tmp_path / "r.html")
    assert status == 1 and "pip install 'vexol[html]'" in err
    assert not (tmp_path / "r.html").exists()
