"""Logs made to hurt the reader: one enormous line (plain, or a small gzip
file that expands to it), nesting far past any record's, thousands of file
sets in one directory.  Each costs its own line at most, never the run, the
rest of the file or unbounded memory."""

from __future__ import annotations

import gzip
import json
import os
import tracemalloc
import zlib

import pytest

from report_fixtures import Session, write_logs
from vexol_report import files, records


def session():
    s = Session().init()
    for i in range(3):
        s.kernel("k", i * 100, 10)
    return s.shutdown(5000)


def _kernels(out):
    return sum(r["Instances"] for r in json.loads(out)["tables"]["kernels"]["rows"])


def _write_gz_with_long_line(path, head: str, length: int, tail: str, level: int = 1):
    """A gzip file: head, one line of `length` bytes (a string field), tail.
    Written in pieces, so the test holds no such line either."""
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    opening = b'{"type":"kernel_event","name":"'
    closing = b'"}'
    with open(path, "wb") as f:
        f.write(c.compress(head.encode()))
        f.write(c.compress(opening))
        piece = b"x" * (1 << 20)
        left = length - len(opening) - len(closing)
        while left > 0:
            f.write(c.compress(piece[:left]))
            left -= len(piece)
        f.write(c.compress(closing + b"\n" + tail.encode()))
        f.write(c.flush())


LONG_LINE = '{"type":"scope_begin","session_id":"s","name":"n","tag":"' + "t" * files.MAX_LINE_BYTES + '"}'
HOSTILE_LINES = [
    # (line, reason): each placed between good kernel lines of the active file
    ("[" * 200_000 + "]" * 200_000, "nested deeper than 64 arrays and objects"),
    (LONG_LINE, f"line of {len(LONG_LINE)} bytes, longer than the {files.MAX_LINE_BYTES} a record may have"),
]


@pytest.mark.parametrize("line,reason", HOSTILE_LINES, ids=["deep", "long"])
def test_hostile_line_is_skipped_with_its_place_and_reason(tmp_path, run_report, line, reason):
    s = session()
    s.lines["device"].insert(2, line)
    base = write_logs(tmp_path, [s])
    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    assert f"{tmp_path / 'run.device.log'}:3: {reason}; line skipped" in err
    assert "Traceback" not in err and "internal error" not in err
    assert _kernels(out) == 3  # every other record of the file is read
    assert json.loads(out)["skipped_lines"] == 1


def test_deep_value_in_a_file_the_engine_reads_is_not_a_crash(tmp_path, run_report):
    # DuckDB reads this line itself (the field is valid JSON); the report
    # must still not hand it to the recursive json module.
    s = session()
    s.lines["scope"][0] = s.lines["scope"][0][:-1] + ',"cuda_static_devices":' + "[" * 100_000 + "]" * 100_000 + "}"
    status, out, err = run_report(write_logs(tmp_path, [s]), "--format", "json")
    assert status == 0, err
    assert _kernels(out) == 3


def test_gzip_bomb_line_is_skipped_in_bounded_memory(tmp_path, run_report):
    # 200 MiB of one line from a gzip file of a few hundred KiB.
    s = session()
    base = write_logs(tmp_path, [s], rotated={"device": [2]})
    gz = tmp_path / "run.device.1.log.gz"
    with gzip.open(gz, "rt") as f:
        head = f.read()
    length = 200 << 20
    _write_gz_with_long_line(gz, head, length, s.lines["device"][1] + "\n")
    assert os.path.getsize(gz) < 1 << 20

    tracemalloc.start()
    try:
        lines = list(files.read_lines(files.ChannelFile(str(gz), "device", 1, True), lambda *a: None))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [(l.number, l.length) for l in lines] == [(1, 0), (2, 0), (3, length), (4, 0)]
    # Never the line: what may still turn out to be a record, and a chunk or two.
    assert peak < files.MAX_LINE_BYTES + 4 * files.CHUNK_BYTES

    status, out, err = run_report(base, "--format", "json")
    assert status == 0, err
    assert f"{gz}:3: line of {length} bytes" in err
    assert _kernels(out) == 4  # one good kernel line follows the long one in the gzip file


def test_long_line_split_across_chunks_and_line_ends(tmp_path):
    # Lines at the limit and one past it, with CRLF and unterminated endings,
    # read through chunks much smaller than the lines.
    path = tmp_path / "x.log"
    path.write_bytes(b"a" * 10 + b"\r\n" + b"b" * 11 + b"\n" + b"c" * 9 + b"\n\n" + b"d" * 12)
    got = [(l.number, l.text, l.terminated, l.length)
           for l in _read_small(files.ChannelFile(str(path), "device", 0, False), max_line=11)]
    assert got == [(1, "a" * 10, True, 0), (2, "b" * 11, True, 0), (3, "c" * 9, True, 0), (4, "", True, 0),
                   (5, "", False, 12)]


def _read_small(f, max_line):
    saved = files.CHUNK_BYTES
    files.CHUNK_BYTES = 4
    try:
        return list(files.read_lines(f, lambda *a: None, max_line=max_line))
    finally:
        files.CHUNK_BYTES = saved


def test_too_deep():
    assert not records.too_deep("[" * 64 + "]" * 64)
    assert records.too_deep("[" * 65 + "]" * 65)
    assert not records.too_deep('{"a":"' + "[{" * 100 + '"}')  # brackets inside a string do not nest
    assert not records.too_deep('["\\"[[[[' + "[" * 100 + '"]')


def test_thousands_of_file_sets_in_one_directory_are_listed_once(tmp_path, run_report, monkeypatch):
    count = 400
    for i in range(count):
        s = Session(session_id=f"00000000-0000-4000-8000-{i:012d}", pid=1000 + i)  # ranks of one job
        s.init().kernel("k", 10, 5)
        s.shutdown(100)
        write_logs(tmp_path, [s], prefix=f"rank{i}")
    listed = []
    real_scandir, real_listdir = os.scandir, os.listdir
    monkeypatch.setattr(os, "scandir", lambda p=".": listed.append(p) or real_scandir(p))
    monkeypatch.setattr(os, "listdir", lambda p=".": listed.append(p) or real_listdir(p))
    status, out, err = run_report(tmp_path, "--format", "json")
    assert status == 0, err
    assert listed.count(str(tmp_path)) == 1
    assert _kernels(out) == count  # every process of the job, read from its own file set
