"""Finding a session's channel files and reading their lines.

A session writes three channels, each as an active file plus rotated files:

    PREFIX.device.log            the active file (newest lines)
    PREFIX.device.1.log.gz       the most recent rotated file
    PREFIX.device.N.log.gz       older rotated files (higher N is older)
    PREFIX.device.N.log          a rotated file not (yet) compressed

PREFIX is the base path the session was opened with, minus a trailing ".log"
extension.  Files are read oldest first: the highest N down to 1, then the
active file.
"""

from __future__ import annotations

import dataclasses
import gzip
import os
import re
import zlib
from typing import Callable, Iterator

CHANNELS = ("device", "scope", "system")

# NAME.CHANNEL[.N].log[.gz]
_CHANNEL_FILE = re.compile(
    r"^(?P<prefix>.+)\.(?P<channel>device|scope|system)(?:\.(?P<index>[0-9]+))?\.log(?P<gz>\.gz)?$")


class InputError(Exception):
    """The input cannot be used at all (nothing found, ambiguous directory)."""


@dataclasses.dataclass(frozen=True)
class ChannelFile:
    path: str
    channel: str
    index: int  # 0 for the active file, N for rotated file N
    compressed: bool


def base_prefix(base_path: str) -> str:
    """The file-name prefix for a base path: a final ".log" extension is dropped.

    The extension is the last component's text from its last dot, where a dot
    in the first position does not count (".log" alone is a name, not an
    extension), and the comparison is exact (".LOG" stays).
    """
    head, name = os.path.split(base_path)
    dot = name.rfind(".")
    if dot > 0 and name not in (".", "..") and name[dot:] == ".log":
        return os.path.join(head, name[:dot]) if head else name[:dot]
    return base_path


def _listdir(directory: str) -> list[str]:
    try:
        return os.listdir(directory or ".")
    except OSError:
        return []


def scan_channel(prefix: str, channel: str) -> tuple[list[ChannelFile], list[str]]:
    """The existing files of one channel, oldest first, and the plain files ignored.

    When both N.log and N.log.gz exist, the plain one is read: a plain
    rotated file is always complete (it is the renamed active file), while
    the archive beside it may be one a killed compression left empty or cut.
    """
    directory, stem = os.path.split(prefix)
    rotated: dict[int, list[ChannelFile]] = {}
    active = None
    for name in _listdir(directory):
        m = _CHANNEL_FILE.match(name)
        if not m or m.group("prefix") != stem or m.group("channel") != channel:
            continue
        path = os.path.join(directory, name) if directory else name
        if not os.path.isfile(path):
            continue
        gz = m.group("gz") is not None
        if m.group("index") is None:
            if not gz:
                active = ChannelFile(path, channel, 0, False)
            continue  # PREFIX.device.log.gz is not something the logger writes
        index = int(m.group("index"))
        if index > 0:
            rotated.setdefault(index, []).append(ChannelFile(path, channel, index, gz))
    ordered: list[ChannelFile] = []
    shadowed: list[str] = []
    for index in sorted(rotated, reverse=True):
        candidates = sorted(rotated[index], key=lambda f: f.compressed)
        ordered.append(candidates[0])
        shadowed.extend(f.path for f in candidates[1:])
    if active is not None:
        ordered.append(active)
    return ordered, shadowed


def channel_files(prefix: str, channel: str) -> list[ChannelFile]:
    return scan_channel(prefix, channel)[0]


def _prefixes_in(directory: str) -> list[str]:
    found = set()
    for name in _listdir(directory):
        m = _CHANNEL_FILE.match(name)
        if m:
            found.add(os.path.join(directory, m.group("prefix")))
    return sorted(found)


def resolve_prefix(base_path: str) -> str:
    """Turns what the user typed into a file-name prefix.

    Accepts the session's base path (run.log or run), a directory holding one
    session's files, or the path of one channel file (run.device.log).
    Raises InputError when no channel file can be found.
    """
    if os.path.isdir(base_path):
        prefixes = _prefixes_in(base_path)
        if len(prefixes) == 1:
            return prefixes[0]
        if not prefixes:
            raise InputError(f"no vexol log files in directory {base_path}")
        listing = ", ".join(prefixes)
        raise InputError(
            f"directory {base_path} holds the logs of several base paths ({listing}); name one of them")
    prefix = base_prefix(base_path)
    if any(channel_files(prefix, c) for c in CHANNELS):
        return prefix
    m = _CHANNEL_FILE.match(os.path.basename(base_path))
    if m:
        candidate = os.path.join(os.path.dirname(base_path), m.group("prefix"))
        if any(channel_files(candidate, c) for c in CHANNELS):
            return candidate
    expected = ", ".join(f"{prefix}.{c}.log" for c in CHANNELS)
    raise InputError(f"no log files found for {base_path} (looked for {expected} and their rotated files)")


@dataclasses.dataclass
class Line:
    path: str
    number: int  # 1-based
    text: str
    terminated: bool  # ended with a line feed


def read_lines(f: ChannelFile, report: Callable[[str, bool], None]) -> Iterator[Line]:
    """Yields the lines of one file.

    Problems with the file itself go to `report(message, counts_as_bad_line)`:
    an unreadable file is reported and yields nothing; corrupt gzip data is
    reported (and counted as one bad line) after the lines decoded before it.
    """
    number = 0
    try:
        opener = gzip.open if f.compressed else open
        with opener(f.path, "rb") as stream:
            for raw in stream:
                number += 1
                terminated = raw.endswith(b"\n")
                if terminated:
                    raw = raw[:-1]
                    if raw.endswith(b"\r"):
                        raw = raw[:-1]
                yield Line(f.path, number, raw.decode("utf-8", errors="replace"), terminated)
    except (gzip.BadGzipFile, EOFError, zlib.error) as exc:
        what = f"after line {number}" if number else "at its start"
        report(f"{f.path}: corrupt gzip data {what}, rest of file skipped ({_reason(exc)})", True)
    except OSError as exc:
        if f.compressed and number:
            report(f"{f.path}: read error after line {number}, rest of file skipped ({_reason(exc)})", True)
        else:
            report(f"{f.path}: cannot read file ({_reason(exc)})", False)


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc)
    return text if text else type(exc).__name__


def find_sources(paths: list[str]) -> list[tuple[str, str]]:
    """The base paths to read, as (prefix, host) pairs, in the order given.

    Each argument is what resolve_prefix accepts, or a directory: every base
    path in it is read, and so is every base path in its immediate
    sub-directories, whose name is taken as the host (logs/node1/run.log is
    host node1).  Raises InputError when an argument names no log files.
    """
    out: list[tuple[str, str]] = []
    for path in paths:
        if os.path.isdir(path):
            found = [(p, "") for p in _prefixes_in(path)]
            for name in sorted(_listdir(path)):
                sub = os.path.join(path, name)
                if os.path.isdir(sub):
                    found += [(p, name) for p in _prefixes_in(sub)]
            if not found:
                raise InputError(f"no vexol log files in directory {path}")
            out += found
        else:
            out.append((resolve_prefix(path), ""))
    seen = set()
    unique = []
    for prefix, host in out:
        key = os.path.abspath(prefix)
        if key not in seen:
            seen.add(key)
            unique.append((prefix, host))
    return unique
