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


def pytest_report_header(config):
    where = "source tree" if USING_SOURCE else "installed package"
    return f"vexol_report from the {where}: {os.path.dirname(vexol_report.__file__)}"


@pytest.fixture
def run_report(capsys):
    """Runs the CLI in-process: returns (status, stdout, stderr)."""
    from vexol_report import cli

    def run(*argv):
        status = cli.main([str(a) for a in argv])
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run
