"""Findings ranked by what a fix would save, each estimate stated; a
finding with nothing left to do says so and goes after those that save
time; the same finding in several processes is one, with the processes."""

from __future__ import annotations

import json
import re

from report_fixtures import SID_A, SID_B, Session, write_logs


def _findings(run_report, base) -> list[dict]:
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    return json.loads(out)["tables"]["findings"]["rows"]


_UNITS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def _saving(text: str) -> float | None:
    m = re.search(r"est\. saving ([0-9.]+) (ns|us|ms|s) ", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def _step_session(sid=SID_A, pid=4242, pinned_only=False, scale=1) -> Session:
    """Ten steps of copy + three short kernels; the copies pageable (or pinned)."""
    s = Session(session_id=sid, pid=pid).init()
    for i in range(10):
        t = 100_000 * i
        s.memcpy(t, 20_000 * scale, 80_000, src="Pinned" if pinned_only else "Pageable", scope=("step",))
        s.memcpy(t + 21_000, 2_000, 80_000, src="Pinned", scope=("step",))  # 40 GB/s pinned
        for j, name in enumerate(("norm", "gemm", "act")):
            s.kernel(name, t + 30_000 + 1_000 * j, 300, scope=("step",))
    return s.shutdown(1_100_000)


def test_findings_are_ranked_by_their_estimated_saving(tmp_path, run_report):
    findings = _findings(run_report, write_logs(tmp_path, [_step_session()]))
    savings = [_saving(f["Finding"]) for f in findings]
    stated = [x for x in savings if x is not None]
    assert len(stated) >= 3 and stated == sorted(stated, reverse=True)
    # Pageable: 10 x 80 kB in 200 us; at the pinned 40 GB/s they would take 20 us.
    copies = next(f["Finding"] for f in findings if "pageable" in f["Finding"])
    assert abs(_saving(copies) - 180_000) < 100
    assert "called as async are effectively synchronous" in copies
    sequence = next(f["Finding"] for f in findings if "kernel sequence" in f["Finding"])
    assert "`norm` → `gemm` → `act` runs 10 times (threshold 10)" in sequence
    overlap = next(f["Finding"] for f in findings if f["Finding"].startswith("Copies on GPU 0 overlap kernels"))
    assert "0.0 % of their time" in overlap


def test_a_finding_with_nothing_left_to_do_says_so_and_ranks_after(tmp_path, run_report):
    findings = _findings(run_report, write_logs(tmp_path, [_step_session(pinned_only=True)]))
    texts = [f["Finding"] for f in findings]
    done = next(i for i, t in enumerate(texts) if "nothing left to pin" in t)
    assert all(_saving(t) is None or i < done for i, t in enumerate(texts) if "est. saving" in t)


def test_the_same_finding_in_several_processes_is_one(tmp_path, run_report):
    a = _step_session(SID_A, 1)
    b = _step_session(SID_B, 2, scale=2)
    findings = _findings(run_report, write_logs(tmp_path, [a, b]))
    copies = [f for f in findings if "pageable" in f["Finding"]]
    assert len(copies) == 1 and "(in 2 processes" in copies[0]["Finding"]
    assert sorted(copies[0]["Process"].split(", ")) == ["train (pid 1)", "train (pid 2)"]
    # The figures are the process's that saves most: the slower copies of pid 2.
    assert abs(_saving(copies[0]["Finding"]) - 380_000) < 100


def test_no_stretch_of_idle_time_is_claimed_by_two_findings(tmp_path, run_report):
    """Two long gaps: the first the host sitting in a synchronisation and then
    launching late (sync 1.499 ms, host wait 0.501 ms), the second with its
    next kernel launched before it (other, 2.5 ms).  The idle, synchronising-call
    and long-gap findings all cover the first gap; between them they save the
    program's 4.5 ms of idle time once."""
    s = Session().init()
    s.kernel("a", 0, 1_000)
    s.api_event("cudaDeviceSynchronize", 1_000, 1_500_000)
    s.kernel("b", 2_001_000, 1_000, api=(1_600_000, 1_600_500))
    s.kernel("c", 4_502_000, 1_000, api=(1_700_000, 1_700_500))
    findings = [f["Finding"] for f in _findings(run_report, write_logs(tmp_path, [s.shutdown(5_000_000)]))]
    idle = next(f for f in findings if f.startswith("GPU 0 idle"))
    sync = next(f for f in findings if f.startswith("1 synchronising"))
    gaps = next(f for f in findings if f.startswith("2 GPU gaps"))
    assert abs(_saving(idle) - 2_000_000) < 50_000
    assert _saving(sync) is None and sync.endswith(
        "no saving of its own: the 1.5 ms it accounts for is counted in the finding on GPU idle time")
    assert abs(_saving(gaps) - 2_500_000) < 50_000
    assert "2.0 ms more it accounts for is counted in the finding on GPU idle time" in gaps
    # Ranked by what each saves on its own; the one with nothing of its own after.
    assert findings.index(gaps) < findings.index(idle) < findings.index(sync)
