"""Losses the log itself records (diagnostic records) are shown above every table."""

from __future__ import annotations

import json

from report_fixtures import SID_A, SID_B, Session, _line, write_logs


def _diagnostic(s: Session, ts: int, kind: str, count: int, detail: str) -> None:
    s.lines["system"].append(_line([("type", "diagnostic"), ("pid", s.pid), ("app", s.app),
                                    ("session_id", s.sid), ("ts_ns", s.t0 + ts), ("kind", kind),
                                    ("count", count), ("detail", detail)]))


def _sessions():
    earlier = Session(session_id=SID_B, t0=1_600_000_000_000_000_000).init()
    earlier.kernel("k", 100, 10)
    _diagnostic(earlier, 500, "records_dropped", 1000, "another session's loss")
    earlier.shutdown(1000)
    s = Session(session_id=SID_A).init()
    s.kernel("k", 100, 10)
    _diagnostic(s, 200, "records_dropped", 3, "activity records dropped")
    _diagnostic(s, 300, "kernels_sampled_out", 40, "kernels left out by kernel_sample_rate_ms=5")
    _diagnostic(s, 400, "records_dropped", 4, "activity records dropped")
    s.shutdown(1000)
    return [earlier, s]


def test_text_report_lists_the_sessions_losses_above_the_tables(tmp_path, run_report):
    base = write_logs(tmp_path, _sessions())
    status, out, err = run_report(base)
    assert status == 0, err
    block = out.index("Diagnostics (the log says it is incomplete):")
    assert block < out.index("Kernel")  # before the first table
    assert "  records_dropped: 7 (activity records dropped)" in out  # summed over the kind
    assert "kernels_sampled_out: 40" in out
    assert "are sampled, not complete" in out
    assert "another session's loss" not in out


def test_json_report_carries_the_totals_and_a_clean_session_has_none(tmp_path, run_report):
    base = write_logs(tmp_path, _sessions())
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    assert json.loads(out)["diagnostics"] == [
        {"kind": "records_dropped", "count": 7, "detail": "activity records dropped"},
        {"kind": "kernels_sampled_out", "count": 40, "detail": "kernels left out by kernel_sample_rate_ms=5"},
    ]
    clean = tmp_path / "clean"
    clean.mkdir()
    s = Session().init()
    s.kernel("k", 100, 10)
    s.shutdown(1000)
    status, out, err = run_report(write_logs(clean, [s]))
    assert status == 0, err
    assert "Diagnostics" not in out


def test_a_complete_plain_rotated_file_wins_over_an_incomplete_archive(tmp_path, run_report):
    s = Session().init()
    for i in range(3):
        s.kernel(f"k{i}", 100 * i, 10)
    s.shutdown(1000)
    base = write_logs(tmp_path, [s], rotated={"device": [2]})
    # A process killed while compressing: the complete plain file, and an
    # empty archive beside it.
    gz = tmp_path / "run.device.1.log.gz"
    import gzip
    (tmp_path / "run.device.1.log").write_bytes(gzip.decompress(gz.read_bytes()))
    gz.write_bytes(b"")
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    names = {r["Name"] for r in json.loads(out)["tables"]["kernels"]["rows"]}
    assert names == {"k0", "k1", "k2"}


def test_csv_report_carries_the_totals_as_its_first_section(tmp_path, run_report):
    import csv
    import io

    base = write_logs(tmp_path, _sessions())
    for args in ((), ("--table", "kernels")):
        status, out, err = run_report(base, "--format", "csv", *args)
        assert status == 0, err
        sections = out.split("\n\n")
        # Marked like every other section, even beside a single table.
        assert sections[0].startswith("# diagnostics: Diagnostics (the log says it is incomplete):\n")
        rows = list(csv.reader(io.StringIO(sections[0].split("\n", 1)[1])))
        assert rows == [["Kind", "Count", "Detail"],
                        ["records_dropped", "7", "activity records dropped"],
                        ["kernels_sampled_out", "40", "kernels left out by kernel_sample_rate_ms=5"]]
        assert sections[1].startswith("# kernels: " if args else "# overview: ")
    clean = tmp_path / "clean"
    clean.mkdir()
    s = Session().init()
    s.kernel("k", 100, 10)
    s.shutdown(1000)
    status, out, err = run_report(write_logs(clean, [s]), "--format", "csv", "--table", "kernels")
    assert status == 0, err
    assert not out.startswith("#")  # one table alone: no section marks
    assert "diagnostics" not in out
