"""Locating the external test data (certificate path-validation cases, HTTP/1.1 response
vectors), which lives beside the repository and is read from there at run time.

The folder is PAGEFETCH_TESTDATA when that is set, else ../shared/testdata relative to the
repository root. Where it is absent, a module that reads it collects no test, so that pytest
exits with status 5 and ctest reports the file as skipped, saying why; under CI (CI=true) the
module's tests are collected and skip one by one, as they always have there."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[3]


def testdata_folder() -> Path:
    value = os.environ.get("PAGEFETCH_TESTDATA")
    return Path(value) if value else REPOSITORY.parent / "shared" / "testdata"


def load_json(relative: str):
    """The parsed JSON file at `relative` inside the test data folder, or None if it is absent."""
    path = testdata_folder() / relative
    if not path.is_file():
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def missing_reason(relative: str) -> str:
    return (f"external test data {relative} not found under {testdata_folder()} (set "
            f"PAGEFETCH_TESTDATA to the folder, or keep it at ../shared/testdata beside the "
            f"repository)")


def skip_module_unless_present(data, relative: str) -> None:
    """Called at a module's top with what load_json gave: skips the whole module when the data
    is absent (outside CI)."""
    if data is None and os.environ.get("CI") != "true":
        pytest.skip(missing_reason(relative), allow_module_level=True)


def missing_param(relative: str):
    """A single parameter that skips, for a parametrization whose data is absent."""
    return pytest.param(None, id="testdata-missing",
                        marks=pytest.mark.skip(reason=missing_reason(relative)))


class OutcomeReport:
    """Outcomes of the cases that are run for information only: a case adds a row with
    add(case, expected, observed, detail, listed), and the rows are printed as a table in the
    terminal summary under `title`, so that they show in the ctest output without failing
    anything. `listed` says whether the outcome is one the data names for the case; rows where
    it is not are marked with "*"."""

    def __init__(self, config, title: str):
        self.title = title
        self.rows: list[tuple[str, str, str, str, bool]] = []
        config.pluginmanager.register(self, f"outcome-report-{id(self)}")

    def add(self, case: str, expected: str, observed: str, detail: str = "",
            listed: bool = True) -> None:
        self.rows.append((case, expected, observed, detail, listed))

    def pytest_terminal_summary(self, terminalreporter) -> None:
        if not self.rows:
            return
        terminalreporter.section(self.title)
        marked = sum(1 for row in self.rows if not row[4])
        terminalreporter.write_line(
            f"{len(self.rows)} run; {marked} marked * (outcome other than the one listed)")
        width = max(len(row[0]) for row in self.rows)
        for case, expected, observed, detail, listed in self.rows:
            line = f"{' ' if listed else '*'} {case:<{width}}  listed {expected:<11} got {observed:<7}"
            terminalreporter.write_line(line + (f"  {detail}" if detail else ""))
