"""Live device telemetry: the device table and the trace's counter tracks, from hand-made records."""

from __future__ import annotations

import json

import pytest

from report_fixtures import Session, device_sample as dev, write_logs


def telemetry_session():
    s = Session().init(ts=0, live=[dev(0, util=0, used=100, temp=40, power_mw=90_000)])
    s.mark("scope_begin", "step", 100, devices=[dev(0, util=50, used=2000, temp=60, power_mw=200_000)])
    s.system_sample(200, [dev(0, util=90, used=4000, temp=70, power_mw=300_000, throttle_pwr=1),
                          dev(1, util=20, used=10, temp=35, power_mw=50_000, throttle_therm=1, name="Other")])
    s.system_sample(300, [dev(0, util=10, used=1000, temp=65, power_mw=150_000),
                          dev(1, util=40, used=30, temp=36, power_mw=60_000, throttle_therm=1, name="Other")])
    s.mark("scope_end", "step", 400, devices=[dev(0, util=0, used=500, temp=50, power_mw=100_000)])
    # The same reading carried by a later record (a scope opened before the next reading) is not a new one.
    s.mark("scope_begin", "tail", 450, devices=[dev(0, util=0, used=500, temp=50, power_mw=100_000)])
    s.kernel("k", 150, 20)
    return s.shutdown(500)


@pytest.fixture
def base(tmp_path):
    return write_logs(tmp_path, [telemetry_session()])


def test_device_table(base, run_report):
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    rows = {r["Device"]: r for r in json.loads(out)["tables"]["devices"]["rows"]}
    assert set(rows) == {"0 (Sim GPU)", "1 (Other)"}
    d0, d1 = rows["0 (Sim GPU)"], rows["1 (Other)"]
    # The init record's copy in each of the three files counts once, and so does a repeated reading.
    assert d0["Readings"] == 5
    # Weighted by the time to the next reading: 0 for 100 ns, 50 for 100, 90 for 100, 10 for 100.
    assert d0["Avg Util (%)"] == pytest.approx((0 + 50 + 90 + 10) / 4)
    assert d0["Avg Power (W)"] == pytest.approx((90 + 200 + 300 + 150) / 4)
    assert (d0["Peak Util (%)"], d0["Peak Mem Used (MiB)"], d0["Peak Temp (C)"]) == (90, 4000, 70)
    assert d0["Peak Power (W)"] == pytest.approx(300.0)
    assert d0["Throttled (ns)"] == 100  # from the throttled sample at 200 to the next one at 300
    assert d1["Readings"] == 2 and d1["Throttled (ns)"] == 100  # the last sample has no next: it adds nothing

    status, out, _ = run_report(base, "--table", "devices", "--timeunit", "us")
    assert status == 0
    assert "Devices (live telemetry)" in out and "Throttled (us)" in out


def test_no_device_table_without_telemetry(tmp_path, run_report):
    s = Session().init()
    s.kernel("k", 0, 10)
    status, out, _ = run_report(write_logs(tmp_path, [s]), "--format", "json")
    assert status == 0 and "devices" not in json.loads(out)["tables"]
    status, out, _ = run_report(write_logs(tmp_path, [s]), "--format", "json", "--table", "devices")
    assert json.loads(out)["tables"]["devices"]["rows"] == []


def test_counter_tracks_in_the_trace(base, run_report, tmp_path):
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json")
    assert status == 0, err
    trace = json.loads((tmp_path / "t.json").read_text())
    counters = [e for e in trace["traceEvents"] if e["ph"] == "C"]
    t0 = trace["baseTimeNanoseconds"]
    util = [(e["pid"], round(e["ts"] * 1000) + t0 - Session().t0, e["args"]["gpu"])
            for e in counters if e["name"] == "GPU utilisation (%)"]
    assert util == [(0, 0, 0), (0, 100, 50), (0, 200, 90), (1, 200, 20), (0, 300, 10), (1, 300, 40), (0, 400, 0)]
    memory = [e["args"]["used"] for e in counters if e["name"] == "GPU memory used (MiB)" and e["pid"] == 0]
    assert memory == [100, 2000, 4000, 1000, 500]
    power = [e["args"]["power"] for e in counters if e["name"] == "GPU power (W)" and e["pid"] == 1]
    assert power == [50.0, 60.0]
    names = {e["pid"]: e["args"]["name"] for e in trace["traceEvents"] if e.get("name") == "process_name"}
    assert names[1] == "GPU 1"  # a device seen only in telemetry still gets its track
