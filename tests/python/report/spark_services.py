"""Spark services on 127.0.0.1 for the engine tests, started from the pyspark
wheel's own scripts and stopped again: a standalone cluster (a master and
two workers, through spark-class) and a Spark Connect server
(sbin/start-connect-server.sh).  Each start is bounded in time; logs and
pid files go to the test's directory, never into the installed package."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

START_TIMEOUT_S = 120


def spark_home() -> str:
    import pyspark
    return os.path.dirname(os.path.abspath(pyspark.__file__))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _env(workdir: str) -> dict:
    env = dict(os.environ)
    env.update(SPARK_HOME=spark_home(), SPARK_LOG_DIR=workdir, SPARK_PID_DIR=workdir,
               SPARK_LOCAL_IP="127.0.0.1", SPARK_LOCAL_DIRS=workdir, SPARK_WORKER_DIR=workdir,
               SPARK_NO_DAEMONIZE="1")
    env.pop("SPARK_REMOTE", None)
    return env


def _wait(ready, what: str, logs: list[str]) -> None:
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.5)
    tail = ""
    for path in logs:
        with contextlib.suppress(OSError), open(path, errors="replace") as f:
            tail += f"\n--- {path}\n" + "".join(f.readlines()[-20:])
    raise RuntimeError(f"{what} did not start within {START_TIMEOUT_S} s{tail}")


def _stop(procs: list[subprocess.Popen]) -> None:
    for p in procs:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=30)


def _spawn(cmd: list[str], env: dict, log: str) -> subprocess.Popen:
    with open(log, "w") as out:
        return subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)


@contextlib.contextmanager
def standalone_cluster(workdir: str, workers: int = 2, cores: int = 2):
    """Yields the master's URL once every worker has registered."""
    env = _env(workdir)
    spark_class = os.path.join(spark_home(), "bin", "spark-class")
    port, ui = free_port(), free_port()
    url = f"spark://127.0.0.1:{port}"
    procs = []
    logs = [os.path.join(workdir, "master.log")] + [os.path.join(workdir, f"worker{i}.log") for i in range(workers)]
    try:
        procs.append(_spawn([spark_class, "org.apache.spark.deploy.master.Master", "--host", "127.0.0.1",
                             "--port", str(port), "--webui-port", str(ui)], env, logs[0]))
        for i in range(workers):
            procs.append(_spawn([spark_class, "org.apache.spark.deploy.worker.Worker", "--host", "127.0.0.1",
                                 "--webui-port", str(free_port()), "--cores", str(cores), "--memory", "1g", url],
                                env, logs[1 + i]))

        def registered() -> bool:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{ui}/json/", timeout=2) as r:
                    state = json.load(r)
            except (OSError, ValueError):
                return False
            return sum(w.get("state") == "ALIVE" for w in state.get("workers", [])) >= workers

        _wait(registered, "the standalone cluster", logs)
        yield url
    finally:
        _stop(procs)


@contextlib.contextmanager
def connect_server(workdir: str, master: str = "local[2]"):
    """Yields the sc:// URL of a Spark Connect server once it listens."""
    env = _env(workdir)
    port = free_port()
    script = os.path.join(spark_home(), "sbin", "start-connect-server.sh")
    log = os.path.join(workdir, "connect.log")
    proc = _spawn(["bash", script, "--master", master, "--conf", f"spark.connect.grpc.binding.port={port}",
                   "--conf", "spark.ui.enabled=false", "--conf", "spark.driver.host=127.0.0.1",
                   "--conf", "spark.connect.grpc.binding.address=127.0.0.1"], env, log)

    def listening() -> bool:
        if proc.poll() is not None:
            raise RuntimeError(f"the Spark Connect server exited ({proc.returncode}); see {log}")
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", port)) == 0

    try:
        _wait(listening, "the Spark Connect server", [log])
        yield f"sc://127.0.0.1:{port}"
    finally:
        _stop([proc])
