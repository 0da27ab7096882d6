"""The report at a glance: the headline (wall time, time to the first GPU
work, GPU busy, the busiest scope) and a breakdown of a repeated scope, the
step, instance by instance, with one sentence each on what bounds it."""

from __future__ import annotations

from .stats import INT, NUM2, PCT, TEXT, TIME, Column, Table
from . import facts as _facts
from .analyses import rows
from .findings import human_time

HOST_BOUND = 50.0   # GPU busy % of a step below which the step is host-bound
GPU_BOUND = 80.0    # and at or above which it is GPU-bound
OUTLIER = 1.5       # a step this many times the median (or 1/this) is an outlier
MIN_STEPS = 3       # instances a scope needs to be taken as the step
MAX_ROWS = 50       # steps listed per process

# The instances of the step scope, numbered per process; the GPU busy time
# inside each is facts.busy_inside's.
STEP_INSTANCES = """
CREATE OR REPLACE TABLE step_instances AS
SELECT sid, t0, t1, row_number() OVER (PARTITION BY sid ORDER BY t0, t1) AS k
FROM scopes WHERE path = $name OR name = $name"""

STEPS = """
SELECT i.sid, i.k, i.t0, i.t1, i.t1 - i.t0 AS wall, coalesce(b.busy, 0) AS busy, coalesce(m.busy, 0) AS monitor
FROM step_instances i LEFT JOIN step_busy b ON b.sid = i.sid AND b.k = i.k
  LEFT JOIN step_monitor m ON m.sid = i.sid AND m.k = i.k"""

BUSY = "SELECT sid, sum(b1 - b0) AS busy, min(b0) AS first FROM islands GROUP BY sid"


def headline(r) -> list[dict]:
    """Per process: wall time, time to the first GPU work, GPU busy, the busiest scope."""
    busy = {x["sid"]: x for x in rows(r.ctx.con, BUSY)}
    out = []
    for sid in r.session_ids:
        s = r.logs.sessions[sid]
        b = busy.get(sid, {})
        scopes = [x for x in r.scopes if x["sid"] == sid and x["n"] and not x["path"].startswith("(")]
        total_gpu = sum(x["gpu_self"] for x in r.scopes if x["sid"] == sid)
        # The scope the most GPU time was launched from directly: an outer scope
        # that holds everything would say nothing.
        top = max(scopes, key=lambda x: (x["gpu_self"], x["busy"], x["path"]), default=None)
        top = top if top and top["gpu_self"] else None
        out.append({"sid": sid, "wall": r.session_span(sid),
                    "first": (b["first"] - s.start_ts) if b.get("first") is not None and s.start_ts is not None
                    else None,
                    "busy": b.get("busy", 0), "scope": top["path"] if top else "",
                    "scope_gpu": top["gpu_self"] if top else None,
                    "scope_share": 100.0 * top["gpu_self"] / total_gpu if top and total_gpu else None})
    return out


def headline_table(r, data: list[dict]) -> Table:
    cols = [Column("Wall Time ({unit})", TIME), Column("To First GPU Work ({unit})", TIME),
            Column("GPU Busy ({unit})", TIME), Column("GPU Busy (% of wall)", PCT), Column("Busiest Scope", TEXT),
            Column("Its GPU Time ({unit})", TIME), Column("Its GPU Time (%)", PCT)]
    table_rows = [r.ctx.row(h["sid"], [
        h["wall"], h["first"], h["busy"], 100.0 * h["busy"] / h["wall"] if h["wall"] else None, h["scope"],
        h["scope_gpu"], h["scope_share"]]) for h in data]
    return Table("overview", "At a glance", r.ctx.columns(cols), table_rows,
                 "wall: the session; GPU busy: any kernel, copy or memset of the process running; the busiest scope: "
                 "the one the most GPU time was launched from directly (its share of all GPU time)")


def pick_step(r) -> str:
    """The step scope: as asked, or the repeated scope (MIN_STEPS instances or
    more) with the most wall time, the outermost first."""
    if r.step_scope:
        return r.step_scope
    repeated = [s for s in r.scopes if s["n"] >= MIN_STEPS and not s["path"].startswith("(")]
    best = max(repeated, key=lambda s: (s["total"] or 0, -s["depth"], s["path"]), default=None)
    return best["path"] if best else ""


def steps(r, name: str) -> list[dict]:
    if not name:
        return []
    con = r.ctx.con
    con.execute(STEP_INSTANCES, {"name": name})
    _facts.busy_inside(con, "step_instances", {"k": "BIGINT"}, "step_busy")
    _facts.busy_inside(con, "step_instances", {"k": "BIGINT"}, "step_monitor", islands="monitor_islands")
    out = rows(con, STEPS)
    con.execute("DROP TABLE step_busy")
    con.execute("DROP TABLE step_monitor")
    con.execute("DROP TABLE step_instances")
    out.sort(key=lambda x: (r.ctx.order(x["sid"]), x["k"]))
    walls: dict[str, list] = {}
    for x in out:
        walls.setdefault(x["sid"], []).append(x["wall"])
    # Once per session: a log has tens of thousands of steps.
    medians = {}
    for sid, w in walls.items():
        w.sort()
        medians[sid] = (w[(len(w) - 1) // 2] + w[len(w) // 2]) / 2
    for x in out:
        median = medians[x["sid"]]
        # The monitor's pauses while the GPU was idle are the monitor's time, not the program's.
        x["held"] = min(x["monitor"], x["wall"] - x["busy"])
        program = x["wall"] - x["held"]
        x["share"] = 100.0 * x["busy"] / program if program else 0.0
        x["ratio"] = x["wall"] / median if median else 1.0
        x["bound"] = "host-bound" if x["share"] < HOST_BOUND else "GPU-bound" if x["share"] >= GPU_BOUND else "mixed"
        x["outlier"] = x["ratio"] >= OUTLIER or x["ratio"] <= 1 / OUTLIER
        x["sentence"] = _sentence(x)
    return out


def _sentence(x: dict) -> str:
    share = f"{x['share']:.0f} %"
    if x["bound"] == "host-bound":
        text = f"host-bound: the GPU is busy {share} of the step and waits for the host the rest"
    elif x["bound"] == "GPU-bound":
        text = f"GPU-bound: GPU work runs {share} of the step"
    else:
        text = f"mixed: the GPU is busy {share} of the step"
    if x["held"]:
        text += f" (the monitor's own pauses, {human_time(x['held'])}, left out)"
    if x["outlier"]:
        text += f"; an outlier at {x['ratio']:.1f}x the median step"
    return text



def steps_table(r, data: list[dict], name: str) -> Table:
    cols = [Column("Step", INT), Column("Start ({unit})", TIME), Column("Wall ({unit})", TIME),
            Column("GPU Busy ({unit})", TIME), Column("GPU Busy (%)", PCT), Column("Monitor ({unit})", TIME),
            Column("vs Median (x)", NUM2), Column("What Bounds It", TEXT)]
    origin = r.origin()
    kept: dict[str, int] = {}
    table_rows = []
    for x in data:
        kept[x["sid"]] = kept.get(x["sid"], 0) + 1
        if kept[x["sid"]] <= MAX_ROWS:
            table_rows.append(r.ctx.row(x["sid"], [x["k"], x["t0"] - origin.get(x["sid"], 0), x["wall"], x["busy"],
                                                   x["share"], x["held"], x["ratio"], x["sentence"]]))
    bounds = {}
    for x in data:
        bounds[x["bound"]] = bounds.get(x["bound"], 0) + 1
    summary = ", ".join(f"{n} {b}" for b, n in sorted(bounds.items(), key=lambda kv: -kv[1]))
    outliers = sum(x["outlier"] for x in data)
    return Table("step_breakdown", f"Step by step (scope {name})", r.ctx.columns(cols), table_rows,
                 f"{len(data)} instances: {summary}; {outliers} outliers (at least {OUTLIER}x or at most 1/{OUTLIER} "
                 f"of the median); GPU busy (%): of the step's time less the monitor's own pauses while the GPU was idle "
                 f"(monitor); host-bound: GPU busy under {HOST_BOUND:.0f} %, GPU-bound: {GPU_BOUND:.0f} % or more"
                 + (f"; the first {MAX_ROWS} per process listed" if any(n > MAX_ROWS for n in kept.values()) else "")
                 if data else "")
