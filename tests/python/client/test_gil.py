"""Session work runs without the GIL: whatever it waits for may need Python.

Here the scope channel is a pipe that a Python thread empties. A scope record
larger than the pipe holds can only be written while that thread runs, so a
scope that held the GIL through its write would never finish. The program
runs in its own process so that such a hang fails the test instead of
stopping the run."""

import subprocess
import sys

PROGRAM = r'''
import os
import sys
import threading

from vexol import _vexol_client as vc

base = sys.argv[1]
os.mkfifo(base + ".scope.log")
received = bytearray()


def drain():
    with open(base + ".scope.log", "rb", buffering=0) as pipe:
        while chunk := pipe.read(65536):
            received.extend(chunk)


reader = threading.Thread(target=drain)
reader.start()
assert vc.init("gil", base, enable_profiling=False)
name = "n" * (1 << 20)  # one record far larger than the pipe holds
with vc.Scope(name):
    pass


@vc.Scope(name)
def decorated():
    return 7


assert decorated() == 7
vc.system_start("marker")
vc.shutdown()
reader.join()
lines = bytes(received).splitlines()
print(len(lines), sum(name.encode() in line for line in lines), lines[-1][:40].decode())
'''


def test_scope_records_are_written_without_the_gil(tmp_path):
    done = subprocess.run([sys.executable, "-c", PROGRAM, str(tmp_path / "run")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    count, with_name, last = done.stdout.split(maxsplit=2)
    assert (int(count), int(with_name)) == (6, 4)  # init, 2 x (begin, end), shutdown
    assert '"shutdown"' in last
