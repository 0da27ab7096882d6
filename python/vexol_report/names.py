"""Kernel names as people read them.

The log keeps each kernel's name as CUPTI gives it: mangled
(`_ZN2at6native29vectorized_elementwise_kernelILi4ENS0_...`).  The report
shows it demangled by the C++ ABI's own demangler (`__cxa_demangle` of
libstdc++, the rules of c++filt), in full in JSON, CSV and HTML, and
shortened in aligned text tables, where a 300-character template name would
push every other column off the screen (but never so far that two kernels
of one table or finding read alike: shorts).  A name that does not demangle
(a C kernel, an `extern "C"` name, a cut name) is shown as it is.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools

SHORT = 72  # the longest name an aligned table shows


def _load_demangler():
    for lib in ("libstdc++.so.6", ctypes.util.find_library("stdc++")):
        if not lib:
            continue
        try:
            fn = ctypes.CDLL(lib).__cxa_demangle
        except (OSError, AttributeError):
            continue
        fn.restype = ctypes.c_void_p  # freed with free() below, so not c_char_p
        fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_int)]
        return fn
    return None


_demangle_fn = _load_demangler()
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]


@functools.lru_cache(maxsize=65536)
def demangle(name: str) -> str:
    """The demangled form of a mangled C++ name; any other name unchanged."""
    if not name or not name.startswith("_Z") or _demangle_fn is None:
        return name
    status = ctypes.c_int(0)
    try:
        raw = name.encode()
    except UnicodeEncodeError:
        return name
    ptr = _demangle_fn(raw, None, None, ctypes.byref(status))
    if not ptr:
        return name
    try:
        return ctypes.string_at(ptr).decode(errors="replace") if status.value == 0 else name
    finally:
        _libc.free(ptr)


def _strip_enclosed(text: str, open_ch: str, close_ch: str, keep: str) -> str:
    """`text` with every outermost open_ch...close_ch group replaced by `keep`."""
    out, depth = [], 0
    for ch in text:
        if ch == open_ch:
            if depth == 0:
                out.append(keep)
            depth += 1
        elif ch == close_ch and depth:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def _without_return_type(text: str) -> str:
    """A return type ("void ns::kernel<…>") is what comes before the last
    space outside parentheses and template arguments ("(anonymous
    namespace)" and "<float, 4>" keep theirs)."""
    depth, cut = 0, -1
    for i, ch in enumerate(text):
        depth += {"(": 1, ")": -1, "<": 1, ">": -1}.get(ch, 0)
        if ch == " " and depth == 0:
            cut = i
    return text[cut + 1:]


def _strip_deeper(text: str, keep_depth: int) -> str:
    """`text` with the template arguments nested deeper than `keep_depth`
    levels replaced by <…> (0: every argument list elided)."""
    if keep_depth == 0:
        return _strip_enclosed(text, "<", ">", "<…>")
    out, depth = [], 0
    for ch in text:
        if ch == "<":
            if depth == keep_depth:
                out.append("<…>")
            elif depth < keep_depth:
                out.append(ch)
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
            if depth < keep_depth:
                out.append(ch)
        elif depth <= keep_depth:
            out.append(ch)
    return "".join(out)


@functools.lru_cache(maxsize=65536)
def short(name: str, limit: int = SHORT, keep_depth: int = 0) -> str:
    """The demangled name for a table: no return type, no parameter list,
    template arguments as <…> (those nested deeper than `keep_depth` levels),
    and at most `limit` characters (0: no limit)."""
    full = demangle(name)
    text = full
    if text != name:  # a demangled C++ name
        if text.endswith(")"):  # the parameter list: from its matching "(" on
            depth = 0
            for i in range(len(text) - 1, -1, -1):
                depth += {")": 1, "(": -1}.get(text[i], 0)
                if depth == 0:
                    text = text[:i]
                    break
        text = _strip_deeper(text, keep_depth)
        text = _without_return_type(text)
    if limit and len(text) > limit:
        text = text[:limit - 1] + "…"
    return text


def shorts(names, limit: int = SHORT) -> dict:
    """name -> its short form, where kernels that differ only in their
    template arguments (torch's many vectorized_elementwise_kernel<…>) keep
    as many levels of them as tells them apart, past `limit` if need be:
    two kernels are never shown under one name."""
    out = {n: short(n, limit) for n in dict.fromkeys(names) if n is not None}
    keep, prev = 1, None
    while True:
        seen: dict = {}
        for n, text in out.items():
            seen.setdefault(text, []).append(n)
        clashes = [group for group in seen.values() if len(group) > 1]
        if not clashes or keep > 16:
            return out
        for group in clashes:
            texts = {n: short(n, limit, keep) for n in group}
            if len(set(texts.values())) < len(group):
                texts = {n: short(n, 0, keep) for n in group}
            if keep > 8:  # deeper than any name: the parameter list is what differs
                texts = {n: demangle(n) for n in group}
            out.update(texts)
        keep += 1
