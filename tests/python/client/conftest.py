"""Fixtures for the Python tests. They run against the installed package
(`pip install .`), never against the source tree."""

import time

import pytest

from vexol import _vexol_client as vc
from client_records import Session


@pytest.fixture
def session(tmp_path):
    """An open session (no profiling engine, so no backend scope hooks run);
    the test may close it itself to read the final files."""
    base = tmp_path / "run"
    opened = time.time_ns()
    assert vc.init("pyapp", str(base), enable_profiling=False) is True
    s = Session(base=base, app="pyapp", opened_ns=opened)
    yield s
    vc.shutdown()


@pytest.fixture(autouse=True)
def no_session_left_over():
    yield
    vc.shutdown()
