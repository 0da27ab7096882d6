"""What the statements that build the fact tables share (facts.py for the
GPU's side, hostfacts.py for the host's): the scope names of operations
outside any scope, the scope path of a record, and creating a table from
the files of some channels."""

from __future__ import annotations

from typing import Sequence

from . import schema as _schema

OUTSIDE = "(outside scopes)"
UNKNOWN_SCOPE = "(scope not recorded)"


def sessions_in(sessions: Sequence[str]) -> str:
    """The sessions as the list of an IN (...) (NULL for none: nothing matches)."""
    return ", ".join(_schema.sql_text(s) for s in sessions) or "NULL"


def scope_path() -> str:
    """The scopes a record was made in, joined by "|", from its user_scope
    and scope_depth (OUTSIDE, or UNKNOWN_SCOPE for a record without them)."""
    parts = "string_split(user_scope, '|')"
    return (f"CASE WHEN coalesce(user_scope, '') = '' THEN '{UNKNOWN_SCOPE}' "
            f"WHEN coalesce(scope_depth, 0) <= 0 THEN '{OUTSIDE}' "
            f"ELSE array_to_string({parts}[1:scope_depth], '|') END")


def create(store, build_sql, channels, cols) -> None:
    """Runs a CREATE statement over the files of the channels, or over no rows
    when there are none, so that the table exists either way."""
    entries = store.channel_entries(channels)
    if entries:
        store.run(build_sql, entries, cols)
    else:
        store.con.execute(build_sql(store.empty_scan(cols)))
