"""Findings: what to optimise first, in plain words, each with its number and
where it is.  They are read off the results of the analyses (analyses.py);
nothing here touches the logs.

Ranking: first what the GPU spends time on that it need not (copies, an
under-filled grid, a straggling process, throttling), by the GPU time at
stake; then the time the GPU waits for the host (idle gaps, launches shorter
than their own launch call), by the time waited; then pointers (the largest
kernel, the top stall reason, where a session without GPU work spends its
time)."""

from __future__ import annotations

import dataclasses

from . import names as _kernel_names

_DIRECTION = {"HtoD": "Host-to-device", "DtoH": "Device-to-host", "DtoD": "Device-to-device",
              "HtoH": "Host-to-host", "PtoP": "Peer-to-peer", "Memset": "Memset"}

IDLE_SHARE = 20.0       # % of the active span idle before it is a finding
FILL_LIMIT = 0.25       # SM fill below which a kernel under-fills the GPU
SHORT_SHARE = 10.0      # % of launches shorter than their launch call
COPY_RATIO = 0.25       # copy time / kernel time before copies are a finding


GPU_WORK, WAITING, POINTER = 0, 1, 2  # the tiers of the ranking


@dataclasses.dataclass
class Finding:
    impact_ns: float  # the time at stake, for ranking within a tier
    text: str
    where: str
    sid: str
    tier: int = GPU_WORK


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
    shown = ", ".join(f"`{_kernel_names.short(n)}`" for n in names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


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
        pageable = [t for t in r.transfers if t["sid"] == sid and t["direction"] == direction
                    and "Pageable" in (t["src_kind"], t["dst_kind"])]
        if pageable:
            n = sum(t["n"] for t in pageable)
            nbytes = sum(t["bytes"] for t in pageable)
            ptime = sum(t["time"] for t in pageable)
            gbps = nbytes / ptime if ptime else 0.0
            text += f"; {n} {'comes' if n == 1 else 'come'} from pageable memory at {gbps:.1f} GB/s — pin them"
        sync = sum(t["n"] for t in r.transfers if t["sid"] == sid and t["direction"] == direction
                   and t["mode"] == "sync")
        if sync:
            text += f"; {sync} {'is' if sync == 1 else 'are'} synchronous (the host waits for " \
                    f"{'it' if sync == 1 else 'them'})"
        site = next((s for s in r.sites if s["sid"] == sid and s["direction"] == direction), None)
        where = f"{site['scope_path']} ({site['call_site']})" if site else ""
        out.append(Finding(time, text, where, sid))
    return out


def idle(r) -> list[Finding]:
    out = []
    for b in r.breakdown:
        share = 100.0 * b["idle"] / b["span"] if b["span"] else 0.0
        if share < IDLE_SHARE:
            continue
        text = f"GPU {b['device']} idle {share:.1f} % of its active span ({human_time(b['idle'])} of " \
               f"{human_time(b['span'])})"
        gap = next((g for g in r.gaps if g["sid"] == b["sid"] and g["device"] == b["device"]), None)
        where = ""
        if gap:
            inside = f" inside `{gap['path'].rsplit('|', 1)[-1]}`" if gap["path"] else " with no scope open"
            text += f"; longest gap {human_time(gap['len'])}{inside}"
            where = gap["path"] or ""
        out.append(Finding(b["idle"], text, where, b["sid"], WAITING))
    return out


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
        impact = sum(g["time"] * (1 - g["fill"]) for g in low)
        out.append(Finding(impact, text, ", ".join(names), sid))
    return out


def launches(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        rows = [l for l in r.launch if l["sid"] == sid and l["timed"]]
        timed = sum(l["timed"] for l in rows)
        short = sum(l["short"] for l in rows)
        if not timed or 100.0 * short / timed < SHORT_SHARE:
            continue
        api = sum(l["api_total"] for l in rows)
        worst = sorted(rows, key=lambda l: (-l["short"], l["name"]))
        names = [l["name"] for l in worst if l["short"]]
        names = list(dict.fromkeys(names))
        text = (f"{short} of {timed} kernel launches ({100.0 * short / timed:.1f} %) run shorter than their own "
                f"launch call (avg {human_time(api / timed)}) — fuse them or use CUDA graphs: {_names(names)}")
        out.append(Finding(api * short / timed, text, worst[0]["call_site"] if worst else "", sid, WAITING))
    return out


def top_kernel(r) -> list[Finding]:
    out = []
    for sid in r.session_ids:
        groups = r.kernel_names(sid)
        total = sum(g.total for g in groups)
        if not groups or not total:
            continue
        g = max(groups, key=lambda g: (g.total, g.label))
        text = f"`{_kernel_names.short(g.label)}` is the largest kernel: {100.0 * g.total / total:.1f} % of kernel time " \
               f"({human_time(g.total)} in {g.n} launches)"
        out.append(Finding(g.total, text, g.label, sid, POINTER))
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
        out.append(Finding(s["total"], text, s["path"], sid, POINTER))
    return out


def stragglers(r) -> list[Finding]:
    out = []
    for s in r.steps:
        if not s["straggler"]:
            continue
        text = f"{r.labels[s['sid']]} is the straggler: its `{r.step_scope}` averages {human_time(s['avg'])}, " \
               f"{s['vs'] - 100:.1f} % above the median process"
        out.append(Finding(s["total"] * (1 - 100.0 / s["vs"]), text, r.step_scope, s["sid"]))
    return out


def throttling(r) -> list[Finding]:
    out = []
    for d in r.telemetry:
        if d["throttled_ns"] > 0:
            span = r.session_span(d["sid"])
            share = f" ({100.0 * d['throttled_ns'] / span:.1f} % of the session)" if span else ""
            out.append(Finding(d["throttled_ns"], f"GPU {d['id']} was throttled (power or thermal) for "
                               f"{human_time(d['throttled_ns'])}{share}", f"device {d['id']}", d["sid"]))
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
        out.append(Finding(0, text, best["function"], sid, POINTER))
    return out


RULES = (copies, idle, grid_fill, launches, stragglers, throttling, host_only, top_kernel, stalls)


def findings(r, limit: int = 8) -> list[Finding]:
    found = [f for rule in RULES for f in rule(r)]
    found.sort(key=lambda f: (f.tier, -f.impact_ns))  # stable: rules listed first win ties
    return found[:limit]
