"""Reading and checking the records the tests produce."""

import json
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

from vexol import _vexol_client as vc

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

SCOPE_KEYS = ["type", "pid", "app", "session_id", "name", "tag", "ts_ns",
              "user_scope", "scope_depth", "host", "devices"]
SYSTEM_KEYS = ["type", "pid", "app", "session_id", "name", "ts_ns", "host", "devices"]
HOST_KEYS = ["cpu_pct", "ram_used_mib", "ram_total_mib"]


def read_channel(base: Path, channel: str) -> list[dict]:
    """Every record of one channel file, parsed with the json module."""
    path = base.parent / f"{base.name}.{channel}.log"
    if not path.exists():
        return []
    text = path.read_text(encoding="utf-8")
    assert text == "" or text.endswith("\n"), "a record line is missing its newline"
    # Split on line feeds only: str.splitlines would also split inside a
    # record at characters such as U+2028, which JSON strings may hold raw.
    return [json.loads(line) for line in text.split("\n")[:-1]]


@dataclass
class Session:
    """One open session writing below a temporary directory."""

    base: Path
    app: str
    opened_ns: int

    def records(self, channel: str, *types: str) -> list[dict]:
        """The channel's records, optionally only those of the given types.
        Closes the session first: the channel files are flushed on close."""
        self.close()
        recs = read_channel(self.base, channel)
        return [r for r in recs if not types or r["type"] in types]

    def session_id(self) -> str:
        (init_rec,) = self.records("scope", "init")
        return init_rec["session_id"]

    def close(self) -> None:
        vc.shutdown()


def check_host(host: dict) -> None:
    assert list(host) == HOST_KEYS
    assert isinstance(host["cpu_pct"], float)
    assert isinstance(host["ram_used_mib"], int) and isinstance(host["ram_total_mib"], int)
    assert 0 < host["ram_used_mib"] <= host["ram_total_mib"]


def check_scope_record(rec: dict, s: Session, *, type_: str, name: str, tag: str,
                       user_scope: str, depth: int) -> None:
    """Field-by-field check of one scope_begin/scope_end record."""
    assert list(rec) == SCOPE_KEYS
    assert rec["type"] == type_
    assert rec["pid"] == os.getpid()
    assert rec["app"] == s.app
    assert rec["session_id"] == s.session_id()
    assert rec["name"] == name
    assert rec["tag"] == tag
    assert s.opened_ns <= rec["ts_ns"] <= time.time_ns()
    assert rec["user_scope"] == user_scope
    assert rec["scope_depth"] == depth
    check_host(rec["host"])
    assert rec["devices"] == []


def scope_trace(s: Session) -> list[tuple]:
    """(type, name, user_scope, scope_depth) of every scope record, in file order."""
    return [(r["type"], r["name"], r["user_scope"], r["scope_depth"])
            for r in s.records("scope", "scope_begin", "scope_end")]
