"""The expression kinds (SQLGlot's node classes, as parsed from DuckDB's
dialect) that the report's statements are made of, and so the kinds the
Spark translation is tested on: tests/python/report/test_report_spark.py
runs the report's statements on both engines and compares every table.
A statement with any other kind is refused (dialect.to_spark).  Add a kind
here only together with a test that compares both engines on it."""

TESTED_NODES = frozenset((
    "Add", "Alias", "And", "AnyValue", "ArgMax", "Array", "ArrayAgg", "ArrayToString", "Avg", "Boolean",
    "Bracket", "CTE", "Case", "Cast", "Ceil", "Coalesce", "Column", "Count", "DPipe", "DataType", "Distinct",
    "Div", "EQ", "Explode", "Filter", "From", "GT", "GTE", "GenerateSeries", "Greatest", "Group", "Identifier",
    "If", "IgnoreNulls", "In", "IntDiv", "Is", "Join", "LT", "LTE", "Lag", "Lead", "Least", "Length", "Like",
    "Literal", "Max", "Median", "Min", "Mod", "Mode", "Mul", "NEQ", "Neg", "Not", "Null", "NullSafeNEQ",
    "Nullif", "Or", "Order", "Ordered", "Paren", "RowNumber", "Select", "Slice", "Split", "SplitPart", "Star",
    "StartsWith", "Sub", "Subquery", "Sum", "Table", "TableAlias", "Trim", "TryCast", "Tuple", "Union",
    "Values", "Where", "Window", "WindowSpec", "With",
))
