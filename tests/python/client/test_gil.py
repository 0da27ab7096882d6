"""Session work runs without the GIL: whatever it waits for may need Python.

A helper thread is made ready to run while the main thread holds the GIL,
with the interpreter's switch interval so long that only a call that lets
the GIL go gives the helper its turn. Each call is repeated (a bounded
number of times) until the helper has run: a call that kept the GIL would
never let it. The program runs in its own process so that the switch
interval and any hang stay there."""

import subprocess
import sys

PROGRAM = r'''
import sys
import threading

from vexol import _vexol_client as vc

sys.setswitchinterval(1000)  # the main thread is never made to give up the GIL
name = "n" * (1 << 20)  # records large enough for their writing to take a while


def lets_the_gil_go(call):
    go = threading.Event()
    ran = []
    helper = threading.Thread(target=lambda: (go.wait(), ran.append(1)))
    helper.start()
    go.set()  # from here the helper waits for the GIL only
    for _ in range(500):
        call()
        if ran:
            break
    let_go = bool(ran)  # before join, which lets the GIL go itself
    helper.join()
    return let_go


def scope():
    with vc.Scope(name):
        pass


@vc.Scope(name)
def decorated():
    return 7


assert vc.init("gil", sys.argv[1], enable_profiling=False)
# (vexol.range shares the scopes' way in and out; without a GPU its work is
# too brief to hand the helper the GIL reliably.)
results = [lets_the_gil_go(f) for f in (scope, decorated, lambda: vc.system_start(name))]
vc.shutdown()
print(" ".join(str(int(r)) for r in results))
'''


def test_session_calls_let_the_gil_go(tmp_path):
    done = subprocess.run([sys.executable, "-c", PROGRAM, str(tmp_path / "run")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # Scope, decorated call, marker.
    assert done.stdout.split() == ["1", "1", "1"]
