"""Watching a program's write(2) calls with strace, for checks of how output leaves it."""

from __future__ import annotations

import re
import shutil
from pathlib import Path

import pytest


def strace_argv(trace: Path, calls: str = "write") -> list[str]:
    """The strace command line to put in front of a program: follows children, traces the
    system calls `calls` (write(2) by default; a comma-separated list), shows strings up to
    4 KiB, writes the trace to `trace`. Skips the test if strace is not installed."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    return [strace, "-f", "-qq", "-s", "4096", "-e", f"trace={calls}", "-o", str(trace)]


def opens_of(trace: Path, path: Path | str) -> int:
    """How many open(2)/openat(2) calls of a trace name `path`."""
    quoted = f'"{path}"'
    return sum(1 for line in trace.read_text().splitlines()
               if re.search(r"\bopen(at)?\(", line) and quoted in line)


def writes_to(trace: Path, fd: int = 1) -> list[str]:
    """The write(2) calls on descriptor `fd` in a trace, in order, normalised to the form
    'write(1, "Hello World\\n", 12) = 12' (no PID in front, one blank before "=")."""
    calls = []
    for line in trace.read_text().splitlines():
        call = re.sub(r"\)\s+=", ") =", re.sub(r"^\d+\s+", "", line))
        if call.startswith(f"write({fd},"):
            calls.append(call)
    return calls
