"""Fixture sessions for the vexol-report tests, written in the logger's line format."""

from __future__ import annotations

import gzip
import importlib.util
import json
import math
import os
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SOURCE_DIR = os.path.join(REPO, "python")

if importlib.util.find_spec("vexol_report") is None:
    # The native log reader of a source build (tools/vexol-report looks there too).
    sys.path.insert(0, os.path.join(REPO, "build", "release", "python"))
    sys.path.insert(0, SOURCE_DIR)

import vexol_report  # noqa: E402

USING_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(vexol_report.__file__))) == SOURCE_DIR

SID_A = "11111111-1111-4111-8111-111111111111"
SID_B = "22222222-2222-4222-a222-222222222222"
PID = 4242


def _line(pairs: list[tuple[str, object]]) -> str:
    """One record as the logger writes it: no spaces, keys in the given order."""
    return "{" + ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in pairs) + "}"


class Session:
    """Builds the records of one session; times are absolute nanoseconds."""

    def __init__(self, session_id: str = SID_A, app: str = "train", pid: int = PID, t0: int = 1_700_000_000_000_000_000):
        self.sid, self.app, self.pid, self.t0 = session_id, app, pid, t0
        self.lines: dict[str, list[str]] = {"device": [], "scope": [], "system": []}
        self.next_corr = 1

    def _head(self, rtype: str) -> list:
        return [("type", rtype), ("pid", self.pid), ("app", self.app), ("session_id", self.sid)]

    def init(self, ts: int = 0, devices=None, live=()):
        devs = devices if devices is not None else [
            {"id": 0, "name": "Sim GPU", "uuid": "GPU-0", "compute_major": "9", "compute_minor": 0,
             "l2_cache_size": 4194304, "shared_mem_per_block": 49152, "regs_per_block": 65536,
             "multi_processor_count": 4, "warp_size": 32}]
        rec = _line(self._head("init")[:4] + [
            ("log_path", "run.log"), ("ts_ns", self.t0 + ts),
            ("host", {"cpu_pct": 1.0, "ram_used_mib": 1, "ram_total_mib": 2}), ("devices", list(live)),
            ("cuda_static_devices", devs)])
        for c in self.lines:
            self.lines[c].append(rec)
        return self

    def shutdown(self, ts: int):
        rec = _line(self._head("shutdown") + [("ts_ns", self.t0 + ts)])
        for c in self.lines:
            self.lines[c].append(rec)
        return self

    def kernel(self, name: str, start: int, dur: int, scope: tuple = (), device: int = 0, stream: int = 7,
               details: bool = True, grid=(256, 1, 1), block=(128, 1, 1), regs: int = 32, occupancy: float = 1.0,
               limiting: str = "warps", static_shared: int = 0, dyn_shared: int = 0, max_blocks: int = 16,
               stack: str = "", corr: int | None = None, api: tuple | None = None):
        """`corr`: the launch call's correlation id (several kernels of one graph
        launch share it); `api`: the launch call's (entry, exit), by default
        500 and 100 ns before the kernel starts."""
        if corr is None:
            corr = self.next_corr
            self.next_corr += 1
        api_start, api_exit = api if api is not None else (start - 500, start - 100)
        user_scope = ("|".join(scope) if scope else "global") + "|" + name
        g = f"({grid[0]},{grid[1]},{grid[2]})" if details else ""
        b = f"({block[0]},{block[1]},{block[2]})" if details else ""
        self.lines["device"].append(_line([
            ("type", "kernel_event"), ("pid", self.pid), ("app", self.app), ("session_id", self.sid),
            ("name", name), ("platform", "cuda"), ("has_details", details), ("device_id", str(device)),
            ("stream_id", str(stream)), ("stack_trace", stack), ("user_scope", user_scope),
            ("scope_depth", len(scope)), ("start_ns", self.t0 + start), ("end_ns", self.t0 + start + dur),
            ("api_start_ns", self.t0 + api_start), ("api_exit_ns", self.t0 + api_exit),
            ("grid", g), ("block", b), ("dyn_shared_bytes", dyn_shared if details else 0),
            ("num_regs", regs if details else 0), ("static_shared_bytes", static_shared if details else 0),
            ("local_bytes", 0), ("const_bytes", 0), ("occupancy", occupancy if details else 0),
            ("reg_occupancy", 1), ("smem_occupancy", 1), ("warp_occupancy", 1), ("block_occupancy", 1),
            ("limiting_resource", limiting if details else ""), ("max_active_blocks", max_blocks if details else 0),
            ("corr_id", corr), ("local_mem_total", 0), ("cache_config_requested", 0),
            ("cache_config_executed", 0), ("shared_mem_executed", 0)]))
        return corr

    def memcpy(self, start: int, dur: int, nbytes: int, kind="HtoD", src="Pageable", dst="Device",
               device: int = 0, stream: int = 7, memset: bool = False, scope: tuple = (),
               api: str = "cudaMemcpyAsync", stack: str = ""):
        corr = self.next_corr
        self.next_corr += 1
        name = "memset" if memset else "memcpy"
        pairs = [("type", "memset_event" if memset else "memcpy_event"), ("pid", self.pid), ("app", self.app),
                 ("session_id", self.sid), ("name", name), ("platform", "cuda"), ("device_id", str(device)),
                 ("stream_id", str(stream)), ("stack_trace", stack),
                 ("user_scope", ("|".join(scope) if scope else "global") + "|" + api),
                 ("scope_depth", len(scope)), ("start_ns", self.t0 + start), ("end_ns", self.t0 + start + dur),
                 ("api_start_ns", 0), ("api_exit_ns", 0), ("corr_id", corr), ("bytes", nbytes)]
        if not memset:
            pairs += [("copy_kind", kind), ("src_kind", src), ("dst_kind", dst)]
        self.lines["device"].append(_line(pairs))
        return corr

    def api_event(self, name: str, start: int, end: int, tid: int = 1, scope: tuple = (), corr: int = 0,
                  stack: str = ""):
        """One recorded host API call (device channel)."""
        self.lines["device"].append(_line(self._head("api_event") + [
            ("name", name), ("tid", tid), ("start_ns", self.t0 + start), ("end_ns", self.t0 + end),
            ("corr_id", corr), ("user_scope", "|".join(scope + (name,))), ("scope_depth", len(scope)),
            ("stack_trace", stack)]))
        return self

    def overhead(self, kind: str, start: int, end: int, tid: int = 1, detail: str = ""):
        """One interval in which the monitor held an application thread (system channel)."""
        self.lines["system"].append(_line(self._head("monitor_overhead") + [
            ("kind", kind), ("tid", tid), ("start_ns", self.t0 + start), ("end_ns", self.t0 + end),
            ("detail", detail)]))
        return self

    def session_options(self, ts: int = 0, engine: str = "PcSampling"):
        """The options the session was opened with (system channel), as the logger writes them."""
        self.lines["system"].append(_line(self._head("session_options") + [
            ("ts_ns", self.t0 + ts), ("system_sample_rate_ms", 100), ("kernel_sample_rate_ms", 0),
            ("backend", "Auto"), ("sampling_auto_start", False), ("enable_kernel_details", True),
            ("enable_stack_trace", True), ("profiling_engine", engine)]))
        return self

    def scope(self, name: str, begin: int, end: int, parents: tuple = (), tag: str = ""):
        self.mark("scope_begin", name, begin, parents, tag)
        return self.mark("scope_end", name, end, parents, tag)

    def mark(self, rtype: str, name: str, ts: int, parents: tuple = (), tag: str = "", devices=()):
        """One scope_begin or scope_end record (devices: live device samples)."""
        self.lines["scope"].append(_line(self._head(rtype) + [
            ("name", name), ("tag", tag), ("ts_ns", self.t0 + ts), ("user_scope", "|".join(parents + (name,))),
            ("scope_depth", len(parents)), ("host", {"cpu_pct": 0.0, "ram_used_mib": 0, "ram_total_mib": 0}),
            ("devices", list(devices))]))
        return self

    def system_marker(self, rtype: str, name: str, ts: int):
        """A system_start or system_stop record."""
        self.lines["system"].append(_line(self._head(rtype) + [
            ("name", name), ("ts_ns", self.t0 + ts),
            ("host", {"cpu_pct": 0.0, "ram_used_mib": 0, "ram_total_mib": 0}), ("devices", [])]))
        return self

    def system_sample(self, ts: int, devices):
        self.lines["system"].append(_line(self._head("system_sample") + [
            ("name", "sampler"), ("ts_ns", self.t0 + ts),
            ("host", {"cpu_pct": 0.0, "ram_used_mib": 0, "ram_total_mib": 0}), ("devices", list(devices))]))
        return self

    def sass(self, metric: str, value: int, file: str = "gemm.cu", line: int = 88, function: str = "gemm",
             pc: int = 0):
        self.lines["scope"].append(_line([
            ("type", "profile_sample"), ("pid", self.pid), ("app", self.app), ("session_id", self.sid),
            ("ts_ns", 0), ("device_id", 0), ("corr_id", 0), ("sample_kind", "sass_metric"),
            ("metric_name", metric), ("metric_value", value), ("pc_offset", hex(pc)),
            ("source_file", file), ("function_name", function), ("source_line", line)]))
        return self

    def stall(self, reason: str, count: int, file: str = "train.cu", line: int = 10, function: str = "gemm",
              index: int = 1):
        self.lines["scope"].append(_line([
            ("type", "profile_sample"), ("pid", self.pid), ("app", self.app), ("session_id", self.sid),
            ("ts_ns", 0), ("device_id", 0), ("corr_id", 0), ("sample_kind", "pc_sampling"),
            ("sample_count", count), ("stall_reason", index), ("reason_name", reason),
            ("source_file", file), ("function_name", function), ("source_line", line)]))
        return self


def write_logs(base_dir, sessions, rotated: dict | None = None, prefix: str = "run") -> str:
    """Writes the sessions' lines into PREFIX.CHANNEL.log files and returns the base path.

    `rotated` maps channel -> list of line counts, one per rotated file, oldest
    first: the first lines of that channel go to the highest-numbered .gz file,
    and so on; the rest stays in the active file.
    """
    base = os.path.join(str(base_dir), prefix)
    for channel in ("device", "scope", "system"):
        lines = [l for s in sessions for l in s.lines[channel]]
        counts = (rotated or {}).get(channel, [])
        pos = 0
        for i, n in enumerate(counts):
            index = len(counts) - i
            with gzip.open(f"{base}.{channel}.{index}.log.gz", "wt") as f:
                f.write("".join(l + "\n" for l in lines[pos:pos + n]))
            pos += n
        with open(f"{base}.{channel}.log", "w") as f:
            f.write("".join(l + "\n" for l in lines[pos:]))
    return base + ".log"


def device_sample(id: int = 0, util: int = 0, used: int = 0, temp: int = 40, power_mw: int = 100_000,
                  throttle_pwr: int = 0, throttle_therm: int = 0, name: str = "Sim GPU"):
    """One entry of a "devices" array, keys in the logger's order."""
    return {"id": id, "name": name, "uuid": f"GPU-{id}", "vendor": "NVIDIA", "pci_bus": id, "used_mib": used,
            "free_mib": 80_000 - used, "total_mib": 80_000, "util_gpu": util, "util_mem": util // 2,
            "temp_c": temp, "power_mw": power_mw, "clk_gfx": 1500, "clk_sm": 1500, "clk_mem": 2600,
            "throttle_pwr": throttle_pwr, "throttle_therm": throttle_therm, "pcie_rx_bw": 0, "pcie_tx_bw": 0}


def json_report(run_report, *argv) -> dict:
    """The report of `argv` in JSON, the run asserted to succeed."""
    status, out, err = run_report(*argv, "--format", "json")
    assert status == 0, err
    return json.loads(out)


def table_rows(report: dict, key: str) -> list[dict]:
    return report["tables"][key]["rows"]


# Floating values of two reports are equal to this relative tolerance.
REL = 1e-9


def differences(a, b, where="") -> list[str]:
    """Differences between two JSON reports (floats to a relative REL)."""
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=REL,
                                                                                       abs_tol=1e-9):
            return []
        return [f"{where}: {a!r} != {b!r}"]
    if isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            return [f"{where}: keys {sorted(a)} != {sorted(b)}"]
        return [d for k in a for d in differences(a[k], b[k], f"{where}.{k}")]
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return [f"{where}: {len(a)} rows != {len(b)} rows"]
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in differences(x, y, f"{where}[{i}]")]
    return [] if a == b else [f"{where}: {a!r} != {b!r}"]


def write_fleet(root) -> str:
    """Four processes of one job on two hosts, each with kernels in nested
    scopes, copies, stalls, device telemetry and rotated files."""
    for host, first in (("node1", 0), ("node2", 2)):
        for rank in (first, first + 1):
            s = Session(session_id=f"{rank:08d}-1111-4111-8111-111111111111", app="train", pid=1000 + rank)
            s.init(10 * rank, live=[device_sample(util=10 + rank)])
            for step in range(6):
                t = 1_000_000 * (step + 1) + 7_000 * rank
                s.mark("scope_begin", "step", t, devices=[device_sample(util=20 + step, power_mw=90_000 + step)])
                s.memcpy(t + 100, 4_000 + 10 * rank, 1 << 20, scope=("step",), api="cudaMemcpy",
                         stack="main|load_batch")
                for i, name in enumerate(("gemm", "relu", "adam_update")):
                    s.kernel(name, t + 10_000 + 3_000 * i, 2_000 + 500 * i + 37 * rank + step, scope=("step",),
                             grid=(8 + i, 1, 1), occupancy=0.5 + 0.1 * i, stack="main|train_step")
                # A graph launch of two kernels (one call, one corr_id), then the host waits for the stream.
                corr = 10_000 + step
                for j in range(2):
                    s.kernel("optimizer_step", t + 20_000 + 2_500 * j, 1_000 + 11 * rank, scope=("step",), corr=corr,
                             api=(t + 18_000, t + 19_000), stack="main|train_step")
                s.api_event("cudaStreamSynchronize", t + 19_000, t + 25_000 + 100 * rank, scope=("step",))
                s.mark("scope_end", "step", t + 40_000 + 1_000 * rank)
            s.overhead("flush_wait", 3_000_000, 3_200_000 + 1_000 * rank, detail="collector flush")
            s.scope("save", 9_000_000, 9_500_000)
            s.stall("smsp__pcsamp_warps_issue_stalled_long_scoreboard", 5 + rank)
            s.stall("smsp__pcsamp_warps_issue_stalled_barrier", 3, index=2)
            s.system_sample(2_500_000, [device_sample(util=55, power_mw=120_000)])
            s.shutdown(10_000_000)
            d = root / host
            d.mkdir(parents=True, exist_ok=True)
            write_logs(d, [s], rotated={"device": [7, 9], "scope": [5]}, prefix=f"rank{rank}")
    with open(root / "node1" / "rank0.device.log", "a") as f:
        f.write('{"type":"kernel_event", damaged\n')
    return str(root)
