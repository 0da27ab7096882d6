"""Comparing two runs: the totals of each run's report side by side, per
kernel name, scope path and copy kind, largest changes first.  A run with
several processes counts the sum over its processes."""

from __future__ import annotations

from .stats import INT, NUM2, TEXT, TIME, Column, Table


def totals(r) -> dict:
    """category -> {key: (time ns, count)} of one run's report."""
    out: dict[str, dict] = {"overview": {}, "kernels": {}, "scopes": {}, "copies": {}}

    def add(cat: str, key: str, time: int, n: int) -> None:
        t, c = out[cat].get(key, (0, 0))
        out[cat][key] = (t + time, c + n)

    for g in r.sc.names():
        if not g.is_memory:
            add("kernels", g.label, g.total, g.n)
    for t in r.transfers:
        kind = "Memset" if t["direction"] == "Memset" else f"{t['direction']} {t['src_kind']} -> {t['dst_kind']}"
        add("copies", kind, t["time"], t["n"])
    for s in r.scopes:
        if s["n"]:
            add("scopes", s["path"], s["total"], s["n"])
    for b in r.breakdown:
        add("overview", "GPU busy", b["busy"], 1)
        add("overview", "GPU idle (within the active span)", b["idle"], 1)
        add("overview", "GPU active span", b["span"], 1)
    for sid in r.session_ids:
        add("overview", "session wall time", r.session_span(sid), 1)
        add("overview", "kernel time", sum(g.total for g in r.kernel_names(sid)),
            sum(g.n for g in r.kernel_names(sid)))
    add("overview", "copy and memset time", sum(t["time"] for t in r.transfers), sum(t["n"] for t in r.transfers))
    return out


_TITLES = {"overview": ("Overview", "Quantity"), "kernels": ("Kernels (GPU time)", "Name"),
           "scopes": ("Scopes (wall time)", "Scope"), "copies": ("Copies and memsets (GPU time)", "Kind")}


def tables(a: dict, b: dict, top: int) -> list[Table]:
    out = []
    for cat, (title, label) in _TITLES.items():
        cols = [Column("A ({unit})", TIME), Column("B ({unit})", TIME), Column("Delta ({unit})", TIME),
                Column("Ratio (B/A)", NUM2), Column("Count A", INT), Column("Count B", INT), Column(label, TEXT)]
        rows = []
        for key in set(a.get(cat, {})) | set(b.get(cat, {})):
            ta, na = a.get(cat, {}).get(key, (0, 0))
            tb, nb = b.get(cat, {}).get(key, (0, 0))
            rows.append([ta, tb, tb - ta, tb / ta if ta else None, na, nb, key])
        if cat != "overview":
            rows.sort(key=lambda r: (-abs(r[2]), r[6]))
            rows = rows[:top]
        else:
            order = list(a.get(cat, {})) + [k for k in b.get(cat, {}) if k not in a.get(cat, {})]
            rows.sort(key=lambda r: order.index(r[6]))
        note = "largest absolute change first" if cat != "overview" else ""
        out.append(Table(f"diff_{cat}", title, cols, rows, note))
    return out
