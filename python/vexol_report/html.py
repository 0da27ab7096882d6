"""The HTML report: one self-contained file (Plotly's JavaScript embedded, no
network access) with the findings, every table (sortable) and the plots.

Plots draw aggregates the analyses compute in the engine (time bins,
histogram bins, per-scope totals), never raw records, so the file stays a
few MB whatever the size of the log.  Plotly is an optional dependency
(`pip install vexol[html]`)."""

from __future__ import annotations

import datetime
import html as _html
import re
from typing import Any, Sequence

from . import analyses as A
from . import diagnostics as _diagnostics
from . import names as _names
from . import render as _render
from .report import Report
from .stats import INT, NUM, NUM2, PCT, TIME, TIME1, TREE, Table

MISSING_PLOTLY = "the HTML report needs Plotly: pip install 'vexol[html]' (or pip install plotly)"

PLOT_HEIGHT = 380
TELEMETRY_BINS = 400
TIMELINE_BINS = 200


def _plotly():
    try:
        import plotly.graph_objects as go
        import plotly.offline as po
    except ImportError as exc:  # the default install is DuckDB only
        raise ImportError(MISSING_PLOTLY) from exc
    return go, po


# --- plots -----------------------------------------------------------------------------

def _layout(title: str, **extra) -> dict:
    # The title sits above the plot area and the toolbar stands upright at the
    # right edge, so a long title never runs under it.
    layout = dict(title=dict(text=title, x=0.01, xanchor="left", y=0.98, yanchor="top", font=dict(size=14)),
                  template="plotly_white", height=PLOT_HEIGHT, margin=dict(l=60, r=40, t=60, b=50),
                  legend=dict(orientation="h", y=-0.2), modebar=dict(orientation="v"))
    margin = extra.pop("margin", None)
    layout.update(extra)
    if margin:
        layout["margin"] = dict(layout["margin"], **margin)
    return layout


def _ms(ns: float) -> float:
    return ns / 1e6


def _process_device(r: Report, sid: str, device: int) -> str:
    return f"GPU {device}" + (f" — {r.labels[sid]}" if len(r.session_ids) > 1 else "")


def plot_timeline(r: Report, go) -> list:
    """GPU busy over time: per process and device, the share of each time bin
    spent in compute only, memory only and both."""
    bins = A.timeline(r.ctx, TIMELINE_BINS)
    origin = r.origin()
    figs = []
    keys = sorted({(x["sid"], x["device"]) for x in bins}, key=lambda k: (r.ctx.order(k[0]), k[1]))
    for sid, device in keys[:8]:
        mine = [x for x in bins if x["sid"] == sid and x["device"] == device]
        xs = [_ms(x["t"] - origin[sid]) for x in mine]
        fig = go.Figure()
        for key, name, colour in (("compute", "compute", "#1f77b4"), ("memory", "memory", "#ff7f0e"),
                                  ("overlap", "overlap", "#2ca02c")):
            fig.add_bar(x=xs, y=[100.0 * (x[key] or 0) / x["w"] for x in mine], name=name, marker_color=colour,
                        width=[_ms(x["w"]) for x in mine], offset=0,
                        hovertemplate=f"%{{x:.3f}} ms: %{{y:.1f}} % {name}<extra></extra>")
        fig.update_layout(**_layout(f"GPU busy over time: {_process_device(r, sid, device)}", barmode="stack",
                                    bargap=0, xaxis_title="time since session start (ms)",
                                    yaxis_title="busy (% of bin)", yaxis_range=[0, 100]))
        figs.append(("timeline", fig))
    return figs


def plot_scope_tree(r: Report, go) -> list:
    rows = [s for s in r.scopes if not s["path"].startswith("(")]
    if not rows:
        return []
    use_gpu = any(s["gpu_incl"] for s in rows)
    several = len(r.session_ids) > 1
    known = {(s["sid"], s["path"]): s for s in rows}

    def parent_of(s) -> str:
        parent = s["path"].rsplit("|", 1)[0] if "|" in s["path"] else ""
        while parent and (s["sid"], parent) not in known:
            parent = parent.rsplit("|", 1)[0] if "|" in parent else ""
        return parent

    # Each node's own value; Plotly adds the children's ("remainder").  GPU
    # time: what ran in the scope itself; wall time: what its children's
    # instances leave of its own.
    children_wall: dict = {}
    for s in rows:
        p = parent_of(s)
        if p:
            children_wall[(s["sid"], p)] = children_wall.get((s["sid"], p), 0) + (s["total"] or 0)
    ids, labels, parents, values = [], [], [], []
    for s in rows:
        if not (s["gpu_incl"] if use_gpu else s["total"]):
            continue
        own = s["gpu_self"] if use_gpu else max(0, (s["total"] or 0) - children_wall.get((s["sid"], s["path"]), 0))
        prefix = f"{r.labels[s['sid']]}/" if several else ""
        parent = parent_of(s)
        ids.append(prefix + s["path"])
        labels.append(s["path"].rsplit("|", 1)[-1])
        parents.append(prefix + parent if parent else (r.labels[s["sid"]] if several else ""))
        values.append(_ms(own))
    if several:
        for sid in r.session_ids:
            ids.append(r.labels[sid])
            labels.append(r.labels[sid])
            parents.append("")
            values.append(0)
    if not ids:
        return []
    what = "GPU time (inclusive)" if use_gpu else "wall time (no GPU work recorded)"
    fig = go.Figure(go.Icicle(ids=ids, labels=labels, parents=parents, values=values, branchvalues="remainder",
                              hovertemplate="%{id}<br>%{value:.3f} ms<extra></extra>", tiling=dict(orientation="v")))
    fig.update_layout(**_layout(f"Scope tree: {what}, ms", margin=dict(l=10, r=10, t=50, b=10)))
    return [("scopes", fig)]


def plot_top_kernels(r: Report, go) -> list:
    groups = sorted((g for g in r.sc.names() if not g.is_memory), key=lambda g: (-g.total, g.label))[:15]
    if not groups:
        return []
    several = len(r.session_ids) > 1
    names = [_names.short(g.label, 40) + (f" ({r.labels[g.session_id]})" if several else "") for g in groups]
    full = [_names.demangle(g.label) for g in groups]
    fig = go.Figure(go.Bar(x=[_ms(g.total) for g in groups][::-1], y=names[::-1], orientation="h",
                           marker_color="#1f77b4", customdata=[[f, g.n] for f, g in zip(full, groups)][::-1],
                           hovertemplate="%{customdata[0]}<br>%{x:.3f} ms in %{customdata[1]} launches<extra></extra>"))
    fig.update_layout(**_layout("Top kernels by total time", xaxis_title="total time (ms)",
                                margin=dict(l=200, r=20, t=50, b=50)))
    return [("kernels", fig)]


SMALL_MULTIPLES = 8  # processes drawn one panel each; more share a panel per eight


def _hist_fig(go, data: list[dict], title: str, what: str, r: Report):
    """One trace per process; with several processes, one panel each (small
    multiples on a shared axis), so no process hides another."""
    from plotly.subplots import make_subplots
    sids = [sid for sid in r.session_ids if any(x["sid"] == sid for x in data)]
    panels = min(len(sids), SMALL_MULTIPLES)
    fig = make_subplots(rows=panels, cols=1, shared_xaxes=True, vertical_spacing=0.04,
                        subplot_titles=[r.labels[sid] for sid in sids[:panels]] if panels > 1 else None)
    for i, sid in enumerate(sids):
        mine = [x for x in data if x["sid"] == sid]
        lo = [10 ** (x["bin"] / 10) / 1000 for x in mine]
        width = [10 ** ((x["bin"] + 1) / 10) / 1000 - l for l, x in zip(lo, mine)]
        fig.add_bar(x=lo, y=[x["n"] for x in mine], width=width, offset=0, name=r.labels[sid],
                    customdata=[[l + w] for l, w in zip(lo, width)],
                    hovertemplate=f"%{{x:.2f}}–%{{customdata[0]:.2f}} us: %{{y}} {what}<extra>{r.labels[sid]}</extra>",
                    row=i % panels + 1, col=1)
    height = PLOT_HEIGHT if panels == 1 else 120 + 140 * panels
    fig.update_layout(**_layout(title, bargap=0, showlegend=False, height=height))
    fig.update_xaxes(type="log")
    fig.update_xaxes(title_text="microseconds (log scale)", row=panels, col=1)
    fig.update_yaxes(title_text="count")
    return fig


def plot_histograms(r: Report, go) -> list:
    out = []
    durations = A.histogram(r.ctx, A.KERNEL_DURATIONS)
    if durations:
        out.append(("durations", _hist_fig(go, durations, "Kernel duration", "kernels", r)))
    delays = A.histogram(r.ctx, A.LAUNCH_DELAYS)
    if delays:
        out.append(("delays", _hist_fig(go, delays, "Launch delay (launch call entered to kernel start)",
                                        "launches", r)))
    return out


def plot_bandwidth(r: Report, go) -> list:
    rows = [t for t in r.transfers if t["gbps"] is not None]
    if not rows:
        return []
    several = len(r.session_ids) > 1
    names = [f"{t['direction']} {t['src_kind']}→{t['dst_kind']} {t['mode']}".replace(" →", " ").strip()
             + (f" ({r.labels[t['sid']]})" if several else "") for t in rows]
    fig = go.Figure(go.Bar(x=names, y=[t["gbps"] for t in rows], marker_color="#ff7f0e",
                           text=[f"{t['n']} copies" for t in rows],
                           hovertemplate="%{x}<br>%{y:.1f} GB/s, %{text}<extra></extra>"))
    fig.update_layout(**_layout("Copy bandwidth by kind", yaxis_title="GB/s"))
    return [("bandwidth", fig)]


TELEMETRY_SQL = """
WITH lim AS (SELECT sid, id, min(ts) AS lo, max(ts) AS hi FROM readings GROUP BY sid, id),
b AS (SELECT r.*, (r.ts - lim.lo) // greatest((lim.hi - lim.lo) // $bins + 1, 1) AS bin
      FROM readings r JOIN lim USING (sid, id))
SELECT sid, id, bin, min(ts) AS ts, avg(util) AS util, avg(power_mw) AS power_mw, max(used) AS used
FROM b GROUP BY sid, id, bin ORDER BY sid, id, bin"""


def plot_telemetry(r: Report, go) -> list:
    if not r.telemetry:
        return []
    data = A.rows(r.ctx.con, TELEMETRY_SQL.replace("$bins", str(TELEMETRY_BINS)))
    origin = r.origin()
    fig = go.Figure()
    for sid, dev in sorted({(x["sid"], x["id"]) for x in data}, key=lambda k: (r.ctx.order(k[0]), k[1])):
        mine = [x for x in data if x["sid"] == sid and x["id"] == dev]
        xs = [_ms(x["ts"] - origin[sid]) for x in mine]
        label = _process_device(r, sid, dev)
        fig.add_scatter(x=xs, y=[x["util"] for x in mine], mode="lines+markers", name=f"{label} util (%)",
                        line_shape="hv", hovertemplate=f"{label}<br>%{{x:.3f}} ms: %{{y:.0f}} % util<extra></extra>")
        fig.add_scatter(x=xs, y=[x["power_mw"] / 1000 for x in mine], mode="lines+markers",
                        name=f"{label} power (W)", line_shape="hv", yaxis="y2",
                        hovertemplate=f"{label}<br>%{{x:.3f}} ms: %{{y:.1f}} W<extra></extra>")
    fig.update_layout(**_layout("Device telemetry over time", xaxis_title="time since session start (ms)",
                                yaxis_title="utilisation (%)",
                                yaxis2=dict(title="power (W)", overlaying="y", side="right")))
    return [("telemetry", fig)]


def plot_stalls(r: Report, go) -> list:
    out = []
    for not_issued, title in ((False, "Stall reasons (PC samples)"),
                              (True, "Stall reasons while not issued (a second view of the same samples)")):
        rows = [s for s in r.stall_rows if s["not_issued"] == not_issued and not s["selected"]][:20]
        if not rows:
            continue
        several = len(r.session_ids) > 1
        names = [s["short"] + (f" ({r.labels[s['sid']]})" if several else "") for s in rows]
        fig = go.Figure(go.Bar(x=[s["samples"] for s in rows][::-1], y=names[::-1], orientation="h",
                               marker_color="#9467bd" if not_issued else "#d62728",
                               hovertemplate="%{y}: %{x} samples<extra></extra>"))
        fig.update_layout(**_layout(title, xaxis_title="samples", margin=dict(l=200, r=20, t=50, b=50)))
        out.append(("not_issued" if not_issued else "stalls", fig))
    return out


STEP_OPS = """
SELECT device, stream, name, kind, start_ns AS t0, end_ns AS t1 FROM ops
WHERE sid = $sid AND end_ns > $lo AND start_ns < $hi ORDER BY start_ns LIMIT 5000"""
STEP_CALLS = """
SELECT tid, name, t0, t1 FROM api_calls WHERE sid = $sid AND t1 > $lo AND t0 < $hi ORDER BY t0 LIMIT 2000"""
STEP_SCOPES = """
SELECT path, depth, t0, t1 FROM scopes WHERE sid = $sid AND t1 > $lo AND t0 < $hi ORDER BY t0 LIMIT 2000"""


def plot_step_timeline(r: Report, go) -> list:
    """The busiest step (most GPU busy time) as lanes: each device's streams,
    the host threads' recorded API calls, the scopes open; drag to zoom."""
    if not r.step_rows:
        return []
    step = max(r.step_rows, key=lambda x: (x["busy"], -x["t0"]))
    params = {"sid": step["sid"], "lo": step["t0"], "hi": step["t1"]}
    lanes = [("GPU", "#1f77b4", [(f"GPU {o['device']} stream {o['stream']}", o["t0"], o["t1"],
                                  _names.short(o["name"], 60), o["kind"])
                                 for o in A.rows(r.ctx.con, STEP_OPS, **params)]),
             ("host calls", "#d62728", [(f"thread {c['tid']}", c["t0"], c["t1"], c["name"], "api call")
                                        for c in A.rows(r.ctx.con, STEP_CALLS, **params)]),
             ("scopes", "#7f7f7f", [(f"scopes (depth {s['depth']})", s["t0"], s["t1"], s["path"], "scope")
                                    for s in A.rows(r.ctx.con, STEP_SCOPES, **params)])]
    fig = go.Figure()
    lo = step["t0"]
    for name, colour, items in lanes:
        if not items:
            continue
        fig.add_bar(y=[i[0] for i in items], base=[_ms(max(i[1], lo) - lo) for i in items],
                    x=[max(_ms(min(i[2], step["t1"]) - max(i[1], lo)), 1e-6) for i in items], orientation="h",
                    name=name, marker_color=colour, customdata=[[i[3], i[4], _ms(i[2] - i[1])] for i in items],
                    hovertemplate="%{customdata[0]}<br>%{customdata[1]}, %{customdata[2]:.3f} ms from "
                                  "%{base:.3f} ms<extra></extra>")
    if not fig.data:
        return []
    who = f" of {r.labels[step['sid']]}" if len(r.session_ids) > 1 else ""
    fig.update_layout(**_layout(f"The busiest step{who}: `{r.step_name}` #{step['k']} "
                                f"({_ms(step['wall']):.3f} ms, GPU busy {step['share']:.0f} %)",
                                barmode="overlay", xaxis_title="time since the step began (ms)",
                                yaxis=dict(autorange="reversed", automargin=True), dragmode="zoom",
                                margin=dict(l=160)))
    return [("step_timeline", fig)]


PLOTS = (plot_step_timeline, plot_timeline, plot_scope_tree, plot_top_kernels, plot_histograms, plot_bandwidth, plot_telemetry,
         plot_stalls)


# --- tables ------------------------------------------------------------------------------

_NUMERIC = (INT, NUM, NUM2, PCT, TIME, TIME1)


def _sort_value(value: Any, kind: str) -> str:
    if value is None:
        return ""
    if kind == TREE:
        return str(value[2])
    if kind in _NUMERIC:
        return repr(float(value))
    return str(value)


def table_html(t: Table, unit: str) -> str:
    head = "".join(f'<th class="{"num" if c.kind in _NUMERIC else "txt"}">'
                   f"{_html.escape(_render.column_name(c.name, unit))}</th>" for c in t.columns)
    body = []
    for row in t.rows:
        cells = []
        for v, c in zip(row, t.columns):
            text = _render.format_cell(v, c.kind, unit, c.kind != TREE)
            if c.kind == TREE:
                text = "\u2003" * v[0] + v[1]
            cls = "num" if c.kind in _NUMERIC else "txt"
            title = f' title="{_html.escape(v[2])}"' if c.kind == TREE else ""
            cells.append(f'<td class="{cls}" data-v="{_html.escape(_sort_value(v, c.kind))}"{title}>'
                         f"{_html.escape(text)}</td>")
        body.append("<tr>" + "".join(cells) + "</tr>")
    if not body:
        body.append(f'<tr><td colspan="{len(t.columns)}" class="none">(none)</td></tr>')
    note = f'<p class="note">{_html.escape(t.note)}</p>' if t.note else ""
    return (f'<section id="table-{t.key}"><h3>{_html.escape(t.title)}</h3>{note}'
            f'<div class="scroll"><table class="sortable"><thead><tr>{head}</tr></thead>'
            f'<tbody>{"".join(body)}</tbody></table></div></section>')


_SORT_JS = """
document.querySelectorAll('table.sortable').forEach(function (table) {
  table.querySelectorAll('th').forEach(function (th, col) {
    th.addEventListener('click', function () {
      var numeric = th.classList.contains('num');
      var up = th.dataset.dir !== 'asc';
      table.querySelectorAll('th').forEach(function (h) { delete h.dataset.dir; });
      th.dataset.dir = up ? 'asc' : 'desc';
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[col] ? a.cells[col].dataset.v : '', y = b.cells[col] ? b.cells[col].dataset.v : '';
        var r = numeric ? (x === '' ? -Infinity : +x) - (y === '' ? -Infinity : +y) : x.localeCompare(y);
        return up ? r : -r;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
"""

_CSS = """
body { font-family: system-ui, -apple-system, 'Segoe UI', sans-serif; margin: 24px; color: #222; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; } h2 { margin-top: 1.6em; border-bottom: 1px solid #ddd; }
h3 { margin: 1.2em 0 0.2em; font-size: 1.05em; }
.meta { color: #555; font-size: 0.9em; }
ol.findings li { margin: 0.35em 0; } ol.findings .where { color: #666; font-size: 0.88em; display: block; }
.plots { display: grid; grid-template-columns: repeat(auto-fill, minmax(560px, 1fr)); gap: 12px; }
.plot { border: 1px solid #eee; border-radius: 4px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; font-size: 0.82em; margin: 4px 0 8px; }
th, td { padding: 2px 8px; border-bottom: 1px solid #eee; white-space: nowrap; }
th { background: #f6f6f6; cursor: pointer; position: sticky; top: 0; }
th[data-dir=asc]::after { content: ' \\25B2'; } th[data-dir=desc]::after { content: ' \\25BC'; }
td.num, th.num { text-align: right; } td.txt, th.txt { text-align: left; }
.note { color: #666; font-size: 0.82em; margin: 0; } td.none { color: #999; }
code { background: #f3f3f3; padding: 0 3px; border-radius: 3px; }
.diagnostics { border-left: 4px solid #d62728; background: #fff4f4; padding: 4px 12px; margin: 12px 0; }
.diagnostics p { margin: 0.4em 0; font-weight: 600; } .diagnostics ul { margin: 0.2em 0; }
"""


def _findings_html(r: Report) -> str:
    if not r.findings:
        return "<p>Nothing stands out.</p>"
    items = []
    for f in r.findings:
        text = _html.escape(f.text)
        # `name` in a finding is code: shown as such.
        parts = text.split("`")
        text = "".join(f"<code>{p}</code>" if i % 2 else p for i, p in enumerate(parts))
        who = f" [{_html.escape(', '.join(r.labels[s] for s in f.sids))}]" if len(r.session_ids) > 1 else ""
        where = f'<span class="where">where: {_html.escape(f.where)}</span>' if f.where else ""
        items.append(f"<li>{text}{who}{where}</li>")
    return '<ol class="findings">' + "".join(items) + "</ol>"


def _diagnostics_html(losses: Sequence[_diagnostics.Loss]) -> str:
    """What the log says it lost, above everything built from it (nothing when it lost nothing)."""
    if not losses:
        return ""
    items = "".join(f"<li>{_html.escape(_diagnostics.describe(loss))}</li>" for loss in losses)
    sampled = f'<p class="sampled">{_html.escape(_diagnostics.SAMPLED_NOTE)}</p>' \
        if _diagnostics.sampled(list(losses)) else ""
    return (f'<section id="diagnostics" class="diagnostics"><p>{_html.escape(_diagnostics.HEADING)}</p>'
            f"<ul>{items}</ul>{sampled}</section>")


def build_html(r: Report, source: str, sessions_info: Sequence[str], unit: str = "us",
               losses: Sequence[_diagnostics.Loss] = ()) -> str:
    go, po = _plotly()
    figures = [fig for plot in PLOTS for fig in plot(r, go)]
    divs = []
    for i, (key, fig) in enumerate(figures):
        divs.append(f'<div class="plot" data-plot="{key}">' + fig.to_html(
            full_html=False, include_plotlyjs=False, div_id=f"plot-{i}-{key}", default_height=f"{PLOT_HEIGHT}px",
            config={"displaylogo": False, "responsive": True}) + "</div>")
    first = ("overview", "step_breakdown")  # the report opens with these, above the findings
    glance = "".join(table_html(t, unit) for t in r.tables() if t.key in first)
    tables = "".join(table_html(t, unit) for t in r.tables() if t.key not in first + ("findings",))
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    meta = "<br>".join(_html.escape(s) for s in sessions_info)
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vexol report: {_html.escape(source)}</title>
<style>{_CSS}</style>
<script>{po.get_plotlyjs()}</script>
</head><body>
<h1>vexol report</h1>
<p class="meta">{_html.escape(source)}<br>{meta}<br>made {when}; times in tables in {unit}</p>
{_diagnostics_html(losses)}
<h2>At a glance</h2>
{glance}
<h2>Findings</h2>
{_findings_html(r)}
<h2>Plots</h2>
<div class="plots">{"".join(divs)}</div>
<h2>Tables</h2>
<p class="meta">click a column header to sort</p>
{tables}
<script>{_SORT_JS}</script>
</body></html>
"""


def figure_keys(html_text: str) -> list[str]:
    """The plots a report holds, in order (for tests and tools)."""
    return re.findall(r'data-plot="([a-z_]+)"', html_text)
