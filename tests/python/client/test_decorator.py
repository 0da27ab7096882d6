"""Scope used as a function decorator."""

import inspect

import pytest

from vexol import _vexol_client as vc
from client_records import check_scope_record, scope_trace


def test_decorated_function_runs_in_its_own_scope_per_call(session):
    def scale(x, *, by=2):
        """Multiply."""
        return x * by

    wrapped = vc.Scope("step", "fwd")(scale)
    assert wrapped(3) == 6
    assert wrapped(3, by=5) == 15
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("scale", "Multiply.", scale)
    assert inspect.signature(wrapped) == inspect.signature(scale)
    session.close()
    recs = session.records("scope", "scope_begin", "scope_end")
    assert len(recs) == 4
    for rec, type_ in zip(recs, ["scope_begin", "scope_end"] * 2):
        check_scope_record(rec, session, type_=type_, name="step", tag="fwd",
                           user_scope="step", depth=0)


def test_decorator_nests_with_recursion_and_with_blocks(session):
    @vc.Scope("fib")
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    with vc.Scope("outer"):
        assert fib(2) == 1
    assert scope_trace(session) == [
        ("scope_begin", "outer", "outer", 0),
        ("scope_begin", "fib", "outer|fib", 1),
        ("scope_begin", "fib", "outer|fib|fib", 2),
        ("scope_end", "fib", "outer|fib|fib", 2),
        ("scope_begin", "fib", "outer|fib|fib", 2),
        ("scope_end", "fib", "outer|fib|fib", 2),
        ("scope_end", "fib", "outer|fib", 1),
        ("scope_end", "outer", "outer", 0),
    ]


def test_decorated_call_that_raises_ends_its_scope(session):
    error = KeyError("missing")

    @vc.Scope("lookup")
    def lookup():
        raise error

    with pytest.raises(KeyError) as caught:
        lookup()
    assert caught.value is error
    assert scope_trace(session) == [("scope_begin", "lookup", "lookup", 0),
                                    ("scope_end", "lookup", "lookup", 0)]


def test_decorated_methods_bind_to_their_instance(session):
    class Model:
        def __init__(self):
            self.calls = 0

        @vc.Scope("forward")
        def forward(self, x):
            self.calls += 1
            return x + 1

        @staticmethod
        @vc.Scope("helper")
        def helper(x):
            return -x

    m = Model()
    assert m.forward(1) == 2 and Model.forward(m, 2) == 3 and m.calls == 2
    assert m.helper(4) == -4 and Model.helper(5) == -5
    assert [t[1] for t in scope_trace(session) if t[0] == "scope_begin"] == [
        "forward", "forward", "helper", "helper"]


def test_decorator_leaves_the_scope_object_usable_as_context_manager(session):
    scope = vc.Scope("both")
    f = scope(lambda: "inside")
    with scope:
        assert f() == "inside"
    assert scope_trace(session) == [
        ("scope_begin", "both", "both", 0),
        ("scope_begin", "both", "both|both", 1),
        ("scope_end", "both", "both|both", 1),
        ("scope_end", "both", "both", 0),
    ]


def test_decorator_refuses_bodies_that_run_after_the_call(session):
    async def coro():
        pass

    async def agen():
        yield 1

    def gen():
        yield 1

    for fn in (coro, agen, gen):
        with pytest.raises(TypeError, match="plain functions"):
            vc.Scope("deferred")(fn)
    with pytest.raises(TypeError):
        vc.Scope("x")(42)
    assert scope_trace(session) == []


@vc.Scope("pickled")
def module_level(x):
    return x + 1


def test_decorated_function_pickles_by_reference(session):
    import copy
    import pickle

    assert pickle.loads(pickle.dumps(module_level)) is module_level
    assert copy.deepcopy(module_level) is module_level
    assert "module_level" in repr(module_level)
    assert module_level(1) == 2
    assert [t[1] for t in scope_trace(session)] == ["pickled", "pickled"]


def test_decorating_other_callables(session):
    import functools

    add = vc.Scope("partial")(functools.partial(lambda a, b: a + b, 1))
    assert add(2) == 3
    assert "partial" in repr(add)

    class Counter:
        def __call__(self):
            return "called"

    assert vc.Scope("obj")(Counter())() == "called"
    assert [t[1] for t in scope_trace(session) if t[0] == "scope_begin"] == ["partial", "obj"]
