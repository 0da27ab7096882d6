"""A progress line on standard error for work longer than about a second,
only when standard error is a terminal (never in pipes, files or CI logs)."""

from __future__ import annotations

import sys
import threading
import time
from typing import TextIO

DELAY_S = 1.0     # quiet work never shows a line
PERIOD_S = 0.5


class Progress:
    def __init__(self, what: str, stream: TextIO | None = None, force: bool = False):
        self.what = what
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = force or _is_tty(self.stream)
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._shown = False
        self.delay = DELAY_S

    def __enter__(self) -> "Progress":
        if self.enabled:
            self._start = time.monotonic()
            self._thread = threading.Thread(target=self._run, name="vexol-report progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        if self._thread is not None:
            self._stop.set()
            self._thread.join()
            if self._shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()

    def _run(self) -> None:
        if self._stop.wait(self.delay):
            return
        while True:
            elapsed = time.monotonic() - self._start
            self.stream.write(f"\rvexol-report: {self.what}... {elapsed:.0f} s")
            self.stream.flush()
            self._shown = True
            if self._stop.wait(PERIOD_S):
                return


def _is_tty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
