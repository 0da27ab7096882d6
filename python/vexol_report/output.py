"""Writing an output file so that it appears complete or not at all."""

from __future__ import annotations

import gzip
import os
from typing import Callable, TextIO, TypeVar

T = TypeVar("T")


def write_atomically(path: str, fill: Callable[[TextIO], T], compress: bool = False) -> T:
    """Calls fill(stream) on a file beside `path`, then renames it to `path`;
    gzip-compressed (level 1: writing is bound by compression at higher
    levels, for a few percent of size) when asked."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        if compress:
            with gzip.open(tmp, "wt", encoding="utf-8", compresslevel=1) as out:
                result = fill(out)
        else:
            with open(tmp, "w", encoding="utf-8") as out:
                result = fill(out)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    return result
