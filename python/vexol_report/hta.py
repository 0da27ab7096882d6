"""The trace in the PyTorch profiler's conventions, for tools built on them
(Holistic Trace Analysis: temporal breakdown, idle time, kernel breakdown,
trace diff, critical path).

One file per process, with "distributedInfo": {"rank": K} (the K-th process,
oldest first).  Times are microseconds since the process's first event.

  - GPU operations: cat "kernel" (named demangled, as the profiler names
    them), "gpu_memcpy" or "gpu_memset", pid the
    device, tid the stream, args "device", "stream", "correlation" and
    "External id" (the corr_id);
  - launch calls: cat "cuda_runtime", one per corr_id (a graph launch is one
    call for its kernels), named "cudaGraphLaunch" when it started several
    kernels and "cudaLaunchKernel" otherwise, on the host thread the
    api_event records name (thread 1 without them), args "correlation";
    a kernel may start before its launch call returns (the launch is
    asynchronous), but not before the call began: a call entered after
    its first operation started (the host and GPU clocks disagree by a few
    microseconds) is moved to end at that start, so that no operation runs
    before its launch (counted in "vexol");
  - the recorded synchronising and allocating calls: cat "cuda_runtime";
  - scopes: cat "user_annotation", the instances of the step scope named
    "ProfilerStep#N" (N from 0).  Host events are laid on lanes (tids) so
    that events of one lane nest strictly, which the call-graph and
    critical-path analyses need (a lane of events that partly overlap makes
    a cycle).
"""

from __future__ import annotations

import json
from typing import Callable, Sequence

from . import facts as _facts
from . import names as _names

_GPU = """
SELECT kind, name, device, stream, start_ns, end_ns, corr_id FROM ops WHERE sid = $sid ORDER BY start_ns"""

# One launch call per corr_id: its entry and exit, its operations' first start, how many it started.
_LAUNCHES = """
SELECT corr_id, min(api_start_ns) AS t0, max(api_exit_ns) AS t1, min(start_ns) AS first, count(*) AS n
FROM ops WHERE sid = $sid AND kind = 'kernel' AND corr_id > 0 AND api_start_ns IS NOT NULL
  AND api_exit_ns >= api_start_ns
GROUP BY corr_id"""

_THREADS = "SELECT corr_id, min(tid) AS tid FROM api_calls WHERE sid = $sid AND corr_id > 0 GROUP BY corr_id"
_CALLS = "SELECT tid, name, t0, t1, corr_id FROM api_calls WHERE sid = $sid AND cat <> 'launch'"
_SCOPES = "SELECT path, name, t0, t1 FROM scopes WHERE sid = $sid ORDER BY t0, t1 DESC"

HOST_TID = 1
LANE_STRIDE = 1_000_000  # host lane k of thread t is tid t + k * LANE_STRIDE


def _rows(con, sql: str, **params) -> list[dict]:
    cur = con.execute(sql, params)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def nesting_lanes(events: list[dict]) -> None:
    """Sets each host event's "tid" to a lane of its thread on which every
    pair of events either nests or does not overlap (the first lane that
    takes it, in start order, longest first)."""
    lanes: dict[int, list[list]] = {}
    for e in sorted(events, key=lambda e: (e["tid"], e["ts"], -e["dur"])):
        end = e["ts"] + e["dur"]
        stacks = lanes.setdefault(e["tid"], [])
        for k, stack in enumerate(stacks + [[]]):
            while stack and stack[-1] <= e["ts"]:
                stack.pop()
            if not stack or end <= stack[-1]:
                if k == len(stacks):
                    stacks.append(stack)
                stack.append(end)
                e["tid"] = e["tid"] + k * LANE_STRIDE
                break


def process_trace(con, sid: str, pid: int, rank: int, step: str) -> tuple[dict, int]:
    """The trace of one process, and how many launch calls were moved to end
    at their operation's start (those entered after it started)."""
    gpu = _rows(con, _GPU, sid=sid)
    launches = _rows(con, _LAUNCHES, sid=sid)
    threads = {r["corr_id"]: r["tid"] for r in _rows(con, _THREADS, sid=sid)}
    calls = _rows(con, _CALLS, sid=sid)
    scopes = _rows(con, _SCOPES, sid=sid)
    times = [g["start_ns"] for g in gpu] + [l["t0"] for l in launches] + [s["t0"] for s in scopes] + \
        [c["t0"] for c in calls]
    base = min(times) if times else 0
    host = pid if pid >= 64 else pid + (1 << 30)  # never a device's pid

    def us(t: int) -> float:
        return (t - base) / 1000

    events: list[dict] = []
    for g in gpu:
        cat = {"kernel": "kernel", "memcpy": "gpu_memcpy", "memset": "gpu_memset"}[g["kind"]]
        args = {"device": g["device"], "stream": g["stream"], "correlation": g["corr_id"],
                "External id": g["corr_id"]}
        name = _names.demangle(g["name"]) if g["kind"] == "kernel" else g["name"]
        events.append({"ph": "X", "cat": cat, "name": name, "pid": g["device"], "tid": g["stream"],
                       "ts": us(g["start_ns"]), "dur": (g["end_ns"] - g["start_ns"]) / 1000, "args": args})
    host_events: list[dict] = []
    moved = 0
    for l in launches:
        t0, t1 = l["t0"], l["t1"]
        if t0 > l["first"]:  # entered after its first operation started: the clocks disagree
            moved += 1
            t0, t1 = l["first"] - (t1 - t0), l["first"]
        host_events.append({"ph": "X", "cat": "cuda_runtime",
                            "name": "cudaGraphLaunch" if l["n"] > 1 else "cudaLaunchKernel",
                            "pid": host, "tid": threads.get(l["corr_id"], HOST_TID), "ts": us(t0),
                            "dur": (t1 - t0) / 1000, "args": {"correlation": l["corr_id"],
                                                               "External id": l["corr_id"]}})
    for c in calls:
        host_events.append({"ph": "X", "cat": "cuda_runtime", "name": c["name"], "pid": host,
                            "tid": c["tid"] or HOST_TID, "ts": us(c["t0"]), "dur": (c["t1"] - c["t0"]) / 1000,
                            "args": {"correlation": c["corr_id"]}})
    k = 0
    for s in scopes:
        is_step = step and (s["path"] == step or s["name"] == step)
        name = f"ProfilerStep#{k}" if is_step else s["name"]
        k += bool(is_step)
        host_events.append({"ph": "X", "cat": "user_annotation", "name": name, "pid": host, "tid": HOST_TID,
                            "ts": us(s["t0"]), "dur": (s["t1"] - s["t0"]) / 1000, "args": {"scope": s["path"]}})
    nesting_lanes(host_events)
    meta = [{"ph": "M", "name": "process_name", "pid": host, "args": {"name": f"host (pid {pid})"}}]
    meta += [{"ph": "M", "name": "process_name", "pid": d, "args": {"name": f"GPU {d}"}}
             for d in sorted({g["device"] for g in gpu})]
    trace = {"schemaVersion": 1, "distributedInfo": {"rank": rank}, "deviceProperties": [],
             "baseTimeNanoseconds": base, "vexol": {"session_id": sid, "launch_calls_moved": moved},
             "traceEvents": meta + events + host_events}
    return trace, moved


def write(logs, sessions: Sequence, path: str, step: str, note: Callable[[str], None]) -> list[str]:
    """Writes one file per process (PATH itself for one, PATH with .rankK
    before .json for several); returns the paths written."""
    ids = [s.session_id for s in sessions]
    _facts.build(logs, ids)
    stem = path[:-len(".json")] if path.endswith(".json") else path
    out = []
    for rank, s in enumerate(sessions):
        trace, moved = process_trace(logs.store.con, s.session_id, min(s.pids) if s.pids else 0, rank, step)
        if moved:
            note(f"{moved} launch calls were entered after their first operation started (host and GPU clocks "
                 "disagree); moved to end at that start in the --hta trace")
        target = path if len(sessions) == 1 else f"{stem}.rank{rank}.json"
        with open(target, "w", encoding="utf-8") as f:
            json.dump(trace, f)  # ", " and ": ": the form HTA finds the rank in
        out.append(target)
    return out
