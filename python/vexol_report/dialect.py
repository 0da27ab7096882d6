"""The report's SQL is written once, in DuckDB's dialect; this translates
it for Spark with SQLGlot: each statement is parsed, its columns resolved
against the tables' schemas (which expands DuckDB's `* REPLACE (...)` and
`* EXCLUDE (...)` and types every expression), and written out in Spark's
dialect, plus the few rewrites SQLGlot does not make itself.

A translation is exact or it is an error.  SQLGlot's expression tree is an
internal that changes between its minor releases (list subscripts moved
from 0-based to as-written between 30.30 and 30.41, and a 1-based index
then came out one past each element: NULLs, not an error).  So:
- the SQLGlot versions the report is tested with are a range (TESTED_SQLGLOT,
  the same as the package's dependency); another version is refused;
- a statement holding an expression kind the report's statements have not
  been tested with is refused, naming the statement and the kind;
- before the first statement runs, `probes()` gives statements covering
  each rewrite, which spark.py runs on both engines and compares.
"""

from __future__ import annotations

import json

import sqlglot
from sqlglot import exp
from sqlglot.optimizer.annotate_types import annotate_types
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.unnest_subqueries import unnest_subqueries

from ._tested_nodes import TESTED_NODES
from .resources import EngineRefused

# [lowest, past the highest): the SQLGlot releases the translation is tested on.
TESTED_SQLGLOT = ((30, 30), (30, 42))


class UntranslatableStatement(EngineRefused):
    """A statement the Spark engine cannot translate exactly (or has not been
    tested on): the report stops rather than give a different number."""


def check_version(version: str = sqlglot.__version__) -> None:
    parts = tuple(int(p) for p in version.split(".")[:2] if p.isdigit())
    lo, hi = TESTED_SQLGLOT
    if len(parts) != 2 or not lo <= parts < hi:
        raise UntranslatableStatement(
            f"--engine spark is tested with SQLGlot {lo[0]}.{lo[1]} up to (not including) {hi[0]}.{hi[1]}, "
            f"and this environment has {version}: pip install 'sqlglot>={lo[0]}.{lo[1]},<{hi[0]}.{hi[1]}'")


def _statement_head(sql: str) -> str:
    text = " ".join(sql.split())
    return text if len(text) <= 160 else text[:157] + "..."


_cache: dict = {}


def to_spark(sql: str, schema: dict, tables: dict | None = None) -> str:
    """`sql` (DuckDB) for Spark; `schema` maps each table to {column: DuckDB type},
    `tables` each table's name to the name of the view that holds it now."""
    key = (sql, json.dumps(schema, sort_keys=True), json.dumps(tables or {}, sort_keys=True))
    out = _cache.get(key)
    if out is None:
        check_version()
        tree = sqlglot.parse_one(sql, read="duckdb")
        untested = sorted({type(n).__name__ for n in tree.walk()} - TESTED_NODES)
        if untested:
            raise UntranslatableStatement(
                f"--engine spark has not been tested on {', '.join(untested)} (in: {_statement_head(sql)})")
        tree = qualify(tree, schema=schema, dialect="duckdb", quote_identifiers=False, identify=False)
        # Spark runs no correlated scalar subquery among aggregates: joins instead.
        tree = unnest_subqueries(tree)
        tree = annotate_types(tree, schema=schema, dialect="duckdb")
        tree = tree.transform(_for_spark)
        if tables:
            _rename_tables(tree, tables)
        out = _cache[key] = tree.sql(dialect="spark")
    return out


def _rename_tables(tree: exp.Expression, tables: dict) -> None:
    ctes = {c.alias_or_name for c in tree.find_all(exp.CTE)}
    for t in tree.find_all(exp.Table):
        if not t.args.get("db") and t.name in tables and t.name not in ctes:
            t.set("this", exp.to_identifier(tables[t.name]))


def _for_spark(node: exp.Expression) -> exp.Expression:
    # HUGEINT keeps exact sums of squares; Spark's widest exact type is DECIMAL(38, 0).
    if isinstance(node, exp.DataType) and node.this == exp.DataType.Type.INT128:
        return exp.DataType.build("DECIMAL(38, 0)")
    # DuckDB's any_value skips NULLs; Spark's does when asked, and takes no
    # IGNORE NULLS before a FILTER clause.
    if isinstance(node, exp.IgnoreNulls) and isinstance(node.this, exp.AnyValue):
        return exp.Anonymous(this="any_value", expressions=[node.this.this, exp.true()])
    if isinstance(node, exp.Select) and node.args.get("windows"):
        node = _inline_windows(node)
    if isinstance(node, exp.Select) and any(_is_range(j) for j in node.args.get("joins") or []):
        node = _range_to_lateral_view(node)
    if isinstance(node, exp.Bracket):
        if len(node.expressions) != 1:
            raise UntranslatableStatement(f"a subscript with {len(node.expressions)} indexes: {node.sql('duckdb')}")
        return _element_or_slice(node.this, node.expressions[0], _subscript_base(node))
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


def _subscript_base(node: exp.Bracket) -> int:
    """The array base the parsed index of `node` counts from.  Releases that
    record the source's base (`source_offset`) keep DuckDB's index as
    written (1-based); older ones shift a literal index to 0-based and leave
    any other expression as written, which no rewrite can tell apart."""
    if "source_offset" in exp.Bracket.arg_types:
        return node.index_offset
    index = node.expressions[0]
    if isinstance(index, exp.Slice):
        return 1  # bounds kept as written
    if isinstance(index, exp.Literal) or (isinstance(index, exp.Neg) and isinstance(index.this, exp.Literal)):
        return 0
    raise UntranslatableStatement(f"a computed list index with this SQLGlot release: {node.sql('duckdb')}")


def _element_or_slice(array: exp.Expression, index: exp.Expression, base: int) -> exp.Expression:
    """DuckDB's list[i] (1-based, negative from the end) and list[a:b] (1-based,
    both ends included) as Spark's try_element_at and slice.  `base` is the
    array base SQLGlot's parsed index counts from."""
    if isinstance(index, exp.Slice):
        start = index.this.copy() if index.this is not None else exp.Literal.number(1)
        end = index.expression.copy() if index.expression is not None else exp.ArraySize(this=array.copy())
        length = exp.Add(this=exp.Sub(this=exp.Paren(this=end), expression=exp.Paren(this=start.copy())),
                         expression=exp.Literal.number(1))
        return exp.Anonymous(this="slice", expressions=[array, start, length])
    if base not in (0, 1):
        raise UntranslatableStatement(f"a list index counted from {base}: {array.sql('duckdb')}")
    if isinstance(index, exp.Neg) and base == 0:
        # A negative index counts from the end in both dialects: only a
        # shifted literal (-1 parsed as -2) needs its shift undone.
        one_based = exp.Neg(this=exp.Literal.number(int(index.this.name) - 1))
    elif isinstance(index, exp.Neg):
        one_based = index.copy()
    elif base == 1:
        one_based = index.copy()
    else:
        one_based = exp.Add(this=exp.Paren(this=index.copy()), expression=exp.Literal.number(1))
    return exp.Anonymous(this="try_element_at", expressions=[array, one_based])


def probes() -> list[str]:
    """DuckDB statements whose answers must come out the same on Spark once
    translated: one for each rewrite above, on literal data."""
    # Literal indexes only: the report computes none, and releases before
    # `source_offset` cannot translate a computed one (_subscript_base).
    lists = "SELECT * FROM (VALUES ([10, 20, 30], 'a|b|c'), ([7], '')) t(l, s)"
    return [
        f"SELECT l[1] AS first, l[-1] AS last, l[3] AS third, l[2:] AS tail, l[1:1] AS head, "
        f"len(string_split(s, '|')) AS parts, string_split(s, '|')[1] AS part FROM ({lists}) ORDER BY first",
        "SELECT k, any_value(v) FILTER (WHERE v IS NOT NULL) AS v FROM (VALUES (1, NULL), (1, 5), (2, NULL)) "
        "t(k, v) GROUP BY k ORDER BY k",
        "SELECT a, r.i FROM (VALUES (1, 3), (4, 4)) t(a, b), range(a, b) r(i) ORDER BY a, r.i",
        "SELECT CAST(sum(CAST(v AS HUGEINT) * v) AS DOUBLE) AS s FROM (VALUES (3000000000), (4)) t(v)",
    ]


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
