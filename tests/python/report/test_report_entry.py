"""The ways to start the tool: python -m, the source-tree wrapper, the console script."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from report_fixtures import REPO, SOURCE_DIR, USING_SOURCE, Session, write_logs


def _run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)


def _env():
    env = dict(os.environ)
    if USING_SOURCE:
        env["PYTHONPATH"] = SOURCE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.fixture
def base(tmp_path):
    s = Session().init()
    s.kernel("gemm", 0, 100)
    return write_logs(tmp_path, [s])


def test_python_dash_m(base):
    r = _run([sys.executable, "-m", "vexol_report", base, "--table", "kernels"], env=_env())
    assert r.returncode == 0, r.stderr
    assert "Kernel summary" in r.stdout and "gemm" in r.stdout


def test_help_documents_median_and_stddev():
    r = _run([sys.executable, "-m", "vexol_report", "--help"], env=_env())
    assert r.returncode == 0
    assert "mean of the two middle values" in r.stdout
    assert "(n - 1)" in r.stdout


def test_source_tree_wrapper(base):
    wrapper = os.path.join(REPO, "tools", "vexol-report")
    r = _run([sys.executable, wrapper, "trace", base])
    assert r.returncode == 0, r.stderr
    assert os.path.exists(base[: -len(".log")] + ".trace.json")


def test_broken_pipe_is_quiet(base):
    r = subprocess.run(f'"{sys.executable}" -m vexol_report "{base}" | head -c 10', shell=True,
                       capture_output=True, text=True, env=_env(), timeout=60)
    assert "Traceback" not in r.stderr


@pytest.mark.skipif(USING_SOURCE, reason="the package is not installed")
def test_console_script(base):
    script = shutil.which("vexol-report") or os.path.join(os.path.dirname(sys.executable), "vexol-report")
    if not os.path.exists(script):
        pytest.skip("no vexol-report console script next to this interpreter")
    r = _run([script, base, "--format", "csv", "--table", "kernels"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Name,Time (%),Total Time (ns),Instances,")
