"""vexol.range: GPU-timed ranges as a with block and a decorator."""

import threading

import pytest

import vexol
from vexol import _vexol_client as vc
from client_records import read_channel


def range_records(base):
    # A range reaches the log as a scope_begin/scope_end pair with no path;
    # the pair's times are the range's start and start + GPU time.
    return [(r["type"], r["name"], r["user_scope"], r["scope_depth"])
            for r in read_channel(base, "scope")
            if r["type"] in ("scope_begin", "scope_end") and r["user_scope"] == ""]


def test_range_as_with_block_and_decorator(session):
    @vexol.range("decorated")
    def double(x):
        """Twice x."""
        return 2 * x

    timed = vexol.range("block")
    with timed as bound:
        assert bound is timed
        with vexol.Scope("inside"):  # a range does not nest scopes under it
            pass
    assert double(4) == 8 and double.__doc__ == "Twice x." and "double" in repr(double)
    with pytest.raises(KeyError):
        with vexol.range("raising"):
            raise KeyError("k")
    session.close()
    assert sorted(range_records(session.base)) == sorted(
        [(t, n, "", 0) for n in ("block", "decorated", "raising") for t in ("scope_begin", "scope_end")])
    inside = [r for r in read_channel(session.base, "scope") if r.get("name") == "inside"]
    assert [r["user_scope"] for r in inside] == ["inside", "inside"]


def test_range_ended_on_another_thread(session):
    handed = vexol.range("handed")
    handed.__enter__()
    worker = threading.Thread(target=handed.__exit__, args=(None, None, None))
    worker.start()
    worker.join()
    handed.__exit__(None, None, None)  # already ended: nothing more
    session.close()
    assert range_records(session.base) == [("scope_begin", "handed", "", 0), ("scope_end", "handed", "", 0)]


def test_range_across_init_and_without_session(tmp_path):
    with vexol.range("no_session"):
        pass
    assert vc.init("one", str(tmp_path / "one"), enable_profiling=False)
    across = vexol.range("across")
    across.__enter__()
    assert vc.init("two", str(tmp_path / "two"), enable_profiling=False)
    across.__exit__(None, None, None)
    vc.shutdown()
    assert range_records(tmp_path / "one") == [] and range_records(tmp_path / "two") == []
    diags = [(r["kind"], r["detail"]) for r in read_channel(tmp_path / "two", "system")
             if r["type"] == "diagnostic"]
    assert diags == [("range_end_not_recorded",
                      'range "across" began in an earlier session; its end is not recorded')]


def test_range_refuses_deferred_bodies_and_bad_names():
    async def coro():
        pass

    with pytest.raises(TypeError, match="range can only decorate plain functions"):
        vexol.range("x")(coro)
    with pytest.raises(TypeError):
        vexol.range(3)
