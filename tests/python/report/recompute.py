"""The analyses worked out again in plain Python from the raw records, the
slow obvious way, to check the report's numbers against."""

from __future__ import annotations

import collections
import glob
import json
import math
import statistics

from vexol_report.names import demangle


def read_records(base: str) -> list[dict]:
    prefix = base[:-len(".log")] if base.endswith(".log") else base
    out = []
    for channel in ("device", "scope", "system"):
        for path in sorted(glob.glob(f"{prefix}.{channel}.log")):
            with open(path, encoding="utf-8") as f:
                out += [json.loads(line) for line in f if line.strip()]
    return out


def gpu_ops(recs) -> list[dict]:
    return [r for r in recs if r["type"] in ("kernel_event", "memcpy_event", "memset_event")]


def merged(intervals) -> list[tuple[int, int]]:
    out: list[list[int]] = []
    for s, e in sorted(intervals):
        if out and s <= out[-1][1]:
            out[-1][1] = max(out[-1][1], e)
        else:
            out.append([s, e])
    return [tuple(x) for x in out]


def length(intervals) -> int:
    return sum(e - s for s, e in intervals)


def intersect(a, b) -> list[tuple[int, int]]:
    out = []
    for s1, e1 in a:
        for s2, e2 in b:
            s, e = max(s1, s2), min(e1, e2)
            if s < e:
                out.append((s, e))
    return out


def breakdown(recs, device: str = "0") -> dict:
    ops = [o for o in gpu_ops(recs) if o["device_id"] == device]
    kern = merged((o["start_ns"], o["end_ns"]) for o in ops if o["type"] == "kernel_event")
    mem = merged((o["start_ns"], o["end_ns"]) for o in ops if o["type"] != "kernel_event")
    busy = merged(kern + mem)
    span = max(o["end_ns"] for o in ops) - min(o["start_ns"] for o in ops)
    both = length(merged(intersect(kern, mem)))
    gaps = sorted((b[0] - a[1] for a, b in zip(busy, busy[1:]) if b[0] > a[1]), reverse=True)
    # The monitor's own pauses (any thread) inside the device's idle gaps.
    pauses = merged((r["start_ns"], r["end_ns"]) for r in recs if r["type"] == "monitor_overhead")
    idle_gaps = [(a[1], b[0]) for a, b in zip(busy, busy[1:]) if b[0] > a[1]]
    monitor = length(intersect(pauses, idle_gaps))
    return {"span": span, "busy": length(busy), "compute": length(kern) - both, "memory": length(mem) - both,
            "overlap": both, "idle": span - length(busy) - monitor, "monitor": monitor, "gaps": gaps}


def scope_instances(recs) -> list[dict]:
    """scope_end closes the oldest open scope_begin of the same pid, path, name and tag."""
    open_: dict[tuple, list] = collections.defaultdict(list)
    out = []
    marks = sorted((r for r in recs if r["type"] in ("scope_begin", "scope_end")),
                   key=lambda r: (r["ts_ns"], r["type"] != "scope_begin"))
    for r in marks:
        key = (r["pid"], r["user_scope"], r["name"], r["tag"])
        if r["type"] == "scope_begin":
            open_[key].append(r)
        elif open_[key]:
            b = open_[key].pop(0)
            out.append({"path": r["user_scope"], "t0": b["ts_ns"], "t1": r["ts_ns"],
                        "cpu": (b["host"]["cpu_pct"] + r["host"]["cpu_pct"]) / 2,
                        "dram": r["host"]["ram_used_mib"] - b["host"]["ram_used_mib"]})
    return out


def op_scope(o) -> str:
    depth = o["scope_depth"]
    if not o["user_scope"]:
        return "(scope not recorded)"
    if depth <= 0:
        return "(outside scopes)"
    return "|".join(o["user_scope"].split("|")[:depth])


def scope_summary(recs) -> dict:
    inst = scope_instances(recs)
    ops = gpu_ops(recs)
    busy = merged((o["start_ns"], o["end_ns"]) for o in ops)
    out = {}
    for path in {i["path"] for i in inst}:
        mine = [i for i in inst if i["path"] == path]
        walls = [i["t1"] - i["t0"] for i in mine]
        inside = [o for o in ops if op_scope(o) == path or op_scope(o).startswith(path + "|")]
        own = [o for o in ops if op_scope(o) == path]
        out[path] = {
            "n": len(mine), "total": sum(walls), "med": statistics.median(walls), "min": min(walls),
            "max": max(walls), "gpu_incl": sum(o["end_ns"] - o["start_ns"] for o in inside),
            "gpu_self": sum(o["end_ns"] - o["start_ns"] for o in own),
            "busy_pct": 100.0 * sum(length(intersect([(i["t0"], i["t1"])], busy)) for i in mine) / sum(walls)
            if sum(walls) else 0.0,
            "kernels": sum(1 for o in inside if o["type"] == "kernel_event"),
        }
    return out


def call_site(o) -> str:
    frames = (o.get("stack_trace") or "").split("|")
    return frames[-1] or "(no call stack)"


def launch_cost(recs) -> dict:
    """Per (demangled name, call site, graph): a call that started several kernels
    (one corr_id) is one launch call, its time shared among its kernels."""
    kernels = [o for o in gpu_ops(recs) if o["type"] == "kernel_event"]
    per_call = collections.Counter((k["session_id"], k["corr_id"]) for k in kernels if k["corr_id"])
    first: dict = {}
    for k in sorted(kernels, key=lambda k: (k["start_ns"], k["end_ns"], int(k["device_id"]), int(k["stream_id"]))):
        first.setdefault((k["session_id"], k["corr_id"] or id(k)), k)
    groups = collections.defaultdict(list)
    for k in kernels:
        in_call = per_call[(k["session_id"], k["corr_id"])] if k["corr_id"] else 1
        groups[(demangle(k["name"]), call_site(k), in_call > 1)].append((k, in_call))
    out = {}
    for key, ks in groups.items():
        api = [k["api_exit_ns"] - k["api_start_ns"] for k, _ in ks]
        delay = [k["start_ns"] - k["api_start_ns"] for k, _ in ks]
        graph = key[2]
        out[key] = {"calls": len({k["corr_id"] for k, _ in ks}) if graph else len(ks), "kernels": len(ks),
                    # a call's time once, with its first kernel
                    "api_total": sum(a for a, (k, _) in zip(api, ks) if k is first[(k["session_id"], k["corr_id"] or id(k))]),
                    "api_med": statistics.median(api),
                    "delay_med": statistics.median(delay), "delay_max": max(delay),
                    "short": 0 if graph else sum(1 for (k, _), a in zip(ks, api) if k["end_ns"] - k["start_ns"] < a)}
    return out


def transfers(recs) -> dict:
    out = collections.defaultdict(lambda: {"n": 0, "bytes": 0, "time": 0})
    for o in gpu_ops(recs):
        if o["type"] == "kernel_event":
            continue
        api = o["user_scope"].split("|")[-1]
        mode = "async" if "Async" in api else "sync"
        key = ("Memset", "", "", mode) if o["type"] == "memset_event" else \
            (o["copy_kind"], o["src_kind"], o["dst_kind"], mode)
        out[key]["n"] += 1
        out[key]["bytes"] += o["bytes"]
        out[key]["time"] += o["end_ns"] - o["start_ns"]
    return dict(out)


def grid_fill(recs) -> dict:
    sms = {}
    for r in recs:
        if r["type"] == "init":
            sms = {str(d["id"]): d["multi_processor_count"] for d in r["cuda_static_devices"]}
    out = {}
    for o in gpu_ops(recs):
        if o["type"] != "kernel_event" or not o["has_details"]:
            continue
        x, y, z = (int(v) for v in o["grid"].strip("()").split(","))
        blocks = x * y * z
        waves = blocks / (sms[o["device_id"]] * o["max_active_blocks"])
        out[(demangle(o["name"]), o["grid"], o["block"])] = {
            "waves": waves, "fill": min(1.0, waves), "tail": waves / math.ceil(waves),
            "achieved": 100.0 * o["occupancy"] * waves / math.ceil(waves), "theoretical": 100.0 * o["occupancy"]}
    return out
