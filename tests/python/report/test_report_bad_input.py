"""Bad input: a clear message, never a traceback; exit status 1 only when nothing could be read."""

from __future__ import annotations

import json
import os

import pytest

from report_fixtures import SID_A, Session, write_logs
from vexol_report import files


def good_session():
    s = Session().init()
    for i in range(4):
        s.kernel("k", i * 100, 10)
    s.memcpy(1000, 10, 100)
    s.shutdown(5000)
    return s


def _kernel_count(out):
    return sum(r["Instances"] for r in json.loads(out)["tables"]["kernels"]["rows"])


def _append(path, data: bytes):
    with open(path, "ab") as f:
        f.write(data)


BAD_LINES = [
    # (appended bytes, expected reason).  A number written as a string of
    # digits ("12") is read as that number, like the engine reads it.
    (b"hello world\n", "not a JSON record"),
    (b"[1, 2, 3]\n", "not a JSON object"),
    (b'{"session_id":"x"}\n', 'missing or non-string field "type"'),
    (b'{"type":"kernel_event","session_id":"' + SID_A.encode() + b'","name":"k","device_id":"0",'
     b'"stream_id":"7","start_ns":"twelve","end_ns":20}\n', 'field "start_ns" is not an integer'),
    (b'{"type":"kernel_event","session_id":"' + SID_A.encode() + b'","name":"k","device_id":"0",'
     b'"stream_id":"7","start_ns":30,"end_ns":20}\n', '"end_ns" is before "start_ns"'),
    (b'{"type":"memcpy_event","session_id":"' + SID_A.encode() + b'","device_id":"zero",'
     b'"stream_id":"7","start_ns":1,"end_ns":2,"bytes":4}\n', 'field "device_id" is not a number'),
]


@pytest.mark.parametrize("data,reason", BAD_LINES)
def test_line_that_is_not_a_record_is_reported_and_skipped(tmp_path, run_report, data, reason):
    base = write_logs(tmp_path, [good_session()])
    device = tmp_path / "run.device.log"
    bad_line_no = len(device.read_text().splitlines()) + 1
    _append(device, data)
    _append(device, (good_session().lines["device"][1] + "\n").encode())  # a good line after it
    status, out, err = run_report(base, "--format", "json")
    assert status == 0
    assert f"{device}:{bad_line_no}: " in err and reason in err
    assert err.rstrip().endswith("skipped 1 bad lines")
    assert "Traceback" not in err
    assert _kernel_count(out) == 5
    assert json.loads(out)["skipped_lines"] == 1


def test_empty_lines_are_passed_over(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    _append(tmp_path / "run.device.log", b"\n\n")
    _append(tmp_path / "run.device.log", (good_session().lines["device"][1] + "\n").encode())
    status, out, err = run_report(base, "--format", "json")
    assert status == 0 and "skipped" not in err
    assert _kernel_count(out) == 5


def test_truncated_last_line(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    device = tmp_path / "run.device.log"
    whole = good_session().lines["device"][1]
    _append(device, whole[: len(whole) // 2].encode())
    n = len(device.read_text().splitlines())
    status, out, err = run_report(base, "--format", "json")
    assert status == 0
    assert f"{device}:{n}: truncated last line" in err
    assert "skipped 1 bad lines" in err
    assert _kernel_count(out) == 4


def test_complete_last_line_without_line_feed_is_kept(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    device = tmp_path / "run.device.log"
    device.write_text(device.read_text().rstrip("\n"))
    status, out, err = run_report(base, "--format", "json")
    assert status == 0 and "skipped" not in err


def _corrupt_garbage(path):
    path.write_bytes(b"this is not gzip data\n")


def _corrupt_truncated(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _corrupt_crc(path):
    data = bytearray(path.read_bytes())
    data[-8] ^= 0xFF  # the CRC32 of the gzip trailer
    path.write_bytes(bytes(data))


def _corrupt_second_member(path):
    # A valid member followed by a broken one: the first member's lines are kept.
    path.write_bytes(path.read_bytes() + b"\x1f\x8b\x08\x00garbage")


@pytest.mark.parametrize("corrupt,kernels_left,reported", [
    (_corrupt_garbage, 2, True),          # nothing from the .1 file; 2 kernels in the active file
    (_corrupt_truncated, None, True),     # some lines of the .1 file may survive
    # The engine does not check the trailer's CRC: the data decoded whole, so every line is kept.
    (_corrupt_crc, 4, False),
    (_corrupt_second_member, 4, True),
])
def test_corrupt_gzip_file(tmp_path, run_report, corrupt, kernels_left, reported):
    # init + 2 kernels in the rotated file, the rest in the active file.
    base = write_logs(tmp_path, [good_session()], rotated={"device": [3]})
    gz = tmp_path / "run.device.1.log.gz"
    corrupt(gz)
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    assert (f"{gz}: corrupt gzip data" in err) == reported
    assert ("skipped 1 bad lines" in err) == reported
    assert "Traceback" not in err
    if kernels_left is not None:
        assert _kernel_count(out) == kernels_left
    else:
        assert 2 <= _kernel_count(out) <= 4


@pytest.mark.parametrize("make,message,bad", [
    (lambda d: None, "no log files found", 0),
    (lambda d: [(d / f"run.{c}.log").write_text("") for c in ("device", "scope", "system")],
     "no records could be read", 0),
    (lambda d: (d / "run.device.log").write_text("garbage\nmore garbage\n"), "no records could be read", 2),
])
def test_nothing_readable_exits_non_zero(tmp_path, run_report, make, message, bad):
    make(tmp_path)
    for command in ((), ("trace",), ("sessions",)):
        status, out, err = run_report(*command, tmp_path / "run.log")
        assert status == 1
        assert message in err and "Traceback" not in err
        assert out == ""
        if bad:
            assert err.rstrip().endswith(f"skipped {bad} bad lines")


def test_missing_channel_file_is_noted(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    os.remove(tmp_path / "run.system.log")
    status, _, err = run_report(base)
    assert status == 0
    assert "run.system.log: missing" in err


@pytest.mark.parametrize("argv,message", [
    (["--session", "nope"], "session nope is not in the files"),
    (["--timeunit", "hours"], "invalid choice"),
    (["--table", "bogus"], "unknown table bogus"),
    (["--top", "0"], "--top must be at least 1"),
])
def test_usage_errors(tmp_path, run_report, argv, message):
    base = write_logs(tmp_path, [good_session()])
    status, out, err = run_report(base, *argv)
    assert status == 2
    assert message in err and "Traceback" not in err


def test_unwritable_trace_output(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    status, _, err = run_report("trace", base, "-o", tmp_path / "no" / "such" / "dir" / "t.json")
    assert status == 1
    assert "cannot write" in err


def test_many_bad_lines_are_capped_but_all_counted(tmp_path, run_report):
    base = write_logs(tmp_path, [good_session()])
    _append(tmp_path / "run.scope.log", b"x\n" * 30)
    status, _, err = run_report(base)
    assert status == 0
    assert err.count("line skipped") == 20
    assert "10 more bad lines not shown" in err
    assert "skipped 30 bad lines" in err


@pytest.mark.parametrize("given", ["run.log", "run", ".", "run.device.log", "run.scope.1.log.gz"])
def test_base_path_forms(tmp_path, run_report, given):
    base = write_logs(tmp_path, [good_session()], rotated={"scope": [1]})
    status, out, err = run_report(os.path.join(tmp_path, given), "--format", "json")
    assert status == 0, err
    assert _kernel_count(out) == 4
    assert base.endswith("run.log")


def test_file_order_and_duplicates(tmp_path):
    for name in ("run.device.log", "run.device.1.log.gz", "run.device.2.log", "run.device.10.log.gz",
                 "run.device.2.log.gz", "run.scope.log", "other.device.1.log.gz", "run.device.log.gz"):
        (tmp_path / name).write_bytes(b"")
    found, shadowed = files.scan_channel(str(tmp_path / "run"), "device")
    # A plain rotated file is complete; an archive beside it may be cut.
    assert [os.path.basename(f.path) for f in found] == [
        "run.device.10.log.gz", "run.device.2.log", "run.device.1.log.gz", "run.device.log"]
    assert [os.path.basename(p) for p in shadowed] == ["run.device.2.log.gz"]


@pytest.mark.parametrize("base,prefix", [
    ("/a/run.log", "/a/run"), ("/a/run", "/a/run"), ("/a/run.txt", "/a/run.txt"),
    ("/a/run.LOG", "/a/run.LOG"), ("/a/.log", "/a/.log"), ("run.log", "run"),
])
def test_base_prefix(base, prefix):
    assert files.base_prefix(base) == prefix


@pytest.mark.parametrize("channel,index,field,value", [
    ("scope", 0, "pid", "abc"), ("scope", 0, "devices", "none"),
    ("scope", 0, "devices", [{"id": 0, "util_gpu": "high"}]),
    ("device", 1, "corr_id", 2 ** 70),  # a field only the trace export reads
])
def test_fields_of_the_wrong_kind_in_any_record(tmp_path, run_report, channel, index, field, value):
    s = good_session()
    rec = json.loads(s.lines[channel][index])
    rec[field] = value
    s.lines[channel].append(json.dumps(rec, separators=(",", ":")))
    base = write_logs(tmp_path, [s])
    where = f"run.{channel}.log:{len(s.lines[channel])}: not a valid record: field \"{field}"
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    assert where in err
    assert _kernel_count(out) == 4
    status, _, err = run_report("trace", base, "-o", tmp_path / "t.json")
    assert status == 0, err
    assert where in err


@pytest.mark.parametrize("command", [(), ("trace",), ("html",)])
def test_running_out_of_memory_is_not_a_bad_file(tmp_path, run_report, monkeypatch, command):
    from vexol_report import engine
    if command == ("html",):
        pytest.importorskip("plotly")
    base = write_logs(tmp_path, [good_session()])
    out = tmp_path / "out"
    status, stdout, err = run_report(*command, base, "--memory-limit", "1MB", *(("-o", out) if command else ()))
    assert status == 1
    assert err.splitlines() == ["vexol-report: out of memory: the report needs more than the engine's limit of "
                                "1MB (the log files are not at fault); raise it with --memory-limit, for example "
                                "--memory-limit 4GB"]
    assert not out.exists()
    status, stdout, err = run_report(*command, base, *(("-o", out) if command else ()))
    assert status == 0 and err == "", err


@pytest.mark.parametrize("error,said", [
    (lambda: __import__("duckdb").OutOfMemoryException("Out of Memory Error: failed to pin block"), "out of memory"),
    (lambda: __import__("duckdb").IOException('IO Error: Could not write file "/t/x.tmp": No space left on device'),
     "out of disk space: the temporary directory /t the engine spills to is full"),
    (lambda: __import__("duckdb").IOException("IO Error: Disk quota exceeded"), "out of disk space"),
    (lambda: __import__("duckdb").OutOfMemoryException(
        "Out of Memory Error: failed to offload data block of size 256.0 KiB (9.9 GiB/9.9 GiB used).\n"
        "This limit was set by the 'max_temp_directory_size' setting."), "out of disk space"),
    # An allocation failed in a checkpoint: the database is invalidated, and says why.
    (lambda: __import__("duckdb").FatalException(
        "FATAL Error: Failed: database has been invalidated because of a previous fatal error. The database must "
        "be restarted prior to being used again.\nOriginal error: \"Out of Memory Error: could not allocate block "
        "of size 256.0 KiB (244.1 MiB/244.1 MiB used)\""), "out of memory"),
    (lambda: __import__("duckdb").InvalidInputException("Invalid Input Error: Malformed JSON in file x.log"), None),
    (lambda: __import__("duckdb").IOException("IO Error: No files found that match the pattern"), None),
])
def test_resource_errors_are_told_apart_from_damaged_input(error, said):
    from vexol_report import engine
    problem = engine.resource_problem(error(), "/t")
    assert problem == said if said is None else problem.startswith(said) and "not at fault" in problem
