"""vexol: in-process GPU monitoring for CUDA applications.

Open a session with :func:`init`, mark regions with :class:`Scope` (as a
``with`` block or a decorator), time GPU work with :class:`range` and close
it with :func:`shutdown`::

    import vexol

    vexol.init("train", log_path="runs/train")
    with vexol.Scope("epoch"):
        with vexol.range("forward"):   # GPU time between its start and end
            ...
    vexol.shutdown()

``help(vexol.init)`` describes every option.

The records land in JSON-lines files next to the log path, one file per
channel (device, scope, system).
"""

from importlib.metadata import PackageNotFoundError, version as _version

from vexol._vexol_client import (
    BackendKind,
    InitOptions,
    ProfilingEngine,
    Scope,
    init,
    range,
    shutdown,
    system_start,
    system_stop,
)

try:
    __version__ = _version("vexol")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

# range is left out of __all__: "from vexol import *" must not hide the
# built-in range.
__all__ = [
    "BackendKind",
    "InitOptions",
    "ProfilingEngine",
    "Scope",
    "init",
    "shutdown",
    "system_start",
    "system_stop",
]
