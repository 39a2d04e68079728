"""Locating the external test data (certificate path-validation cases, HTTP/1.1 response
vectors), which lives beside the repository and is read from there at run time.

The folder is PAGEFETCH_TESTDATA when that is set, else ../shared/testdata relative to the
repository root. Where it is absent, the tests that need it skip, saying so."""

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


def missing_param(relative: str):
    """A single parameter that skips, for a parametrization whose data is absent."""
    return pytest.param(None, id="testdata-missing",
                        marks=pytest.mark.skip(reason=missing_reason(relative)))
