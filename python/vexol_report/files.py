"""Finding a session's channel files and reading their lines.

A session writes three channels, each as an active file plus rotated files:

    PREFIX.device.log            the active file (newest lines)
    PREFIX.device.1.log.gz       the most recent rotated file
    PREFIX.device.N.log.gz       older rotated files (higher N is older)
    PREFIX.device.N.log          a rotated file not (yet) compressed

PREFIX is the base path the session was opened with, minus a trailing ".log"
extension.  Files are read oldest first: the highest N down to 1, then the
active file.

Hostile input.  Lines are read in chunks of at most CHUNK_BYTES (decompressed),
never whole: a line longer than MAX_LINE_BYTES (16 MiB; the logger's records
are a few KiB) is skipped without being held, so a small gzip file that
expands to one enormous line costs no more memory than a normal one.  Each
directory is listed once, however many base paths it holds.
"""

from __future__ import annotations

import dataclasses
import gzip
import os
import re
import zlib
from typing import Callable, Iterator

CHANNELS = ("device", "scope", "system")

# The longest line read as a record (its bytes without the line feed): the
# size up to which DuckDB's JSON reader takes every object (its default
# maximum_object_size; setting it explicitly costs each scan buffers of
# twice that).  A file with a longer line fails in DuckDB (or, up to about
# twice the size, is read by it) and goes through the line-by-line reader,
# which skips the line.
MAX_LINE_BYTES = 16 << 20
# The most bytes read (after decompression) at a time.
CHUNK_BYTES = 1 << 20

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


class Listings:
    """Each directory's channel files, grouped by prefix and channel, and its
    sub-directories, from one listing per directory: finding the files of
    thousands of base paths in one directory takes one listing, not one per
    base path and channel."""

    def __init__(self) -> None:
        self._dirs: dict[str, _Listing] = {}

    def _of(self, directory: str) -> _Listing:
        found = self._dirs.get(directory)
        if found is None:
            found = self._dirs[directory] = _Listing(directory)
        return found

    def files(self, directory: str) -> dict[tuple[str, str], list[ChannelFile]]:
        """(stem, channel) -> the channel files in the directory, in no order."""
        return self._of(directory).groups

    def stems(self, directory: str) -> list[str]:
        return sorted({stem for stem, _ in self.files(directory)})

    def subdirs(self, directory: str) -> list[str]:
        return sorted(self._of(directory).subdirs)


class _Listing:
    def __init__(self, directory: str) -> None:
        self.groups: dict[tuple[str, str], list[ChannelFile]] = {}
        self.subdirs: list[str] = []
        try:
            entries = list(os.scandir(directory or "."))
        except OSError:
            return
        for entry in entries:
            m = _CHANNEL_FILE.match(entry.name)
            try:
                if m is None:
                    if entry.is_dir():
                        self.subdirs.append(entry.name)
                    continue
                if not entry.is_file():
                    continue
            except OSError:
                continue
            path = os.path.join(directory, entry.name) if directory else entry.name
            index = m.group("index")
            f = ChannelFile(path, m.group("channel"), int(index) if index is not None else 0,
                            m.group("gz") is not None)
            self.groups.setdefault((m.group("prefix"), f.channel), []).append(f)


def scan_channel(prefix: str, channel: str,
                 listings: Listings | None = None) -> tuple[list[ChannelFile], list[str]]:
    """The existing files of one channel, oldest first, and the plain files ignored.

    When both N.log and N.log.gz exist, the plain one is read: a plain
    rotated file is always complete (it is the renamed active file), while
    the archive beside it may be one a killed compression left empty or cut.
    """
    directory, stem = os.path.split(prefix)
    rotated: dict[int, list[ChannelFile]] = {}
    active = None
    for f in (listings or Listings()).files(directory).get((stem, channel), ()):
        if f.index == 0:
            if not f.compressed:
                active = f
            continue  # PREFIX.device.log.gz is not something the logger writes
        rotated.setdefault(f.index, []).append(f)
    ordered: list[ChannelFile] = []
    shadowed: list[str] = []
    for index in sorted(rotated, reverse=True):
        candidates = sorted(rotated[index], key=lambda f: (f.compressed, f.path))
        ordered.append(candidates[0])
        shadowed.extend(f.path for f in candidates[1:])
    if active is not None:
        ordered.append(active)
    return ordered, shadowed


def channel_files(prefix: str, channel: str, listings: Listings | None = None) -> list[ChannelFile]:
    return scan_channel(prefix, channel, listings)[0]


def _prefixes_in(directory: str, listings: Listings | None = None) -> list[str]:
    return [os.path.join(directory, stem) for stem in (listings or Listings()).stems(directory)]


def resolve_prefix(base_path: str, listings: Listings | None = None) -> str:
    """Turns what the user typed into a file-name prefix.

    Accepts the session's base path (run.log or run), a directory holding one
    session's files, or the path of one channel file (run.device.log).
    Raises InputError when no channel file can be found.
    """
    listings = listings or Listings()
    if os.path.isdir(base_path):
        prefixes = _prefixes_in(base_path, listings)
        if len(prefixes) == 1:
            return prefixes[0]
        if not prefixes:
            raise InputError(f"no vexol log files in directory {base_path}")
        listing = ", ".join(prefixes)
        raise InputError(
            f"directory {base_path} holds the logs of several base paths ({listing}); name one of them")
    prefix = base_prefix(base_path)
    if any(channel_files(prefix, c, listings) for c in CHANNELS):
        return prefix
    m = _CHANNEL_FILE.match(os.path.basename(base_path))
    if m:
        candidate = os.path.join(os.path.dirname(base_path), m.group("prefix"))
        if any(channel_files(candidate, c, listings) for c in CHANNELS):
            return candidate
    expected = ", ".join(f"{prefix}.{c}.log" for c in CHANNELS)
    raise InputError(f"no log files found for {base_path} (looked for {expected} and their rotated files)")


@dataclasses.dataclass
class Line:
    path: str
    number: int  # 1-based
    text: str  # empty for a line over the limit
    terminated: bool  # ended with a line feed
    length: int = 0  # bytes before the line feed, when over the limit (its text was not kept)


def read_lines(f: ChannelFile, report: Callable[[str, bool], None],
               max_line: int = MAX_LINE_BYTES) -> Iterator[Line]:
    """Yields the lines of one file.

    The file is read CHUNK_BYTES at a time; a line longer than `max_line`
    bytes is yielded with its length and no text, and was never held whole.
    Problems with the file itself go to `report(message, counts_as_bad_line)`:
    an unreadable file is reported and yields nothing; corrupt gzip data is
    reported (and counted as one bad line) after the lines decoded before it.
    """
    number = 0
    try:
        opener = gzip.open if f.compressed else open
        with opener(f.path, "rb") as stream:
            head: list[bytes] = []  # the current line's bytes from earlier chunks
            held = 0  # their length; counted on, and nothing kept, once over max_line
            # read1: what one read of the file gives, so that the lines decoded
            # before corrupt gzip data are yielded before the error is raised.
            while chunk := stream.read1(CHUNK_BYTES):
                start = 0
                while (end := chunk.find(b"\n", start)) >= 0:
                    number += 1
                    yield _line(f.path, number, head, held, chunk[start:end], True, max_line)
                    head, held = [], 0
                    start = end + 1
                if start < len(chunk):
                    held += len(chunk) - start
                    if held <= max_line:
                        head.append(chunk[start:])
                    else:
                        head = []
            if held:
                number += 1
                yield _line(f.path, number, head, held, b"", False, max_line)
    except (gzip.BadGzipFile, EOFError, zlib.error) as exc:
        what = f"after line {number}" if number else "at its start"
        report(f"{f.path}: corrupt gzip data {what}, rest of file skipped ({_reason(exc)})", True)
    except OSError as exc:
        if f.compressed and number:
            report(f"{f.path}: read error after line {number}, rest of file skipped ({_reason(exc)})", True)
        else:
            report(f"{f.path}: cannot read file ({_reason(exc)})", False)


def _line(path: str, number: int, head: list[bytes], held: int, tail: bytes, terminated: bool,
          max_line: int) -> Line:
    length = held + len(tail)
    if length > max_line:
        return Line(path, number, "", terminated, length)
    raw = b"".join(head) + tail if head else tail
    if terminated and raw.endswith(b"\r"):
        raw = raw[:-1]
    return Line(path, number, raw.decode("utf-8", errors="replace"), terminated)


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc)
    return text if text else type(exc).__name__


def find_sources(paths: list[str], listings: Listings | None = None) -> list[tuple[str, str]]:
    """The base paths to read, as (prefix, host) pairs, in the order given.

    Each argument is what resolve_prefix accepts, or a directory: every base
    path in it is read, and so is every base path in its immediate
    sub-directories, whose name is taken as the host (logs/node1/run.log is
    host node1).  Raises InputError when an argument names no log files.
    """
    listings = listings or Listings()
    out: list[tuple[str, str]] = []
    for path in paths:
        if os.path.isdir(path):
            found = [(p, "") for p in _prefixes_in(path, listings)]
            for name in listings.subdirs(path):
                found += [(p, name) for p in _prefixes_in(os.path.join(path, name), listings)]
            if not found:
                raise InputError(f"no vexol log files in directory {path}")
            out += found
        else:
            out.append((resolve_prefix(path, listings), ""))
    seen = set()
    unique = []
    for prefix, host in out:
        key = os.path.abspath(prefix)
        if key not in seen:
            seen.add(key)
            unique.append((prefix, host))
    return unique
