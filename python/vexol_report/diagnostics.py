"""What a session's log says it lost or was refused: its diagnostic records.

The library writes a "diagnostic" record on the system channel whenever it
drops or refuses something (records the collector could not keep up with,
bytes the disk would not take, kernels left out by sampling, ...). Each
record counts the loss since the previous one of its kind, so a kind's total
is the sum of its counts.  The report shows these totals above every table:
a table built from an incomplete log must say so.
"""

from __future__ import annotations

import dataclasses
import json
from typing import Iterable

from . import files as _files
from .stats import INT, TEXT, Column, Table

# Kinds whose presence means shares computed from the log are sampled.
SAMPLED_KINDS = ("kernels_sampled_out",)


@dataclasses.dataclass
class Loss:
    kind: str
    count: int
    detail: str  # the latest record's


def collect(system_files: Iterable[_files.ChannelFile], session_ids: Iterable[str]) -> list[Loss]:
    """The diagnostics of the given sessions in the system channel's files
    (the ones the report found: listing the directory again would cost as
    much once per process as the whole search did), one total per kind, in
    the order the kinds first appear."""
    wanted = set(session_ids)
    totals: dict[str, Loss] = {}
    for f in system_files:
        # Unreadable files and bad lines are the loader's to report.
        for line in _files.read_lines(f, lambda message, bad: None):
            if '"diagnostic"' not in line.text:
                continue
            try:
                rec = json.loads(line.text)
            except (ValueError, RecursionError):
                continue
            if not isinstance(rec, dict) or rec.get("type") != "diagnostic":
                continue
            if rec.get("session_id") not in wanted:
                continue
            kind, count, detail = rec.get("kind"), rec.get("count"), rec.get("detail")
            if not isinstance(kind, str) or not isinstance(count, int) or isinstance(count, bool):
                continue
            loss = totals.setdefault(kind, Loss(kind, 0, ""))
            loss.count += count
            if isinstance(detail, str):
                loss.detail = detail
    return list(totals.values())


def sampled(losses: list[Loss]) -> bool:
    return any(loss.kind in SAMPLED_KINDS and loss.count for loss in losses)


HEADING = "Diagnostics (the log says it is incomplete):"
SAMPLED_NOTE = "Kernel counts and GPU time shares below are sampled, not complete."


def describe(loss: Loss) -> str:
    return f"{loss.kind}: {loss.count} ({loss.detail})" if loss.detail else f"{loss.kind}: {loss.count}"


def text_block(losses: list[Loss]) -> str:
    """Lines for the top of a text report; empty when nothing was lost."""
    if not losses:
        return ""
    out = [HEADING] + [f"  {describe(loss)}" for loss in losses]
    if sampled(losses):
        out.append(f"  {SAMPLED_NOTE}")
    return "\n".join(out) + "\n\n"


def json_rows(losses: list[Loss]) -> list[dict]:
    return [dataclasses.asdict(loss) for loss in losses]


def table(losses: list[Loss]) -> Table:
    """The totals as a table, for the formats that carry only tables (CSV)."""
    return Table("diagnostics", HEADING, [Column("Kind", TEXT), Column("Count", INT), Column("Detail", TEXT)],
                 [[loss.kind, loss.count, loss.detail] for loss in losses])
