"""Scopes and ranges used the way real programs misuse them: handed between
threads, left open across a new init, copied into a forked child."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from vexol import _vexol_client as vc
from client_records import read_channel, scope_trace


def _step(name):
    with vc.Scope(name):
        pass


def diagnostics(base):
    return [(r["kind"], r["count"], r["detail"]) for r in read_channel(base, "system")
            if r["type"] == "diagnostic"]


def test_scope_exited_on_another_thread_ends_only_its_own_entry(session):
    # Two pool workers: one enters a scope, the other exits it while it has
    # a scope of its own open.
    with ThreadPoolExecutor(1) as w1, ThreadPoolExecutor(1) as w2:
        handed, outer = vc.Scope("handed"), vc.Scope("w2_outer")
        w1.submit(handed.__enter__).result()
        w2.submit(outer.__enter__).result()
        w2.submit(handed.__exit__, None, None, None).result()
        w2.submit(_step, "w2_step").result()
        w1.submit(_step, "w1_step").result()
        w2.submit(outer.__exit__, None, None, None).result()
        w1.submit(_step, "w1_again").result()
    assert scope_trace(session) == [
        ("scope_begin", "handed", "handed", 0),
        ("scope_begin", "w2_outer", "w2_outer", 0),
        ("scope_end", "handed", "handed", 0),
        ("scope_begin", "w2_step", "w2_outer|w2_step", 1),
        ("scope_end", "w2_step", "w2_outer|w2_step", 1),
        ("scope_begin", "w1_step", "w1_step", 0),
        ("scope_end", "w1_step", "w1_step", 0),
        ("scope_end", "w2_outer", "w2_outer", 0),
        ("scope_begin", "w1_again", "w1_again", 0),
        ("scope_end", "w1_again", "w1_again", 0),
    ]
    assert diagnostics(session.base) == []


def test_scope_open_across_init_ends_in_neither_session(tmp_path):
    one, two = tmp_path / "one", tmp_path / "two"
    assert vc.init("one", str(one), enable_profiling=False)
    across = vc.Scope("across")
    across.__enter__()
    assert vc.init("two", str(two), enable_profiling=False)
    across.__exit__(None, None, None)
    _step("next")
    vc.shutdown()
    # The first session was closed with the scope open; the second never saw
    # its begin, so it gets no end either, only a word about it.
    assert [t[:2] for t in _trace(one)] == [("scope_begin", "across")]
    assert _trace(two) == [("scope_begin", "next", "next", 0), ("scope_end", "next", "next", 0)]
    assert diagnostics(two) == [
        ("scope_end_not_recorded", 1, 'scope "across" began in an earlier session; its end is not recorded')]
    # The first says which of its scopes it closed open.
    assert diagnostics(one) == [
        ("scopes_open_at_shutdown", 1,
         '1 scope was still open when the session closed; its end is not recorded: "across"')]


def _trace(base):
    return [(r["type"], r["name"], r["user_scope"], r["scope_depth"])
            for r in read_channel(base, "scope") if r["type"] in ("scope_begin", "scope_end")]


FORK_PROGRAM = r'''
import os
import sys

from vexol import _vexol_client as vc

base = sys.argv[1]
assert vc.init("parent", base + "/parent", enable_profiling=False)
outer = vc.Scope("outer")
outer.__enter__()
pid = os.fork()
if pid == 0:
    opened = vc.init("child", base + "/child", enable_profiling=False)
    with vc.Scope("in_child"):
        pass
    outer.__exit__(None, None, None)  # the parent's scope, copied by the fork
    with vc.Scope("after"):
        pass
    vc.shutdown()
    os._exit(0 if opened else 3)
_, status = os.waitpid(pid, 0)
outer.__exit__(None, None, None)
vc.shutdown()
sys.exit(os.waitstatus_to_exitcode(status))
'''


def test_forked_child_scopes_do_not_carry_the_parents_open_scope(tmp_path):
    # In a process of its own, so that a child hung by the fork fails the test.
    done = subprocess.run([sys.executable, "-c", FORK_PROGRAM, str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert _trace(tmp_path / "parent") == [("scope_begin", "outer", "outer", 0),
                                           ("scope_end", "outer", "outer", 0)]
    assert _trace(tmp_path / "child") == [
        ("scope_begin", "in_child", "in_child", 0), ("scope_end", "in_child", "in_child", 0),
        ("scope_begin", "after", "after", 0), ("scope_end", "after", "after", 0)]
    assert diagnostics(tmp_path / "child") == [
        ("scope_end_not_recorded", 1, 'scope "outer" began in the parent process; its end is not recorded')]
