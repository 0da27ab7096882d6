"""What the first pass over the files says about the file sets themselves:
the same session read twice, and records in the file of another channel.

A file set copied beside itself (a backup in a sub-directory, the same logs
collected twice) holds the same records again: read as they are, every
kernel would count twice.  A session is the same when its id and process id
are: a file set whose every session is in another file set read, with at
least as many records, is left out and named.  A file set that shares some
sessions with another but holds others of its own is read, and the sessions
counted twice are named.

The logger writes each record type to one channel's file (init and shutdown
to all three): a record in another channel's file (channel files renamed or
swapped by hand) is not read by the analyses of its channel, so the file and
what it holds are named.
"""

from __future__ import annotations

from typing import Callable, Iterable

# The channel each record type is written to (init and shutdown go to all).
CHANNEL_OF = {
    "kernel_event": "device", "memcpy_event": "device", "memset_event": "device",
    "scope_begin": "scope", "scope_end": "scope", "profile_sample": "scope", "perf_metric_event": "scope",
    "system_start": "system", "system_stop": "system", "system_sample": "system",
}


def _per_source(store, rows: Iterable) -> dict[int, dict[tuple, int]]:
    """source -> (session id, pid) -> records."""
    held: dict[int, dict[tuple, int]] = {}
    for r in rows:
        entry = store.entry_for(r.filename)
        if entry is None or r.session_id is None:
            continue
        sessions = held.setdefault(entry.source, {})
        key = (r.session_id, r.pid)
        sessions[key] = sessions.get(key, 0) + r.n
    return held


def _names(keys: Iterable[tuple]) -> str:
    listed = sorted(keys, key=lambda k: (k[0], k[1] if k[1] is not None else -1))
    text = ", ".join(f"{sid} (pid {pid if pid is not None else '?'})" for sid, pid in listed[:3])
    return text + (f" and {len(listed) - 3} more" if len(listed) > 3 else "")


def repeated_sources(store, sources, rows: Iterable, note: Callable[[str], None]) -> list[int]:
    """The sources to leave out: each holds only sessions another source read
    holds as fully.  Says which, and names the sessions counted twice.  A
    store that cannot leave a source out (Spark's, which read every file at
    once) gets none, and the note says the records are counted twice."""
    can_drop = hasattr(store, "drop_sources")
    held = _per_source(store, rows)
    # The fullest file sets first, so that a partial copy yields to the whole.
    order = sorted(held, key=lambda s: (-sum(held[s].values()), s))
    kept: list[int] = []
    dropped: list[int] = []
    for src in order:
        covering = [k for k in kept if all(held[k].get(key, -1) >= n for key, n in held[src].items())]
        if covering and can_drop:
            dropped.append(src)
            note(f"{sources[src].prefix}: the same records as {sources[covering[0]].prefix} "
                 f"(session {_names(held[src])}): not read again, each record is counted once")
            continue
        if covering:
            note(f"{sources[src].prefix}: the same records as {sources[covering[0]].prefix} "
                 f"(session {_names(held[src])}): its records are counted twice (this engine reads every "
                 "file set; leave the copy out of the paths given)")
            kept.append(src)
            continue
        for k in kept:
            shared = held[src].keys() & held[k].keys()
            if shared:
                note(f"{sources[src].prefix} and {sources[k].prefix} both hold session {_names(shared)}: "
                     "its records are counted twice")
        kept.append(src)
    return sorted(dropped)


def misplaced(store, rows: Iterable, note: Callable[[str], None]) -> None:
    """Names each file that holds records of another channel, and what they are."""
    found: dict[str, dict[str, int]] = {}
    for r in rows:
        entry = store.entry_for(r.filename)
        home = CHANNEL_OF.get(r.type)
        if entry is None or home is None or home == entry.file.channel:
            continue
        types = found.setdefault(entry.file.path, {})
        types[r.type] = types.get(r.type, 0) + r.n
    for path, types in found.items():
        what = ", ".join(f"{n} {t}" for t, n in sorted(types.items()))
        homes = sorted({CHANNEL_OF[t] for t in types})
        note(f"{path}: holds records of the {' and '.join(homes)} channel ({what}), which the logger writes to "
             f"the {' and '.join(homes)} file: they are not read (channel files renamed or swapped?)")
