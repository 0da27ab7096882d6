"""One report: every analysis run once over the chosen sessions, then handed
to the renderers (text, CSV, JSON in cli.py, HTML in html.py) as tables and
plot data."""

from __future__ import annotations

import functools
from typing import Sequence

from . import analyses as A
from . import facts as _facts
from . import findings as _findings
from . import headline as _headline
from . import idle as _idle
from . import patterns as _patterns
from . import stats as _stats
from .stats import INT, TEXT, Column, Table

# Table keys in printing order.
TABLE_KEYS = ("overview", "step_breakdown", "findings", "gpu", "idle", "idle_scopes", "gaps", "scopes", "kernels",
              "launch", "host_calls", "transfers", "copy_sites", "memory", "gridfill", "limiters", "stalls",
              "not_issued", "lines", "sass", "devices", "steps")
# The tables of GPU operations, left out of a session that has none (a session of scopes only).
GPU_TABLES = {"gpu", "idle", "idle_scopes", "gaps", "kernels", "launch", "transfers", "copy_sites", "memory",
              "gridfill", "limiters"}


class Report:
    """The analyses run on first use, so a report asked for one table
    (--table kernels) pays for that table alone."""

    def __init__(self, logs, sessions: Sequence, top: int = 10, step_scope: str | None = None):
        self.logs = logs
        self.session_ids = [s.session_id for s in sessions]
        self.labels = {s.session_id: s.label() for s in sessions}
        self.top = top
        self.step_scope = step_scope
        _facts.build(logs, self.session_ids)
        self.ctx = A.Context(logs.store.con, self.session_ids, self.labels)
        self.sc = _stats.Scope(logs, self.session_ids)
        self._gap_cover = False

    # Each analysis runs on first use, once.
    breakdown = functools.cached_property(lambda self: A.breakdown(self.ctx))
    gaps = functools.cached_property(lambda self: A.gaps(self.ctx, self.top))
    scopes = functools.cached_property(lambda self: A.scope_summary(self.ctx))
    idle = functools.cached_property(lambda self: self._idle_causes("device"))
    idle_scopes = functools.cached_property(lambda self: self._idle_causes("scope_path"))
    api_summary = functools.cached_property(lambda self: _idle.api_summary(self.ctx))
    patterns = functools.cached_property(lambda self: _patterns.frequent(self.ctx))
    launch = functools.cached_property(lambda self: A.launch_cost(self.ctx))
    early = functools.cached_property(lambda self: A.early_starts(self.ctx))
    transfers = functools.cached_property(lambda self: A.transfers(self.ctx))
    sites = functools.cached_property(lambda self: A.transfer_sites(self.ctx))
    grid = functools.cached_property(lambda self: A.grid_fill(self.ctx))
    stall_rows = functools.cached_property(lambda self: A.stalls(self.ctx))
    telemetry = functools.cached_property(lambda self: A.telemetry(self.ctx))
    steps = functools.cached_property(lambda self: A.steps(self.ctx, self.step_scope) if self.step_scope else [])
    utilisation = functools.cached_property(lambda self: self._utilisation())
    step_name = functools.cached_property(lambda self: _headline.pick_step(self))
    step_rows = functools.cached_property(lambda self: _headline.steps(self, self.step_name))
    headline = functools.cached_property(lambda self: _headline.headline(self))
    findings = functools.cached_property(lambda self: _findings.findings(self))

    def _idle_causes(self, by: str) -> list[dict]:
        if not self._gap_cover:  # the tables both groupings read, built once
            _idle.build_cover(self.ctx)
            self._gap_cover = True
        return _idle.causes(self.ctx, by)

    # --- helpers the findings use ---------------------------------------------

    def kernel_names(self, sid: str):
        return [g for g in self.sc.names() if g.session_id == sid and not g.is_memory]

    def session_span(self, sid: str) -> int:
        s = self.logs.sessions[sid]
        return (s.end_ts - s.start_ts) if s.start_ts is not None and s.end_ts is not None else 0

    def _utilisation(self, bins: int = 100) -> dict:
        """(sid, device) -> (windows busy under findings.LOW_UTIL %, windows, window length)
        over the device's active span cut into `bins` windows.  A window's
        busy share is of the program's time in it: the monitor's pauses
        while the GPU was idle are left out."""
        busy: dict = {}
        width: dict = {}
        gpu: dict = {}
        for x in A.timeline(self.ctx, bins):  # the windows with GPU work
            width[(x["sid"], x["device"])] = x["w"]
            gpu[(x["sid"], x["device"], x["b"])] = sum(x[k] or 0 for k in ("compute", "memory", "overlap"))
        held = A.monitor_timeline(self.ctx, bins)
        for window in gpu.keys() | held.keys():
            key = window[:2]
            if key not in width:
                continue
            ran = gpu.get(window, 0)
            program = width[key] - min(held.get(window, 0), width[key] - ran)
            if program <= 0 or 100.0 * ran / program >= _findings.LOW_UTIL:
                busy[key] = busy.get(key, 0) + 1
        out = {}
        for b in self.breakdown:
            key = (b["sid"], b["device"])
            if key in width and b["span"]:
                windows = -(-b["span"] // width[key])
                out[key] = (windows - busy.get(key, 0), windows, width[key])
        return out

    def scope_open_at(self, sid: str, t: int) -> str:
        return A.scope_open_at(self.ctx, sid, t)

    def monitor_idle(self) -> dict:
        """(sid, device) -> the monitor's own pauses inside the device's idle gaps."""
        return {(d["sid"], d["device"]): d["monitor"] for d in self.idle}

    def origin(self) -> dict:
        return {sid: self.logs.sessions[sid].start_ts or 0 for sid in self.session_ids}

    # --- tables -----------------------------------------------------------------

    def findings_table(self) -> Table:
        cols = [Column("#", INT), Column("Finding", TEXT), Column("Where", TEXT)]
        rows = []
        for i, f in enumerate(self.findings):
            cells = [i + 1, f.text, f.where]
            rows.append(cells + [", ".join(self.labels[s] for s in f.sids)] if self.ctx.several else cells)
        return Table("findings", "Findings (largest estimated saving first)", self.ctx.columns(cols), rows)

    def table(self, key: str) -> Table:
        ctx, top = self.ctx, self.top
        builders = {
            "overview": lambda: _headline.headline_table(self, self.headline),
            "step_breakdown": lambda: _headline.steps_table(self, self.step_rows, self.step_name),
            "findings": self.findings_table,
            "gpu": lambda: A.breakdown_table(ctx, self.breakdown, self.monitor_idle()),
            "idle": lambda: _idle.device_table(ctx, self.idle),
            "idle_scopes": lambda: _idle.scope_table(ctx, self.idle_scopes, top),
            "gaps": lambda: A.gaps_table(ctx, self.gaps, self.origin()),
            "scopes": lambda: A.scope_table(ctx, self.scopes),
            "kernels": lambda: _stats.kernel_summary(self.sc, A.achieved_by_name(self.grid)),
            "launch": lambda: A.launch_table(ctx, self.launch, self.early),
            "host_calls": lambda: _idle.api_table(ctx, self.api_summary),
            "transfers": lambda: A.transfers_table(ctx, self.transfers),
            "copy_sites": lambda: A.sites_table(ctx, self.sites, top),
            "memory": lambda: _stats.memory_summary(self.sc),
            "gridfill": lambda: A.grid_table(ctx, self.grid),
            "limiters": lambda: _stats.limiter_distribution(self.sc),
            "stalls": lambda: A.stall_table(ctx, self.stall_rows, top, False),
            "not_issued": lambda: A.stall_table(ctx, self.stall_rows, top, True),
            "lines": lambda: _stats.source_lines(self.sc, top),
            "sass": lambda: _stats.sass_metrics(self.sc, top),
            "devices": lambda: A.telemetry_table(ctx, self.telemetry, self.origin()),
            "steps": lambda: A.steps_table(ctx, self.steps, self.step_scope or ""),
        }
        return builders[key]()

    def present(self, key: str) -> bool:
        if key in GPU_TABLES:
            return bool(self.breakdown)
        return {
            "step_breakdown": bool(self.step_rows),
            "host_calls": bool(self.api_summary),
            "stalls": bool(self.stall_rows),
            "not_issued": any(r["not_issued"] for r in self.stall_rows),
            "lines": bool(self.sc.stalls()),
            "sass": bool(self.sc.metrics()),
            "devices": bool(self.telemetry),
            "steps": bool(self.step_scope),
        }.get(key, True)

    def tables(self, keys: Sequence[str] = ()) -> list[Table]:
        """The requested tables in the fixed order; without a request, the
        optional ones only where the sessions have such data."""
        wanted = set(keys)
        return [self.table(k) for k in TABLE_KEYS if (k in wanted if wanted else self.present(k))]
