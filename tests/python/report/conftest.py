"""Test setup for vexol-report.

The tests use the installed vexol_report package when there is one (the
project's test script installs the Python package first) and otherwise the
source tree's python/ folder, so they also run from a bare checkout with
`python3.12 -m pytest tests/python/report`.  Fixture sessions are written by
the tests themselves (report_fixtures.py).
"""

from __future__ import annotations

import os

import pytest

from report_fixtures import SOURCE_DIR, USING_SOURCE  # noqa: E402  (sets up the import path)
import vexol_report  # noqa: E402


@pytest.fixture
def run_report(capsys):
    """Runs the CLI in-process: returns (status, stdout, stderr)."""
    from vexol_report import cli

    def run(*argv):
        status = cli.main([str(a) for a in argv])
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run


# The suite also runs as a many-core machine would run it: with
# VEXOL_TEST_ENGINE_THREADS=N the engine sees N processors whatever this
# machine has (and sets its memory cap for N threads by its own rule), and
# with VEXOL_TEST_NO_NATIVE_READER=1 every file goes through DuckDB's own
# JSON reader, as in a build without the native one.
@pytest.fixture(autouse=True)
def _engine_as_configured(monkeypatch):
    from vexol_report import engine, resources
    threads = os.environ.get("VEXOL_TEST_ENGINE_THREADS")
    if threads:
        monkeypatch.setattr(resources, "affinity_cores", lambda: int(threads))
    if os.environ.get("VEXOL_TEST_NO_NATIVE_READER") == "1":
        monkeypatch.setattr(engine, "_fastread", None)


def pytest_report_header(config):
    where = "source tree" if USING_SOURCE else "installed package"
    lines = [f"vexol_report from the {where}: {os.path.dirname(vexol_report.__file__)}"]
    if os.environ.get("VEXOL_TEST_ENGINE_THREADS"):
        lines.append(f"engine threads forced to {os.environ['VEXOL_TEST_ENGINE_THREADS']}")
    if os.environ.get("VEXOL_TEST_NO_NATIVE_READER") == "1":
        lines.append("native reader switched off")
    return lines
