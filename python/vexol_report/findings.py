"""Findings: what to optimise first, in plain words, each with its number,
where it is and what a fix would save.  They are read off the results of the
analyses (analyses.py, idle.py, patterns.py); nothing here touches the logs.

Ranking: by the estimated saving, largest first.  Each estimate is stated
in the finding and made from what the same log measured:
  - pageable copies: their time less the time of the same bytes at the
    bandwidth the log's pinned copies of that direction reached;
  - synchronous copies and memsets, and copies that do not overlap compute:
    the copy time that could run beside kernels (at most the compute time);
  - short kernels fused or launched as a graph: their launch calls' time
    less one graph launch's cost per kernel, where the log has graph launches;
  - an under-filled grid: the kernel time the unused block slots leave;
  - GPU idle time: the host wait and the program's own synchronisation;
  - a straggling process: its steps' time above the median process's.
No stretch of time is counted twice.  Several findings can name the same
time: the idle time of a long gap is host wait, or the program's own
synchronisation, and a pageable copy that runs alone on the GPU could be
pinned, made asynchronous or overlapped.  So the time each estimate rests
on is cut into pools (GPU idle time per device, by cause and by whether the
gap is long; per process the time copies run with no kernel beside them,
and the time in launch calls), and each pool goes to the findings that
claim it in a fixed order (CLAIM_ORDER), each taking what the ones before
it left: host wait and the program's synchronisation go to the idle
finding, what remains of the long gaps to them.  A
finding whose claim was partly taken says how much, and by which finding.
A finding that has nothing left to do says so and goes after those that
save time; pointers with no estimate (the largest kernel, the most frequent
stall reason, where a session without GPU work spends its time) come last.
Findings of the same rule at the same place in several processes are one
finding, with the processes listed."""

from __future__ import annotations

import dataclasses

from . import idle as _idle
from . import names as _kernel_names

_DIRECTION = {"HtoD": "Host-to-device", "DtoH": "Device-to-host", "DtoD": "Device-to-device",
              "HtoH": "Host-to-host", "PtoP": "Peer-to-peer", "Memset": "Memset"}

IDLE_SHARE = 20.0       # % of the active span idle before it is a finding
FILL_LIMIT = 0.25       # share of the GPU's block slots below which a kernel under-fills it
SHORT_SHARE = 10.0      # % of launches shorter than their launch call
COPY_RATIO = 0.25       # copy time / kernel time before copies are a finding
OVERLAP_SHARE = 50.0    # % of copy time overlapping kernels below which overlap is a finding
SYNC_SHARE = 1.0        # % of the session the host spends in synchronising calls before they are a finding
LOW_UTIL = 50.0         # GPU busy % below which a time window is under-used
LOW_WINDOWS = 25.0      # % of the windows under LOW_UTIL before they are a finding


@dataclasses.dataclass
class Finding:
    saving_ns: float | None  # the estimated saving of the fix; None for a pointer without one
    text: str
    where: str
    sid: str
    rule: str = ""
    action: bool = True  # False: nothing is left to do here
    sids: list = dataclasses.field(default_factory=list)  # every process it was found in
    how: str | None = None  # how the saving was estimated, stated after it (None: no estimate to state)
    claims: dict = dataclasses.field(default_factory=dict)  # pool -> the time of it the fix would save

    def __post_init__(self):
        if not self.sids:
            self.sids = [self.sid]


def human_time(ns: float) -> str:
    """A duration in the unit that reads best: 4.1 ms, 250.0 us, 1.20 s."""
    a = abs(ns)
    if a >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if a >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if a >= 1e3:
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.0f} ns"


def _names(names: list[str], limit: int = 4) -> str:
    labels = _kernel_names.shorts(names[:limit])
    shown = ", ".join(f"`{labels[n]}`" for n in names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


def _saves(ns: float, how: str) -> str:
    return f" — est. saving {human_time(ns)} ({how})"


def _s(n: int, one: str, many: str) -> str:
    return one if n == 1 else many


# --- copies ---------------------------------------------------------------------------------

def _pinned_gbps(r, sid: str, direction: str) -> float | None:
    pinned = [t for t in r.transfers if t["sid"] == sid and t["direction"] == direction
              and "Pageable" not in (t["src_kind"], t["dst_kind"])]
    nbytes, time = sum(t["bytes"] for t in pinned), sum(t["time"] for t in pinned)
    return nbytes / time if time and nbytes else None


def copies(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        kernel_time = sum(g.total for g in r.kernel_names(sid))
        by_dir: dict[str, int] = {}
        for t in r.transfers:
            if t["sid"] == sid and t["direction"] != "Memset":
                by_dir[t["direction"]] = by_dir.get(t["direction"], 0) + t["time"]
        if not by_dir:
            continue
        direction, time = max(by_dir.items(), key=lambda kv: (kv[1], kv[0]))
        if kernel_time and time < COPY_RATIO * kernel_time:
            continue
        words = _DIRECTION.get(direction, direction)
        if kernel_time:
            text = f"{words} copies take {time / kernel_time:.1f}x all kernel time ({human_time(time)} vs " \
                   f"{human_time(kernel_time)})"
        else:
            text = f"{words} copies take {human_time(time)} and no kernel ran"
        site = next((s for s in r.sites if s["sid"] == sid and s["direction"] == direction), None)
        where = f"{site['scope_path']} ({site['call_site']})" if site else ""
        pageable = [t for t in r.transfers if t["sid"] == sid and t["direction"] == direction
                    and "Pageable" in (t["src_kind"], t["dst_kind"])]
        if not pageable:
            out.append(Finding(0, text + "; all from pinned memory: nothing left to pin (see the overlap and "
                               "synchronous-copy findings for what remains)", where, sid, "copies", action=False))
            continue
        n = sum(t["n"] for t in pageable)
        nbytes = sum(t["bytes"] for t in pageable)
        ptime = sum(t["time"] for t in pageable)
        gbps = nbytes / ptime if ptime else 0.0
        called_async = sum(t["n"] for t in pageable if t["mode"] == "async")
        text += f"; {n} {_s(n, 'comes', 'come')} from pageable memory at {gbps:.1f} GB/s — pin them"
        if called_async:
            text += f" ({called_async} called as async {_s(called_async, 'is', 'are')} effectively synchronous " \
                    "from pageable memory)"
        pinned = _pinned_gbps(r, sid, direction)
        if pinned and pinned > gbps:
            saving = ptime - nbytes / pinned
            out.append(Finding(saving, text, where, sid, "copies", claims={("copy", sid): saving},
                               how=f"the same bytes at the {pinned:.1f} GB/s this log's pinned copies reached"))
        else:
            text += " (no faster pinned copy in this log to estimate the saving from)"
            out.append(Finding(None, text, where, sid, "copies"))
    return out


def sync_copies(r) -> list[Finding]:
    """Synchronous copies and memsets: the host waits for each one."""
    out = []
    for sid in r.session_ids:
        sync = [t for t in r.transfers if t["sid"] == sid and t["mode"] == "sync"]
        n, time = sum(t["n"] for t in sync), sum(t["time"] for t in sync)
        if not n:
            continue
        compute = sum(b["compute"] for b in r.breakdown if b["sid"] == sid)
        kinds = sorted({"memset" if t["direction"] == "Memset" else "copy" for t in sync})
        words = " and ".join(k if n == 1 else k.replace("copy", "copie") + "s" for k in kinds)
        text = (f"{n} synchronous {words} (cudaMemcpy/cudaMemset: threshold any) take "
                f"{human_time(time)}, and the host waits for each — make them async on a stream of their own, "
                "from pinned memory, so they run beside kernels")
        saving = min(time, compute)
        out.append(Finding(saving, text, "", sid, "sync_copies", claims={_hidden(sid): saving},
                           how="their time, as far as kernels can hide it"))
    return out


def _hidden(sid: str) -> tuple:
    """The claim of copy time hidden behind kernels: on the time copies run
    alone and on the kernel time that can hide them, both at once."""
    return ("both", (("copy", sid), ("hide", sid)))


def overlap(r) -> list[Finding]:
    """Copies that run while no kernel does, on a GPU that also computes."""
    out = []
    for b in r.breakdown:
        copy_time = b["memory"] + b["overlap"]
        if not copy_time or not b["compute"] or not b["span"]:
            continue
        share = 100.0 * b["overlap"] / copy_time
        if share >= OVERLAP_SHARE:
            continue
        saving = min(b["memory"], b["compute"])
        text = (f"Copies on GPU {b['device']} overlap kernels for {share:.1f} % of their time (threshold "
                f"{OVERLAP_SHARE:.0f} %): run them on another stream beside the kernels")
        out.append(Finding(saving, text, f"device {b['device']}", b["sid"], "overlap",
                           claims={_hidden(b["sid"]): saving},
                           how="the copy time alone on the GPU, as far as kernel time can hide it"))
    return out


# --- the GPU waiting ---------------------------------------------------------------------------

def idle(r) -> list[Finding]:
    out = []
    causes = {(c["sid"], c["device"]): c for c in r.idle}
    for b in r.breakdown:
        c = causes.get((b["sid"], b["device"]))
        held = c["monitor"] if c else 0
        program = b["idle"] - held
        share = 100.0 * program / b["span"] if b["span"] else 0.0
        if share < IDLE_SHARE:
            continue
        text = f"GPU {b['device']} idle {share:.1f} % of its active span ({human_time(program)} of " \
               f"{human_time(b['span'])})"
        claims = {}
        if c and program > 0:
            parts = [(c[k], w) for k, w in _idle.CAUSE_NAMES if k != "monitor" and c[k]]
            parts.sort(key=lambda p: -p[0])
            why = {"host wait": " (the GPU waited for launch calls made after it went idle)"}
            text += ": " + ", ".join(f"{100.0 * v / program:.0f} % {w}{why.get(w, '')}" for v, w in parts)
            claims = _idle_cells(c, ("host", "sync"))
        where = ""
        if c and c["longest"]:  # the program's longest gap: the monitor's pauses in gaps are not the program's
            path = r.scope_open_at(b["sid"], c["longest_mid"])
            inside = f" inside `{path.rsplit('|', 1)[-1]}`" if path else " with no scope open"
            text += f"; longest gap {human_time(c['longest'])}{inside}" + (" (without the monitor's pauses)"
                                                                          if held else "")
            where = path
        if held:
            text += f"; the monitor's own pauses ({human_time(held)}) are left out"
        saving = sum(claims.values())
        out.append(Finding(saving, text, where, b["sid"], "idle", claims=claims,
                           how="the host wait and synchronisation, if the host kept ahead of the GPU"
                           if saving else None))
    return out


def _idle_cells(c: dict, causes, long_only: bool = False) -> dict:
    """The pools of a device's idle time (idle.causes' row `c`) for the given
    causes: per cause, the part in long gaps and the rest."""
    cells = {}
    for cause in causes:
        long = c[f"long_{cause}"] or 0
        cells[("idle", c["sid"], c["device"], cause, True)] = long
        if not long_only:
            cells[("idle", c["sid"], c["device"], cause, False)] = (c[cause] or 0) - long
    return {k: v for k, v in cells.items() if v > 0}


def long_gaps(r) -> list[Finding]:
    out = []
    for c in r.idle:
        if not c.get("long_gaps"):
            continue
        text = (f"{c['long_gaps']} GPU {_s(c['long_gaps'], 'gap', 'gaps')} on GPU {c['device']} of "
                f"{human_time(_idle.LONG_GAP_NS)} or more (threshold) {_s(c['long_gaps'], 'holds', 'hold')} "
                f"{human_time(c['long_idle'])} of idle time")
        out.append(Finding(c["long_idle"], text, f"device {c['device']}", c["sid"], "long_gaps",
                           claims=_idle_cells(c, ("host", "sync", "other"), long_only=True),
                           how="their length, if work filled them"))
    return out


def sync_calls(r) -> list[Finding]:
    """The program's synchronising calls (api_event records)."""
    out = []
    for sid in r.session_ids:
        calls = [c for c in r.api_summary if c["sid"] == sid and c["cat"] != "launch"]
        total = sum(c["time"] for c in calls)
        span = r.session_span(sid)
        if not calls or not span or 100.0 * total / span < SYNC_SHARE:
            continue
        n = sum(c["n"] for c in calls)
        top = sorted(calls, key=lambda c: (-c["time"], c["name"]))
        listed = ", ".join(f"{c['name']} {c['n']}x" for c in top[:3]) + (" and more" if len(top) > 3 else "")
        text = (f"{n} synchronising or allocating {_s(n, 'call', 'calls')} ({listed}) {_s(n, 'holds', 'hold')} "
                f"the host for {human_time(total)}, "
                f"{100.0 * total / span:.1f} % of the session (threshold {SYNC_SHARE:.0f} %)")
        claims = {k: v for c in r.idle if c["sid"] == sid for k, v in _idle_cells(c, ("sync",)).items()}
        idle_sync = sum(claims.values())
        if not idle_sync:
            text += "; the GPU was busy meanwhile, so they cost no GPU time"
        out.append(Finding(idle_sync, text, top[0]["scope_path"], sid, "sync_calls", action=bool(idle_sync),
                           claims=claims, how="the GPU idle time they account for" if idle_sync else None))
    return out


def low_utilisation(r) -> list[Finding]:
    out = []
    for (sid, device), (low, bins, width) in r.utilisation.items():
        if not bins or 100.0 * low / bins < LOW_WINDOWS:
            continue
        text = (f"GPU {device} is busy under {LOW_UTIL:.0f} % in {low} of {bins} windows of {human_time(width)} "
                f"(threshold {LOW_WINDOWS:.0f} % of the windows): see the idle causes for why")
        out.append(Finding(None, text, f"device {device}", sid, "low_utilisation"))
    return out


# --- kernels ------------------------------------------------------------------------------------

def grid_fill(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        low = [g for g in r.grid if g["sid"] == sid and g["fill"] is not None and g["fill"] < FILL_LIMIT]
        if not low:
            continue
        names: list[str] = []
        for g in sorted(low, key=lambda g: (-g["time"], g["name"])):
            if g["name"] not in names:
                names.append(g["name"])
        achieved = [100.0 * g["achieved"] for g in low]
        theoretical = [100.0 * g["occupancy"] for g in low]
        word = "kernel fills" if len(names) == 1 else "kernels fill"
        span = f"{min(achieved):.1f} %" if round(min(achieved), 1) == round(max(achieved), 1) else \
            f"{min(achieved):.1f}–{max(achieved):.1f} %"
        text = (f"{len(names)} {word} under {100 * FILL_LIMIT:.0f} % of the GPU's block slots: {_names(names)} "
                f"(est. achieved occupancy {span} where the theoretical is {max(theoretical):.0f} %) — larger "
                "grids or fewer, bigger launches")
        saving = sum(g["time"] * (1 - g["fill"]) for g in low)
        labels = _kernel_names.shorts(names)
        out.append(Finding(saving, text, ", ".join(labels[n] for n in names), sid, "grid_fill",
                           how="at most: the kernel time the empty block slots leave"))
    return out


def launches(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        rows = [l for l in r.launch if l["sid"] == sid and l["timed"] and not l["graph"]]
        timed = sum(l["timed"] for l in rows)
        short = sum(l["short"] for l in rows)
        if not timed or 100.0 * short / timed < SHORT_SHARE:
            continue
        api = sum(l["api_total"] for l in rows)
        worst = sorted(rows, key=lambda l: (-l["short"], l["name"]))
        names = list(dict.fromkeys(l["name"] for l in worst if l["short"]))
        avg = api / timed
        text = (f"{short} of {timed} kernel launches ({100.0 * short / timed:.1f} %) run shorter than their own "
                f"launch call (avg {human_time(avg)}) — fuse them or use CUDA graphs: {_names(names)}")
        graphs = [l for l in r.launch if l["sid"] == sid and l["graph"] and l["n"]]
        per_kernel = sum(l["api_total"] for l in graphs) / sum(l["n"] for l in graphs) if graphs else 0.0
        saving = short * max(avg - per_kernel, 0.0)
        how = (f"their launch calls at the measured {human_time(avg)} each, less {human_time(per_kernel)} per "
               "kernel that this log's graph launches cost") if graphs else \
            f"their launch calls at the measured {human_time(avg)} each; a graph launch's own cost not measured here"
        out.append(Finding(saving, text, worst[0]["call_site"] if worst else "", sid, "launches",
                           claims={("launch", sid): saving}, how=how))
    return out


def sequences(r) -> list[Finding]:
    """Frequent kernel sequences (patterns.py): candidates for fusion or one graph."""
    out = []
    for p in r.patterns:
        launch = next((l for l in r.launch if l["sid"] == p["sid"] and l["timed"] and not l["graph"]), None)
        avg = launch["api_total"] / launch["timed"] if launch else 0.0
        labels = _kernel_names.shorts(p["names"])
        names = " → ".join(f"`{labels[n]}`" for n in p["names"])
        text = (f"The kernel sequence {names} runs {p['n']} times (threshold {p['threshold']}) — fuse it or capture "
                f"it as one CUDA graph")
        if not avg:
            out.append(Finding(None, text + " (launch cost not measured)", p["stream"], p["sid"], "sequences"))
            continue
        saving = p["n"] * (len(p["names"]) - 1) * avg
        out.append(Finding(saving, text, p["stream"], p["sid"], "sequences", claims={("launch", p["sid"]): saving},
                           how=f"{len(p['names']) - 1} launch calls a run at the measured {human_time(avg)}"))
    return out


def stragglers(r) -> list[Finding]:
    out = []
    for s in r.steps:
        if not s["straggler"]:
            continue
        saving = s["total"] * (1 - 100.0 / s["vs"])
        text = f"{r.labels[s['sid']]} is the straggler: its `{r.step_scope}` averages {human_time(s['avg'])}, " \
               f"{s['vs'] - 100:.1f} % above the median process"
        out.append(Finding(saving, text, r.step_scope, s["sid"], "stragglers",
                           how="its steps' time above the median process's"))
    return out


def throttling(r) -> list[Finding]:
    out = []
    for d in r.telemetry:
        if d["throttled_ns"] > 0:
            span = r.session_span(d["sid"])
            share = f" ({100.0 * d['throttled_ns'] / span:.1f} % of the session)" if span else ""
            out.append(Finding(None, f"GPU {d['id']} was throttled (power or thermal) for "
                               f"{human_time(d['throttled_ns'])}{share}", f"device {d['id']}", d["sid"], "throttling"))
    return out


# --- pointers -------------------------------------------------------------------------------------

def top_kernel(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        groups = r.kernel_names(sid)
        total = sum(g.total for g in groups)
        if not groups or not total:
            continue
        g = max(groups, key=lambda g: (g.total, g.label))
        short = _kernel_names.shorts(x.label for x in groups)[g.label]  # told apart from its neighbours
        text = f"`{short}` is the largest kernel: {100.0 * g.total / total:.1f} % of kernel time " \
               f"({human_time(g.total)} in {g.n} launches)"
        out.append(Finding(None, text, short, sid, "top_kernel"))
    return out


def host_only(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        if any(b["sid"] == sid for b in r.breakdown):
            continue
        tops = [s for s in r.scopes if s["sid"] == sid and s["n"] and s["depth"] == 0]
        if not tops:
            continue
        s = max(tops, key=lambda s: (s["total"], s["path"]))
        span = r.session_span(sid)
        share = f", {100.0 * s['total'] / span:.1f} % of the session" if span else ""
        text = f"No GPU operation was recorded; host time goes mostly to `{s['path']}` " \
               f"({human_time(s['total'])} in {s['n']} instance{'' if s['n'] == 1 else 's'}{share})"
        out.append(Finding(None, text, s["path"], sid, "host_only"))
    return out


def stalls(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        mine = [s for s in r.stall_rows if s["sid"] == sid and not s["not_issued"] and not s["selected"]]
        total = sum(s["samples"] for s in mine)
        if not total:
            continue
        best = mine[0]
        text = f"The most frequent stall reason is {best['short']} ({100.0 * best['samples'] / total:.1f} % of " \
               f"the {total} stalled PC samples), most in `{_kernel_names.short(best['function'])}`"
        out.append(Finding(None, text, best["function"], sid, "stalls"))
    return out


RULES = (copies, sync_copies, overlap, idle, long_gaps, sync_calls, grid_fill, launches, sequences, stragglers,
         throttling, low_utilisation, host_only, top_kernel, stalls)


# The order in which findings take the pools they claim: a copy is pinned
# before it is made asynchronous or overlapped; the GPU's idle time goes to
# the idle finding, which names its causes (host wait and the program's own
# synchronisation), the synchronisation to the calls that make it where the
# idle finding is not made, what is left of the long gaps to them; short
# kernels before sequences.
CLAIM_ORDER = ("copies", "sync_copies", "overlap", "idle", "sync_calls", "long_gaps", "launches", "sequences")

# What each rule's finding is called where another's says it counted the time.
_TITLES = {"copies": "pageable copies", "sync_copies": "synchronous copies", "overlap": "copy/compute overlap",
           "sync_calls": "synchronising calls", "idle": "GPU idle time", "long_gaps": "long gaps",
           "launches": "short kernels", "sequences": "kernel sequences"}

# What bounds a pool that no other finding took from.
_BOUNDS = {"copy": "the time copies run with no kernel beside them", "hide": "the kernel time that can hide copies",
           "launch": "the time in launch calls"}


def pools(r) -> dict:
    """pool -> its time: GPU idle time per device, cause and long gap or not
    (exact: every claim on one is all of it); per process, the time copies
    run with no kernel beside them and the time in launch calls (bounds of
    what the copy and launch fixes can save together), and the kernel time
    that can hide copies."""
    out = {}
    for c in r.idle:
        out.update(_idle_cells(c, ("host", "sync", "other")))
    for b in r.breakdown:
        out[("copy", b["sid"])] = out.get(("copy", b["sid"]), 0) + b["memory"]
        out[("hide", b["sid"])] = out.get(("hide", b["sid"]), 0) + b["compute"]
    for l in r.launch:
        if not l["graph"]:
            out[("launch", l["sid"])] = out.get(("launch", l["sid"]), 0) + (l["api_total"] or 0)
    return out


def attribute(found: list[Finding], time: dict) -> None:
    """Gives each pool's time to the findings that claim it in CLAIM_ORDER
    (each takes what the ones before left), sets each finding's saving to
    what it took, and states the estimate in its text with what it could
    not take and who took it."""
    left = dict(time)
    takers: dict = {}  # pool -> the findings that took from it
    rank = {rule: i for i, rule in enumerate(CLAIM_ORDER)}
    for f in sorted((f for f in found if f.claims), key=lambda f: rank.get(f.rule, len(rank))):
        got, short, by = 0.0, 0.0, []
        for claim, want in f.claims.items():
            # ("both", pools): one stretch of time taken from each of the pools at once
            each = claim[1] if claim[0] == "both" else (claim,)
            take = max(min([want] + [left.get(p, 0) for p in each]), 0)
            got += take
            if want - take > 0.5:  # under a nanosecond is rounding
                short += want - take
                for p in (p for p in each if left.get(p, 0) < want):  # the pools that fell short
                    by += [g for g in takers.get(p, []) if g is not f and g not in by] or [p[0]]
            for p in each:
                left[p] = left.get(p, 0) - take
                if take:
                    takers.setdefault(p, []).append(f)
        f.saving_ns = got
        if not short:
            continue
        named = " and ".join(f"the finding on {_TITLES.get(g.rule, g.rule)}" for g in
                             sorted((g for g in by if isinstance(g, Finding)), key=lambda g: rank[g.rule]))
        bounds = " and ".join(_BOUNDS[b] for b in dict.fromkeys(b for b in by if isinstance(b, str)) if b in _BOUNDS)
        if named and not got:  # all of it is another finding's: nothing of its own to do
            f.text += f" — no saving of its own: the {human_time(short)} it accounts for is counted in {named}"
            f.how, f.action = None, False
        elif named:
            f.how = (f.how or "") + f"; {human_time(short)} more it accounts for is counted in {named}"
        elif bounds:
            f.how = (f.how or "") + f"; at most {bounds}"
    for f in found:
        if f.how is not None and f.saving_ns is not None:
            f.text += _saves(f.saving_ns, f.how)


def _merge(found: list[Finding], order: dict) -> list[Finding]:
    """One finding per rule and place: the one that saves most stands for the
    others, and every process it was found in is listed."""
    groups: dict[tuple, list[Finding]] = {}
    for f in found:
        groups.setdefault((f.rule, f.where), []).append(f)
    out = []
    for same in groups.values():
        if len(same) == 1:
            out.append(same[0])
            continue
        same.sort(key=lambda f: (-(f.saving_ns or 0), order.get(f.sid, 0)))
        head = same[0]
        head.sids = sorted({s for f in same for s in f.sids}, key=lambda s: order.get(s, 0))
        head.text += f" (in {len(head.sids)} processes; the figures are the largest one's)"
        out.append(head)
    return out


def _rank(f: Finding) -> tuple:
    if f.saving_ns is None:
        return (2, 0)
    return (0 if f.action and f.saving_ns > 0 else 1, -f.saving_ns)


def findings(r, limit: int = 10) -> list[Finding]:
    order = {sid: i for i, sid in enumerate(r.session_ids)}
    found = [f for rule in RULES for f in rule(r)]
    attribute(found, pools(r))
    found = _merge(found, order)
    found.sort(key=_rank)  # stable: rules listed first win ties
    return found[:limit]
