"""One report: every analysis run once over the chosen sessions, then handed
to the renderers (text, CSV, JSON in cli.py, HTML in html.py) as tables and
plot data."""

from __future__ import annotations

from typing import Sequence

from . import analyses as A
from . import facts as _facts
from . import findings as _findings
from . import stats as _stats
from .stats import INT, TEXT, Column, Table

# Table keys in printing order.
TABLE_KEYS = ("findings", "gpu", "gaps", "scopes", "kernels", "launch", "transfers", "copy_sites", "memory",
              "gridfill", "limiters", "stalls", "not_issued", "lines", "sass", "devices", "steps")
# Printed only when the sessions have such data (or when asked for with --table).
OPTIONAL = {"stalls", "not_issued", "lines", "sass", "devices", "steps"}
# The tables of GPU operations, left out of a session that has none (a session of scopes only).
GPU_TABLES = {"gpu", "gaps", "kernels", "launch", "transfers", "copy_sites", "memory", "gridfill", "limiters"}


class Report:
    def __init__(self, logs, sessions: Sequence, top: int = 10, step_scope: str | None = None):
        self.logs = logs
        self.session_ids = [s.session_id for s in sessions]
        self.labels = {s.session_id: s.label() for s in sessions}
        self.top = top
        self.step_scope = step_scope
        _facts.build(logs, self.session_ids)
        self.ctx = A.Context(logs.store.con, self.session_ids, self.labels)
        self.sc = _stats.Scope(logs, self.session_ids)
        ctx = self.ctx
        self.breakdown = A.breakdown(ctx)
        self.gaps = A.gaps(ctx, top)
        self.scopes = A.scope_summary(ctx)
        self.launch = A.launch_cost(ctx)
        self.early = A.early_starts(ctx)
        self.transfers = A.transfers(ctx)
        self.sites = A.transfer_sites(ctx)
        self.grid = A.grid_fill(ctx)
        self.stall_rows = A.stalls(ctx)
        self.telemetry = A.telemetry(ctx)
        self.steps = A.steps(ctx, step_scope) if step_scope else []
        self.findings = _findings.findings(self)

    # --- helpers the findings use ---------------------------------------------

    def kernel_names(self, sid: str):
        return [g for g in self.sc.names() if g.session_id == sid and not g.is_memory]

    def session_span(self, sid: str) -> int:
        s = self.logs.sessions[sid]
        return (s.end_ts - s.start_ts) if s.start_ts is not None and s.end_ts is not None else 0

    def origin(self) -> dict:
        return {sid: self.logs.sessions[sid].start_ts or 0 for sid in self.session_ids}

    # --- tables -----------------------------------------------------------------

    def findings_table(self) -> Table:
        cols = [Column("#", INT), Column("Finding", TEXT), Column("Where", TEXT)]
        rows = [self.ctx.row(f.sid, [i + 1, f.text, f.where]) for i, f in enumerate(self.findings)]
        return Table("findings", "Findings (what to optimise first)", self.ctx.columns(cols), rows)

    def table(self, key: str) -> Table:
        ctx, top = self.ctx, self.top
        builders = {
            "findings": self.findings_table,
            "gpu": lambda: A.breakdown_table(ctx, self.breakdown),
            "gaps": lambda: A.gaps_table(ctx, self.gaps, self.origin()),
            "scopes": lambda: A.scope_table(ctx, self.scopes),
            "kernels": lambda: _stats.kernel_summary(self.sc, A.achieved_by_name(self.grid)),
            "launch": lambda: A.launch_table(ctx, self.launch, self.early),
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
