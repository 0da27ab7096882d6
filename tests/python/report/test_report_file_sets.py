"""The same session in two file sets is counted once and said; a file that
holds another channel's records is named with what it holds."""

from __future__ import annotations

import json
import os
import shutil

import pytest

from report_fixtures import SID_A, SID_B, Session, write_logs


def _write(directory, sessions, prefix="run"):
    os.makedirs(directory, exist_ok=True)
    return write_logs(directory, sessions, prefix=prefix)


def _session(sid=SID_A, kernels=4, pid=4242):
    s = Session(session_id=sid, pid=pid).init()
    s.scope("step", 0, 5000)
    for i in range(kernels):
        s.kernel("k", i * 100, 10, ("step",))
    return s.shutdown(6000)


def _kernels(out):
    return sum(r["Instances"] for r in json.loads(out)["tables"]["kernels"]["rows"])


def _copy_set(src_dir, dst_dir, prefix="run"):
    os.makedirs(dst_dir, exist_ok=True)
    for name in os.listdir(src_dir):
        if name.startswith(prefix + ".") and os.path.isfile(os.path.join(src_dir, name)):
            shutil.copy(os.path.join(src_dir, name), dst_dir)


@pytest.mark.parametrize("copies", [1, 7])
def test_a_copied_file_set_is_read_once_and_said(tmp_path, run_report, copies):
    write_logs(tmp_path, [_session()])
    for i in range(copies):
        _copy_set(tmp_path, tmp_path / f"backup{i}")
    status, out, err = run_report(tmp_path, "--format", "json")
    assert status == 0, err
    assert _kernels(out) == 4
    assert json.loads(out)["tables"]["scopes"]["rows"][0]["Instances"] == 1
    said = [l for l in err.splitlines() if "the same records as" in l]
    assert len(said) == copies and all(SID_A in l and "pid 4242" in l for l in said)
    assert all(str(tmp_path / f"backup{i}" / "run") in err for i in range(copies))


def test_a_partial_copy_yields_to_the_whole_set(tmp_path, run_report):
    """A backup taken part way through the run holds fewer records: the whole set is read."""
    partial = Session().init()
    for i in range(2):
        partial.kernel("k", i * 100, 10)
    _write(tmp_path / "early", [partial])
    write_logs(tmp_path, [_session()])
    status, out, err = run_report(tmp_path, "--format", "json")
    assert status == 0 and _kernels(out) == 4
    assert f"{tmp_path / 'early' / 'run'}: the same records as {tmp_path / 'run'}" in err


def test_file_sets_sharing_one_session_are_both_read_and_the_double_count_said(tmp_path, run_report):
    _write(tmp_path / "a", [_session(), _session(SID_B, pid=5)])
    _write(tmp_path / "b", [_session(), _session(SID_B, 3, pid=6)], prefix="more")
    status, out, err = run_report(tmp_path / "a" / "run", tmp_path / "b" / "more", "--format", "json")
    assert status == 0
    assert "both hold session " + SID_A in err and "counted twice" in err
    assert _kernels(out) == 4 + 4 + 4 + 3


def test_the_same_session_id_of_another_process_is_not_a_copy(tmp_path, run_report):
    _write(tmp_path / "a", [_session(pid=1)])
    _write(tmp_path / "b", [_session(pid=2)])
    status, out, err = run_report(tmp_path, "--format", "json")
    assert status == 0 and "same records" not in err and _kernels(out) == 8


def test_swapped_channel_files_are_named_with_what_they_hold(tmp_path, run_report):
    write_logs(tmp_path, [_session()])
    device, scope = tmp_path / "run.device.log", tmp_path / "run.scope.log"
    os.rename(device, tmp_path / "swap")
    os.rename(scope, device)
    os.rename(tmp_path / "swap", scope)
    status, out, err = run_report(tmp_path / "run", "--format", "json")
    assert status == 0
    assert f"{device}: holds records of the scope channel (1 scope_begin, 1 scope_end)" in err
    assert f"{scope}: holds records of the device channel (4 kernel_event)" in err
