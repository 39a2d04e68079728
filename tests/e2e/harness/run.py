"""Running the shipped binaries as a user would, and checking their standard output byte for byte."""

from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping, Sequence

PAGE_URL = "https://example.com/"
ERROR_PREFIX = b"Error:  "  # "Error: " and write_line's separating blank
MAX_ERROR_LINE_BYTES = 16 * 1024  # the longest error line, prefix and line end included

# Inherited from the test's own environment; everything else a run sees is passed explicitly.
_KEPT_VARIABLES = ("PATH",)

# A shell that ignores SIGPIPE and then becomes the program: ignored signals stay ignored across
# exec, so the program starts with SIGPIPE ignored, under the PID that Popen returned.
_IGNORE_SIGPIPE = ("/bin/sh", "-c", 'trap "" PIPE; exec "$@"', "sh")
# The same for a program started with standard output closed (`>&-`).
_CLOSE_STDOUT = ("/bin/sh", "-c", 'exec "$@" >&-', "sh")


@dataclass(frozen=True)
class Result:
    """One finished run: standard output and error bytes, exit status (negative: killed by that
    signal, as subprocess reports it), wall time in seconds from start to exit."""

    stdout: bytes
    stderr: bytes
    status: int
    elapsed: float
    # Set once the result went through expect_body / expect_partial_then_error /
    # expect_error_only, or was excused by checked_elsewhere(): the pagefetch fixtures fail a
    # test that leaves a run's standard output unchecked.
    _checked: list = field(default_factory=list, compare=False, repr=False)

    @property
    def checked(self) -> bool:
        return bool(self._checked)

    def checked_elsewhere(self, reason: str) -> "Result":
        """Excuses this result from the standard-output check, for a test that deliberately
        looks at something else (a process it killed, output that went to a pipe, an outcome
        only reported). `reason` says why; returns the result."""
        assert reason, "say why the standard output is not checked"
        self._checked.append(reason)
        return self

    def describe(self) -> str:
        shown = self.stdout if len(self.stdout) <= 400 else (
            self.stdout[:200] + b"..." + self.stdout[-200:])
        return (f"status {self.status}, {len(self.stdout)} stdout bytes: {shown!r}, "
                f"stderr: {self.stderr[-2000:]!r}, elapsed {self.elapsed:.2f}s")


def clean_environment(extra: Mapping[str, str | None] | None = None,
                      defaults: Mapping[str, str] | None = None) -> dict[str, str]:
    """PATH from the test's environment, then `defaults`, then `extra`; a None value in `extra`
    removes that variable."""
    env = {name: os.environ[name] for name in _KEPT_VARIABLES if name in os.environ}
    env.update(defaults or {})
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class Process:
    """A started binary whose standard output and error go to files, so that what it wrote so
    far can be read at any time (`stdout_so_far()`), also while it runs or after it is killed."""

    def __init__(self, argv: Sequence[str], env: Mapping[str, str], stdout=None,
                 ignore_sigpipe: bool = False, close_stdout: bool = False, folder: Path | None = None):
        self._folder = Path(tempfile.mkdtemp(prefix="run-", dir=folder))
        self._stdout_path = self._folder / "stdout"
        self._stderr_path = self._folder / "stderr"
        self._own_stdout = stdout is None and not close_stdout
        stdout_target = open(self._stdout_path, "wb") if self._own_stdout else stdout
        stderr_target = open(self._stderr_path, "wb")
        prefix: tuple[str, ...] = ()
        if ignore_sigpipe:
            prefix += _IGNORE_SIGPIPE
        if close_stdout:
            prefix += _CLOSE_STDOUT
        self.started = time.monotonic()
        try:
            # restore_signals=True (the default) gives the child SIGPIPE's default action even
            # though Python ignores it; _IGNORE_SIGPIPE sets it ignored after that.
            self.popen = subprocess.Popen(
                list(prefix) + list(argv), env=dict(env), stdin=subprocess.DEVNULL,
                stdout=stdout_target if stdout_target is not None else subprocess.DEVNULL,
                stderr=stderr_target, close_fds=True, restore_signals=True)
        finally:
            if self._own_stdout:
                stdout_target.close()
            stderr_target.close()
        self.pid = self.popen.pid
        self.ended: float | None = None
        self.results: list[Result] = []  # every Result handed out by wait() and kill()

    def running(self) -> bool:
        return self.popen.poll() is None

    def stdout_so_far(self) -> bytes:
        return self._stdout_path.read_bytes() if self._own_stdout else b""

    def wait(self, timeout: float) -> Result:
        """Waits up to `timeout` seconds for the end; raises subprocess.TimeoutExpired if it is
        still running then (it keeps running: call kill())."""
        self.popen.wait(timeout=timeout)
        return self._result()

    def kill(self) -> Result:
        """Ends the process by SIGKILL (if still running) and returns what it wrote."""
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGKILL)
        self.popen.wait(timeout=10)
        return self._result()

    def _result(self) -> Result:
        if self.ended is None:
            self.ended = time.monotonic()
        result = Result(stdout=self.stdout_so_far(), stderr=self._stderr_path.read_bytes(),
                        status=self.popen.returncode, elapsed=self.ended - self.started)
        self.results.append(result)
        return result

    @property
    def checked(self) -> bool:
        """Whether a Result of this process went through one of the expect_* checks (or was
        excused by Result.checked_elsewhere)."""
        return any(result.checked for result in self.results)


def run(process: Process, timeout: float) -> Result:
    """Waits for `process`; one still running after `timeout` seconds is killed and the test
    fails, showing what it had written."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        result = process.kill()
        raise AssertionError(
            f"still running after {timeout}s and killed: {result.describe()}") from None


# --- the "nothing lost" checks: every test states the exact bytes of standard output ------------

def expect_body(result: Result, body: bytes) -> None:
    """Standard output is exactly `body` and the run succeeded."""
    result._checked.append("expect_body")
    assert result.status == 0 and result.stdout == body, (
        f"expected exit 0 with the {len(body)}-byte body; got {result.describe()}")


def unprintable_in(text: bytes) -> str | None:
    """What keeps `text` from being printable UTF-8 on one line (invalid UTF-8, or the first
    character that is a control, a format character such as a bidirectional override, a line or
    paragraph separator, or a space other than ASCII's), or None when nothing does."""
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"invalid UTF-8: {error}"
    for char in decoded:
        category = unicodedata.category(char)
        if category[0] == "C" or (category[0] == "Z" and char != " "):
            return f"U+{ord(char):04X} ({category}) in {decoded!r}"
    return None


def expect_partial_then_error(result: Result, prefix: bytes, error_substring: str) -> str:
    """Standard output is exactly `prefix` (the body bytes written before the failure), directly
    followed by one error line "Error:  <text>\\n" of printable text, at most
    MAX_ERROR_LINE_BYTES long, which contains
    `error_substring`, and the exit status is 1. Returns the error text (without prefix and
    newline)."""
    result._checked.append("expect_partial_then_error")
    where = f"expected {len(prefix)} body bytes then an error line; got {result.describe()}"
    assert result.status == 1, where
    assert result.stdout[:len(prefix)] == prefix, where
    line = result.stdout[len(prefix):]
    assert line.startswith(ERROR_PREFIX), where
    assert line.endswith(b"\n") and line.count(b"\n") == 1, where
    assert len(line) <= MAX_ERROR_LINE_BYTES, (
        f"the error line is {len(line)} bytes long; {where}")
    unprintable = unprintable_in(line[:-1])
    assert unprintable is None, f"the error line is not printable text: {unprintable}; {where}"
    text = line[len(ERROR_PREFIX):-1].decode("utf-8", "backslashreplace")
    assert text and not text.startswith(" "), where
    assert error_substring in text, f"error text {text!r} lacks {error_substring!r}"
    return text


def expect_error_only(result: Result, error_substring: str, url: str | None = PAGE_URL) -> str:
    """Standard output is one error line and nothing else, exit status 1. With `url` set (the
    page URL by default), the text must read `Get "<url>": <cause>` with a non-empty cause.
    Returns the error text."""
    text = expect_partial_then_error(result, b"", error_substring)
    if url is not None:
        head = f'Get "{url}": '
        assert text.startswith(head) and len(text) > len(head), (
            f"error text {text!r} does not read {head!r} followed by a cause")
    return text
