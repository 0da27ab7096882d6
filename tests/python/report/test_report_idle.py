"""GPU idle time by cause: host wait, the program's own synchronisation,
the monitor's pauses (kept out of the program's idle time) and other."""

from __future__ import annotations

import pytest

from report_fixtures import json_report as _json, Session, write_logs


def _session(with_host_records: bool) -> Session:
    """Four kernels and three gaps of 4000, 4000 and 1000 ns:
    1. [1000, 5000): the host sits in cudaStreamSynchronize for 1000 ns, then
       launches at 3000 (after the GPU went idle): sync 1000, host wait 3000;
    2. [6000, 10000): the monitor holds the thread for 2000 ns, the launch
       comes at 9000: monitor 2000, host wait 2000;
    3. [11000, 12000): the next kernel was launched at 10500, before the gap: other."""
    s = Session().init()
    s.scope("step", 0, 11_000)
    s.kernel("a", 0, 1_000, scope=("step",))
    s.kernel("b", 5_000, 1_000, scope=("step",), api=(3_000, 3_500))
    s.kernel("c", 10_000, 1_000, scope=("step",), api=(9_000, 9_500))
    s.kernel("d", 12_000, 1_000, scope=("eval",), api=(10_500, 10_600))
    if with_host_records:
        s.api_event("cudaStreamSynchronize", 1_000, 2_000, scope=("step",))
        s.api_event("cudaLaunchKernel", 3_000, 3_500, scope=("step",))  # launches are no wait
        s.overhead("engine_collect", 6_500, 8_500, detail="pc-sampling stop and collect")
    return s.shutdown(20_000)


@pytest.mark.parametrize("with_host_records, want", [
    (True, {"Idle (ns)": 7_000, "Host Wait (ns)": 5_000, "Sync (ns)": 1_000, "Other (ns)": 1_000,
            "Monitor (ns)": 2_000}),
    # A log without api_event and monitor_overhead records: every late launch is host wait.
    (False, {"Idle (ns)": 9_000, "Host Wait (ns)": 8_000, "Sync (ns)": 0, "Other (ns)": 1_000, "Monitor (ns)": 0}),
])
def test_idle_time_by_cause_per_device_and_scope(tmp_path, run_report, with_host_records, want):
    report = _json(run_report, write_logs(tmp_path, [_session(with_host_records)]))
    (dev,) = report["tables"]["idle"]["rows"]
    assert {k: dev[k] for k in want} == want
    assert dev["Largest Cause"] == "host wait"
    scopes = {r["Scope"]: r for r in report["tables"]["idle_scopes"]["rows"]}
    assert scopes["eval"]["Other (ns)"] == 1_000 and scopes["eval"]["Host Wait (ns)"] == 0
    assert scopes["step"]["Host Wait (ns)"] == want["Host Wait (ns)"]
    (gpu,) = report["tables"]["gpu"]["rows"]
    # The monitor's pause is not the program's idle time.
    assert gpu["Idle (%)"] == pytest.approx(100 * want["Idle (ns)"] / 13_000)
    assert gpu["Monitor (%)"] == pytest.approx(100 * want["Monitor (ns)"] / 13_000)
    idle = next(f["Finding"] for f in report["tables"]["findings"]["rows"] if f["Finding"].startswith("GPU 0 idle"))
    assert "host wait" in idle


def test_synchronising_calls_are_a_table_and_a_finding(tmp_path, run_report):
    report = _json(run_report, write_logs(tmp_path, [_session(True)]))
    calls = {r["Name"]: r for r in report["tables"]["host_calls"]["rows"]}
    assert (calls["cudaStreamSynchronize"]["Calls"], calls["cudaStreamSynchronize"]["Kind"]) == (1, "sync")
    assert calls["cudaLaunchKernel"]["Kind"] == "launch"
    finding = next(f["Finding"] for f in report["tables"]["findings"]["rows"]
                   if f["Finding"].startswith("1 synchronising"))
    # The GPU idle time the call accounts for is the idle finding's (which names its causes).
    assert finding == ("1 synchronising or allocating call (cudaStreamSynchronize 1x) holds the host for 1.0 us, "
                       "5.0 % of the session (threshold 1 %) — no saving of its own: the 1.0 us it accounts for is "
                       "counted in the finding on GPU idle time")
    # A log without the records has no such table.
    (tmp_path / "old").mkdir()
    assert "host_calls" not in _json(run_report, write_logs(tmp_path / "old", [_session(False)]))["tables"]


def test_the_monitors_pause_is_not_the_programs_idle_time_anywhere(tmp_path, run_report):
    """A 2 ms gap the monitor fills (its PC-sampling pause) and a 0.8 ms gap
    the host leaves, in three steps: the pause is neither the longest gap of
    the idle finding, nor a long gap, nor why a step or a window is host-bound."""
    s = Session().init()
    s.kernel("a", 0, 1_000, scope=("step",))
    s.overhead("engine_collect", 1_000, 2_001_000, detail="pc-sampling stop and collect")
    s.kernel("b", 2_001_000, 1_000, scope=("step",), api=(1_000, 1_500))
    s.kernel("c", 2_802_000, 1_000, scope=("step",), api=(2_700_000, 2_700_500))
    s.kernel("d", 2_803_000, 1_000, scope=("step",), api=(2_700_600, 2_701_000))
    for t0, t1 in ((0, 2_002_000), (2_002_000, 2_803_000), (2_803_000, 2_804_000)):
        s.scope("step", t0, t1)
    report = _json(run_report, write_logs(tmp_path, [s.shutdown(3_000_000)]))
    findings = [f["Finding"] for f in report["tables"]["findings"]["rows"]]
    idle = next(f for f in findings if f.startswith("GPU 0 idle"))
    assert "(800.0 us of 2.8 ms)" in idle and "longest gap 800.0 us" in idle
    assert not any("of 1.0 ms or more" in f for f in findings)
    low = next((f for f in findings if "windows of" in f), "in 0 of 100 windows")
    assert int(low.split(" in ")[1].split(" of ")[0]) < 35  # the 0.8 ms gap's windows, not the pause's
    steps = report["tables"]["step_breakdown"]["rows"]
    assert steps[0]["Monitor (ns)"] == 2_000_000 and steps[0]["What Bounds It"].startswith("GPU-bound")
    (gap, *_) = report["tables"]["gaps"]["rows"]
    assert (gap["Gap (ns)"], gap["Monitor (ns)"]) == (2_000_000, 2_000_000)
