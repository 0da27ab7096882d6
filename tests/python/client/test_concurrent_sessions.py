"""Threads of one program that open and close sessions at the same time.

Each of three threads runs init, a scope and shutdown 200 times, each into
its own file set. Sessions change hands one at a time: the program ends
normally, and every file holds whole sessions, each with its init first and
its shutdown last. The program runs in its own process so that a crash or a
hang fails the test instead of the run."""

import json
import subprocess
import sys

PROGRAM = r'''
import sys
import threading

from vexol import _vexol_client as vc

base = sys.argv[1]


def cycle(t):
    for _ in range(200):
        vc.init("py", f"{base}{t}", enable_profiling=False)
        with vc.Scope("cycle"):
            pass
        vc.shutdown()


threads = [threading.Thread(target=cycle, args=(t,)) for t in range(3)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
vc.shutdown()
print("done")
'''


def test_threads_opening_and_closing_sessions_leave_every_session_whole(tmp_path):
    base = str(tmp_path / "run")
    done = subprocess.run([sys.executable, "-c", PROGRAM, base],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"
    sessions = 0
    for t in range(3):
        for channel in ("device", "scope", "system"):
            path = f"{base}{t}.{channel}.log"
            open_id = None
            with open(path, encoding="utf-8") as lines:
                for number, line in enumerate(lines, 1):
                    record = json.loads(line)
                    where = f"{path}:{number}"
                    if record["type"] == "init":
                        assert open_id is None, where
                        open_id = record["session_id"]
                        sessions += channel == "scope"
                        continue
                    assert record["session_id"] == open_id, where
                    if record["type"] == "shutdown":
                        open_id = None
            assert open_id is None, path
    assert sessions == 600
