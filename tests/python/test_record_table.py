"""The report reads the keys the logger writes.

The logger's records are described once, in its record tables
(model/record_layouts.h); tests/model/record_table.cpp prints them.  Every
column of the report's column list must be a key that some record writes, in
a form the column's type reads, and a nested column's fields must be keys of
the object it names.  So a key renamed, dropped or given another form on
either side fails here instead of leaving a column silently empty.
"""

from __future__ import annotations

import copy
import json
import os
import re
import subprocess

import pytest

# The report's column list (it moves to vexol_report.schema; this line with it).
from vexol_report.schema import COLUMNS
from vexol_report import schema

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_PROGRAM = os.environ.get("VEXOL_RECORD_TABLE") or os.path.join(REPO, "build", "release", "tests", "record_table")

# The JSON forms a column of each type reads a value from.  A number read into
# a VARCHAR column is its text; the engine takes a string of digits as the
# number it spells.
_READS = {
    "VARCHAR": {"str", "num-string", "hex-string", "int"},
    "BIGINT": {"int", "num-string", "bool-number"},
    "UBIGINT": {"int", "num-string", "bool-number"},
    "DOUBLE": {"int", "general", "fixed1", "fixed4"},
    "BOOLEAN": {"bool-word"},
}
_STRUCT = re.compile(r"STRUCT\((?P<fields>[^()]*)\)(?P<list>\[\])?")
_I64_MAX = (1 << 63) - 1


@pytest.fixture(scope="module")
def table() -> dict:
    if not os.access(_PROGRAM, os.X_OK):
        pytest.skip(f"the record table program is not built ({_PROGRAM}; set VEXOL_RECORD_TABLE)")
    out = subprocess.run([_PROGRAM], check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


def _reads(column_type: str, key: dict, objects: dict, where: str) -> list[str]:
    """Why a column of column_type cannot read the key as written (empty: it can)."""
    form, value = key["form"], key["value"]
    struct = _STRUCT.fullmatch(column_type)
    if struct:
        want = "array" if struct["list"] else "object"
        if form != want:
            return [f"{where} is written as {form}, the column reads {want} {column_type}"]
        written = {k["key"]: k for k in objects[key["object"]]}
        problems = []
        for part in struct["fields"].split(","):
            name, _, sub_type = part.strip().partition(" ")
            if name not in written:
                problems.append(f'{where}: the {key["object"]} object has no key "{name}"')
            else:
                problems += _reads(sub_type, written[name], objects, f'{where}.{name}')
        return problems
    if column_type == "JSON":
        return []
    if form not in _READS[column_type]:
        return [f"{where} is written as {form} ({value}), which a {column_type} column does not read"]
    if column_type == "UBIGINT" and form == "int" and not value.startswith("u"):
        return [f"{where} is a signed {value}, read as unsigned"]
    if column_type == "BIGINT" and value == "u64":
        bounds = schema.RANGES.get(key["key"])
        if bounds is None or bounds[1] > _I64_MAX:
            return [f"{where} is a u64, read as a signed 64-bit column without a range that fits it"]
    return []


def column_problems(columns: dict, table: dict) -> list[str]:
    """Every way the report's columns and the logger's records disagree."""
    problems = []
    for column, column_type in columns.items():
        if column == "type":
            continue  # every line opens with it; it is not in the tables
        writers = [(rtype, k) for rtype, keys in table["records"].items() for k in keys if k["key"] == column]
        if not writers:
            problems.append(f'the report reads "{column}", which no record writes')
        for rtype, key in writers:
            problems += _reads(column_type, key, table["objects"], f'{rtype}.{column}')
    return problems


def test_every_column_is_a_key_written_in_a_form_its_type_reads(table):
    assert column_problems(COLUMNS, table) == []


def test_checked_fields_of_the_report_are_written(table):
    """The ranges the report checks name keys the logger writes, and the ids
    it reads as text are written as strings of digits by some record."""
    forms: dict[str, set] = {}
    for keys in table["records"].values():
        for k in keys:
            forms.setdefault(k["key"], set()).add(k["form"])
    assert sorted(set(schema.RANGES) - set(forms)) == []
    assert [key for key in schema.TEXT_NUMBERS if "num-string" not in forms.get(key, set())] == []


def _changed(table: dict, group: str, name: str, key: str, change: dict) -> dict:
    """A copy of the table with one key of one record (or object) changed."""
    t = copy.deepcopy(table)
    for k in t[group][name]:
        if k["key"] == key:
            k.update(change)
    return t


@pytest.mark.parametrize("group, name, key, change, expected", [
    # a key the report reads, renamed where only one record writes it
    ("records", "kernel_event", "limiting_resource", {"key": "limiter"},
     'the report reads "limiting_resource", which no record writes'),
    # a key of a nested object the report reads, renamed
    ("objects", "host", "cpu_pct", {"key": "cpu"}, 'scope_begin.host: the host object has no key "cpu_pct"'),
    # a flag written as a number where the report reads true/false
    ("records", "kernel_event", "has_details", {"form": "bool-number"},
     "kernel_event.has_details is written as bool-number (bool), which a BOOLEAN column does not read"),
    # an unsigned count made signed
    ("records", "profile_sample", "metric_value", {"value": "i64"},
     "profile_sample.metric_value is a signed i64, read as unsigned"),
    # a u64 read as signed with no range that keeps it below 2^63
    ("records", "api_event", "tid", {"value": "u64"},
     "api_event.tid is a u64, read as a signed 64-bit column without a range that fits it"),
])
def test_the_check_catches_a_disagreement(table, group, name, key, change, expected):
    assert expected in column_problems(COLUMNS, _changed(table, group, name, key, change))
