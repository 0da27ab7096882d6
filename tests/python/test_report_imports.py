"""The report package's modules import each other in one direction: no
module reaches, through any chain of imports (at the top of a module or
inside a function), back to itself.  An import inside a function does not
break a cycle, it only hides it."""

from __future__ import annotations

import ast
import os

import pytest

PACKAGE = os.path.join(os.path.dirname(__file__), "..", "..", "python", "vexol_report")


def imports(source: str, modules: set[str]) -> set[str]:
    """The package's modules that a module's source imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            # "from .x import y" names x; "from . import x, y" names x and y
            found.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            parts = node.module.split(".")
            if parts[0] == "vexol_report":
                found.update(parts[1:2] or [a.name for a in node.names])
        elif isinstance(node, ast.Import):
            for a in node.names:
                parts = a.name.split(".")
                if parts[0] == "vexol_report" and len(parts) > 1:
                    found.add(parts[1])
    return found & modules


def graph(package: str) -> dict[str, set[str]]:
    names = {f[:-3] for f in os.listdir(package) if f.endswith(".py")}
    out = {}
    for name in names:
        with open(os.path.join(package, name + ".py"), encoding="utf-8") as f:
            out[name] = imports(f.read(), names) - {name}
    return out


def cycle(g: dict[str, set[str]]) -> list[str] | None:
    """A cycle of the graph (its modules in import order, the first again at
    the end), or None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(v: str) -> list[str] | None:
        state[v] = 1
        path.append(v)
        for w in sorted(g[v]):
            if state.get(w) == 1:
                return path[path.index(w):] + [w]
            if w not in state:
                found = visit(w)
                if found:
                    return found
        path.pop()
        state[v] = 2
        return None

    for v in sorted(g):
        if v not in state:
            found = visit(v)
            if found:
                return found
    return None


@pytest.mark.parametrize("sources,expected", [
    ({"a": "from . import b", "b": "def f():\n    from .a import x"}, ["a", "b", "a"]),  # hidden in a function
    ({"a": "from .b import x", "b": "import vexol_report.c", "c": "from vexol_report import a"}, ["a", "b", "c", "a"]),
    ({"a": "from . import b", "b": "import json\nfrom .c import x", "c": ""}, None),
])
def test_the_check_finds_cycles(sources, expected):
    names = set(sources)
    assert cycle({n: imports(s, names) - {n} for n, s in sources.items()}) == expected


def test_the_report_package_has_no_import_cycle():
    g = graph(PACKAGE)
    assert {"engine", "export", "spark", "schema"} <= set(g)
    found = cycle(g)
    assert found is None, "import cycle: " + " -> ".join(found)
    # The shared leaf: the record fields and their checks import nothing of the package.
    assert g["schema"] == set()
