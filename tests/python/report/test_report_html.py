"""The HTML report of hand-made sessions, opened in headless Chromium with the network off."""

from __future__ import annotations

import os

import pytest

import browser
from report_fixtures import SID_A, SID_B, Session, _line, device_sample as dev, write_logs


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


@pytest.mark.parametrize("make,plots", [(two_processes, {"step_timeline", "timeline", "scopes", "kernels",
                                                         "durations", "delays", "bandwidth", "telemetry", "stalls",
                                                         "not_issued"}),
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


def test_html_report_shows_the_logs_diagnostics_above_its_findings(tmp_path, run_report):
    if not os.environ.get("CI"):
        pytest.importorskip("plotly")
    s = Session().init()
    s.kernel("gemm", 100, 1000)
    for ts, kind, count, detail in ((200, "records_dropped", 3, "activity records dropped"),
                                    (300, "kernels_sampled_out", 40, "kernels left out by kernel_sample_rate_ms=5"),
                                    (400, "records_dropped", 4, "activity <records> dropped")):
        s.lines["system"].append(_line([("type", "diagnostic"), ("pid", s.pid), ("app", s.app),
                                        ("session_id", s.sid), ("ts_ns", s.t0 + ts), ("kind", kind),
                                        ("count", count), ("detail", detail)]))
    base = write_logs(tmp_path, [s.shutdown(2000)])
    out = tmp_path / "r.html"
    status, _, err = run_report("html", base, "-o", out)
    assert status == 0, err
    result = browser.check_page(out, tmp_path)
    assert result["errors"] == []
    blocks = {b["id"]: b for b in result["blocks"]}
    shown = blocks["diagnostics"]
    assert shown["shown"] and shown["top"] < blocks["Findings"]["top"]
    assert [l for l in shown["text"].splitlines() if l] == [
        "Diagnostics (the log says it is incomplete):",
        "records_dropped: 7 (activity <records> dropped)",  # summed over the kind, the latest detail, escaped
        "kernels_sampled_out: 40 (kernels left out by kernel_sample_rate_ms=5)",
        "Kernel counts and GPU time shares below are sampled, not complete."]

    clean = tmp_path / "clean"
    clean.mkdir()
    status, _, err = run_report("html", write_logs(clean, scopes_only()), "-o", clean / "r.html")
    assert status == 0, err
    assert 'id="diagnostics"' not in (clean / "r.html").read_text()


@pytest.mark.parametrize("width", [1280, 1920])
def test_every_plot_is_drawn_whole_at_common_widths(tmp_path, run_report, width):
    """At a laptop's and a desktop's width: every plot drawn, inside the window,
    its title clear of the toolbar; the name columns come first."""
    if not os.environ.get("CI"):
        pytest.importorskip("plotly")
    base = write_logs(tmp_path, two_processes())
    out = tmp_path / "r.html"
    status, _, err = run_report("html", base, "-o", out)
    assert status == 0, err
    text = out.read_text()
    assert '<section id="table-scopes"><h3>Scope summary</h3>' in text
    scopes = text[text.index('<section id="table-scopes">'):]
    assert scopes.index("<th ") == scopes.index('<th class="txt">Scope</th>')
    result = browser.check_page(out, tmp_path, width)
    assert result["errors"] == []
    for plot in result["plots"]:
        assert plot["svg"] and plot["marks"] > 0, plot
        assert plot["box"]["width"] > 200 and plot["box"]["right"] <= plot["window"] + 1, plot
        assert not browser.overlaps(plot["title"], plot["modebar"]), plot
    browser.screenshot(out, tmp_path / f"report-{width}.png", tmp_path, width=width)
    assert (tmp_path / f"report-{width}.png").stat().st_size > 10_000  # a page drawn, not a blank one
