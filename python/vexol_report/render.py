"""Printing tables as aligned text, CSV or JSON."""

from __future__ import annotations

import csv
import io
import json
from typing import Any, Sequence

from . import names as _names
from .stats import INT, KERNEL, NUM, NUM2, PCT, TEXT, TIME, TIME1, TREE, Table

TIME_UNITS = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}
# Digits after the point in each unit, so that one nanosecond stays visible.
_TIME_DECIMALS = {"us": 3, "ms": 6, "s": 9}


def column_name(name: str, unit: str) -> str:
    return name.replace("{unit}", unit)


def convert_time(value: Any, unit: str) -> Any:
    """Nanoseconds in the given unit; exact integers stay integers in ns."""
    if value is None:
        return None
    if unit == "ns":
        return value
    return value / TIME_UNITS[unit]


_CONTROL = {i: f"\\x{i:02x}" for i in range(32)} | {9: "\\t", 10: "\\n", 13: "\\r", 127: "\\x7f"}


def _visible(text: str) -> str:
    """Control characters shown as escapes, so one value stays on one aligned line."""
    return text.translate(_CONTROL)


def format_cell(value: Any, kind: str, unit: str, machine: bool) -> str:
    """A value as text.  For machines (CSV) the tree column is the full path and
    text is left as it is; in aligned tables control characters are escaped."""
    if value is None:
        return ""
    if kind == TREE:
        depth, label, path = value
        return path if machine else "  " * depth + _visible(label)
    if kind == TEXT:
        return value if machine else _visible(value)
    if kind == KERNEL:
        return _names.demangle(value) if machine else _visible(_names.short(value))
    if kind == INT:
        return str(value)
    if kind in (NUM, PCT):
        return f"{value:.1f}"
    if kind == NUM2:
        return f"{value:.2f}"
    if kind in (TIME, TIME1):
        if unit == "ns":
            if isinstance(value, int) and kind == TIME:
                return str(value)
            return f"{value:.1f}"
        return f"{value / TIME_UNITS[unit]:.{_TIME_DECIMALS[unit]}f}"
    raise ValueError(kind)


def _left_aligned(kind: str) -> bool:
    return kind in (TEXT, TREE, KERNEL)


def render_text(table: Table, unit: str) -> str:
    headers = [column_name(c.name, unit) for c in table.columns]
    # Two kernels of one table never share a name (names.shorts).
    kernel_names = {i: _names.shorts(row[i] for row in table.rows)
                    for i, c in enumerate(table.columns) if c.kind == KERNEL}
    cells = [[_visible(kernel_names[i][v]) if i in kernel_names and v is not None
              else format_cell(v, c.kind, unit, False) for i, (v, c) in enumerate(zip(row, table.columns))]
             for row in table.rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]
    last = len(headers) - 1

    def line(values: list[str]) -> str:
        out = []
        for i, (v, c) in enumerate(zip(values, table.columns)):
            if _left_aligned(c.kind):
                out.append(v if i == last else v.ljust(widths[i]))
            else:
                out.append(v.rjust(widths[i]))
        return "  ".join(out).rstrip()

    lines = [table.title]
    if table.note:
        lines.append(f"({table.note})")
    lines.append("")
    if not table.rows:
        lines.append("  (none)")
        return "\n".join(lines) + "\n"
    lines.append(line(headers))
    lines.append(line(["-" * w for w in widths]))
    lines.extend(line(r) for r in cells)
    return "\n".join(lines) + "\n"


def render_findings(table: Table) -> str:
    """The findings as a numbered list, each with where it is."""
    lines = [table.title, ""]
    if not table.rows:
        lines.append("  (nothing stands out)")
    for row in table.rows:
        number, text, where = row[0], row[1], row[2]
        process = f" [{row[3]}]" if len(row) > 3 else ""
        lines.append(f"{number:>3}. {_visible(text)}{process}")
        if where:
            lines.append(f"     where: {_visible(where)}")
    return "\n".join(lines) + "\n"


def render_csv(table: Table, unit: str) -> str:
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow([column_name(c.name, unit) for c in table.columns])
    for row in table.rows:
        writer.writerow([format_cell(v, c.kind, unit, True) for v, c in zip(row, table.columns)])
    return buf.getvalue()


def render_csv_sections(tables: Sequence[Table], unit: str) -> str:
    """One table alone as plain CSV; several each after a line "# KEY: TITLE"
    and followed by a blank line."""
    if len(tables) == 1:
        return render_csv(tables[0], unit)
    return "".join(f"# {t.key}: {t.title}\n{render_csv(t, unit)}\n" for t in tables)


def json_rows(table: Table, unit: str) -> list[dict]:
    out = []
    for row in table.rows:
        obj = {}
        for v, c in zip(row, table.columns):
            name = column_name(c.name, unit)
            if c.kind == TREE:
                obj[name] = v[2]
                obj["Depth"] = v[0]
            elif c.kind == TIME:
                obj[name] = convert_time(v, unit)
            elif c.kind == TIME1:
                obj[name] = convert_time(None if v is None else float(v), unit)
            elif c.kind == KERNEL:
                obj[name] = None if v is None else _names.demangle(v)
            else:
                obj[name] = v
        out.append(obj)
    return out


def json_table(table: Table, unit: str) -> dict:
    out = {
        "title": table.title,
        "columns": [column_name(c.name, unit) for c in table.columns],
        "rows": json_rows(table, unit),
    }
    if table.note:
        out["note"] = table.note
    return out


def dumps(obj: Any) -> str:
    return json.dumps(obj, indent=2, ensure_ascii=False) + "\n"
