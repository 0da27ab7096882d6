"""The report's SQL is written once, in DuckDB's dialect; this translates
it for Spark with SQLGlot: each statement is parsed, its columns resolved
against the tables' schemas (which expands DuckDB's `* REPLACE (...)` and
`* EXCLUDE (...)` and types every expression), and written out in Spark's
dialect, plus the few rewrites SQLGlot does not make itself."""

from __future__ import annotations

import json

import sqlglot
from sqlglot import exp
from sqlglot.optimizer.annotate_types import annotate_types
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.unnest_subqueries import unnest_subqueries

_cache: dict = {}


def to_spark(sql: str, schema: dict) -> str:
    """`sql` (DuckDB) for Spark; `schema` maps each table to {column: DuckDB type}."""
    key = (sql, json.dumps(schema, sort_keys=True))
    out = _cache.get(key)
    if out is None:
        tree = sqlglot.parse_one(sql, read="duckdb")
        tree = qualify(tree, schema=schema, dialect="duckdb", quote_identifiers=False, identify=False)
        # Spark runs no correlated scalar subquery among aggregates: joins instead.
        tree = unnest_subqueries(tree)
        tree = annotate_types(tree, schema=schema, dialect="duckdb")
        out = _cache[key] = tree.transform(_for_spark).sql(dialect="spark")
    return out


def _for_spark(node: exp.Expression) -> exp.Expression:
    # HUGEINT keeps exact sums of squares; Spark's widest exact type is DECIMAL(38, 0).
    if isinstance(node, exp.DataType) and node.this == exp.DataType.Type.INT128:
        return exp.DataType.build("DECIMAL(38, 0)")
    # Spark decides itself whether a common table expression is kept.
    if isinstance(node, exp.CTE) and node.args.get("materialized") is not None:
        node.set("materialized", None)
    # DuckDB's any_value skips NULLs; Spark's does when asked, and takes no
    # IGNORE NULLS before a FILTER clause.
    if isinstance(node, exp.IgnoreNulls) and isinstance(node.this, exp.AnyValue):
        return exp.Anonymous(this="any_value", expressions=[node.this.this, exp.true()])
    if isinstance(node, exp.Select) and node.args.get("windows"):
        node = _inline_windows(node)
    if isinstance(node, exp.Select) and any(_is_range(j) for j in node.args.get("joins") or []):
        node = _range_to_lateral_view(node)
    if isinstance(node, exp.Bracket) and len(node.expressions) == 1:
        return _element_or_slice(node.this, node.expressions[0])
    # DuckDB's len() counts a list's elements as well as a string's characters.
    if isinstance(node, exp.Length) and (isinstance(node.this, exp.Split) or (
            node.this.type is not None and node.this.type.is_type(exp.DataType.Type.ARRAY))):
        return exp.ArraySize(this=node.this)
    return node


def _inline_windows(select: exp.Select) -> exp.Select:
    """Spark cannot add a frame to a named window (OVER (w ROWS ...)): every
    window that names one gets its partitioning and order written out."""
    named = {w.alias_or_name: w for w in select.args["windows"]}
    for win in select.find_all(exp.Window):
        ref = win.args.get("alias")
        base = named.get(ref.name if isinstance(ref, exp.Identifier) else ref) if ref else None
        if base is None or win in select.args["windows"]:
            continue
        win.set("alias", None)
        win.set("partition_by", [p.copy() for p in base.args.get("partition_by") or []])
        if base.args.get("order") is not None:
            win.set("order", base.args["order"].copy())
        if win.args.get("spec") is None and base.args.get("spec") is not None:
            win.set("spec", base.args["spec"].copy())
    select.set("windows", None)
    return select


def _is_range(join: exp.Join) -> bool:
    return isinstance(join.this, exp.Table) and isinstance(join.this.this, exp.GenerateSeries)


def _range_to_lateral_view(select: exp.Select) -> exp.Select:
    """DuckDB's `FROM t, range(a, b) r(i)` (one row per i in [a, b)) as Spark's
    `LATERAL VIEW explode(sequence(a, b - 1)) r AS i`; an empty range gives
    no row (Spark's sequence would count down)."""
    laterals = list(select.args.get("laterals") or [])
    joins = []
    for join in select.args["joins"]:
        if not _is_range(join):
            joins.append(join)
            continue
        series, alias = join.this.this, join.this.args.get("alias")
        start = series.args["start"].copy()
        end = series.args["end"].copy()
        if series.args.get("is_end_exclusive"):
            end = exp.Sub(this=exp.Paren(this=end), expression=exp.Literal.number(1))
        seq = exp.If(this=exp.LT(this=exp.Paren(this=end), expression=exp.Paren(this=start)),
                     true=exp.Array(expressions=[]),
                     false=exp.Anonymous(this="sequence", expressions=[start.copy(), end.copy()]))
        laterals.append(exp.Lateral(this=exp.Explode(this=seq), view=True,
                                    alias=exp.TableAlias(this=alias.this.copy(),
                                                         columns=[c.copy() for c in alias.columns])))
    select.set("joins", joins or None)
    select.set("laterals", laterals)
    return select


def _element_or_slice(array: exp.Expression, index: exp.Expression) -> exp.Expression:
    """DuckDB's list[i] (1-based, negative from the end) and list[a:b] (1-based,
    both ends included) as Spark's try_element_at and slice.  SQLGlot keeps an
    index 0-based after parsing and a slice's bounds as written."""
    if isinstance(index, exp.Slice):
        start = index.this.copy() if index.this is not None else exp.Literal.number(1)
        end = index.expression.copy() if index.expression is not None else exp.ArraySize(this=array.copy())
        length = exp.Add(this=exp.Sub(this=exp.Paren(this=end), expression=exp.Paren(this=start.copy())),
                         expression=exp.Literal.number(1))
        return exp.Anonymous(this="slice", expressions=[array, start, length])
    one_based = exp.Add(this=exp.Paren(this=index.copy()), expression=exp.Literal.number(1))
    return exp.Anonymous(this="try_element_at", expressions=[array, one_based])


def spark_type(duckdb_type: str) -> str:
    """A column type of the report's schema in Spark's DDL."""
    # Spark has no unsigned or JSON type: the values fit a BIGINT, and a JSON
    # value read as a string keeps its text.
    t = duckdb_type.replace("UBIGINT", "BIGINT")
    if t == "JSON":
        return "STRING"
    return exp.DataType.build(t, dialect="duckdb").sql(dialect="spark")


def spark_schema(columns: dict) -> dict:
    return {name: spark_type(t) for name, t in columns.items()}


def duckdb_type(spark_type_text: str) -> str:
    """A Spark column type (as its schema names it) in DuckDB's SQL."""
    return exp.DataType.build(spark_type_text, dialect="spark").sql(dialect="duckdb")
