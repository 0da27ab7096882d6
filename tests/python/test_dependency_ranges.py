"""The versions CI installs (constraints.txt) lie inside the ranges the
package declares (pyproject.toml), so what is tested is what users may get."""

from __future__ import annotations

import os
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _pins() -> dict[str, Version]:
    pins = {}
    with open(os.path.join(REPO, "constraints.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, version = line.partition("==")
                pins[name.strip().lower().replace("_", "-")] = Version(version.strip())
    return pins


def _requirements() -> list[Requirement]:
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)
    reqs = project["build-system"]["requires"] + project["project"]["dependencies"]
    for extra in project["project"].get("optional-dependencies", {}).values():
        reqs += extra
    return [Requirement(r) for r in reqs if not r.startswith("vexol")]


@pytest.mark.parametrize("req", _requirements(), ids=str)
def test_every_declared_dependency_is_pinned_inside_its_range(req):
    pins = _pins()
    name = req.name.lower().replace("_", "-")
    assert name in pins, f"{req.name} has no pin in constraints.txt"
    assert req.specifier.contains(pins[name], prereleases=True), f"{name}=={pins[name]} is outside {req}"
    if req.specifier:
        assert any(s.operator in ("<", "<=", "==", "~=") for s in req.specifier), f"{req} has no upper bound"
