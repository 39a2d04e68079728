"""greeter: the exact greeting line, whatever the arguments and wherever standard output leads."""

import os
import re
import signal

import pytest

from harness.run import expect_body
from harness.strace import strace_argv, writes_to

GREETING = b"Hello World\n"


@pytest.mark.parametrize("args", [
    (),
    ("--help",),
    ("-v", "extra", "arguments"),
    ("",),  # an empty argument is still an argument
    ("Hello", "World"),
])
def test_writes_exactly_the_greeting_to_a_file(run_greeter, args):
    expect_body(run_greeter(args=args), GREETING)


def traced_writes(launcher, greeter_bin, trace, **options):
    """Runs greeter under strace; returns its result and its writes to standard output."""
    result = launcher(strace_argv(trace) + [greeter_bin], **options).wait(60)
    return result, writes_to(trace)


def test_greeting_is_one_write_of_twelve_bytes(launcher, greeter_bin, tmp_path):
    result, writes = traced_writes(launcher, greeter_bin, tmp_path / "trace")
    expect_body(result, GREETING)
    assert writes == ['write(1, "Hello World\\n", 12) = 12']


def test_closed_output_gets_no_bytes(launcher, greeter_bin, tmp_path):
    # Descriptor 1 closed before start: no write to it may succeed, nor one land in a file or
    # socket that took descriptor 1's place.
    result, writes = traced_writes(launcher, greeter_bin, tmp_path / "trace", close_stdout=True)
    assert (result.status, result.stderr) == (0, b""), result.describe()
    assert not [w for w in writes if not re.search(r"= -1 ", w)], writes


@pytest.mark.parametrize("case", ["closed", "dev_full"])
def test_failed_write_is_ignored(launcher, greeter_bin, case):
    # Standard output closed before start (`>&-`), or a full disk behind it: no message anywhere,
    # exit status 0.
    if case == "closed":
        result = launcher([greeter_bin], close_stdout=True).wait(30)
    else:
        with open("/dev/full", "wb") as full:
            result = launcher([greeter_bin], stdout=full).wait(30)
    assert (result.status, result.stderr) == (0, b""), result.describe()


@pytest.mark.parametrize("ignore_sigpipe", [False, True], ids=["sigpipe_default", "sigpipe_ignored"])
def test_reader_already_gone_ends_it_by_sigpipe(launcher, greeter_bin, ignore_sigpipe):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        process = launcher([greeter_bin], stdout=write_end, ignore_sigpipe=ignore_sigpipe)
    finally:
        os.close(write_end)
    result = process.wait(30)
    assert (result.status, result.stderr) == (-signal.SIGPIPE, b""), result.describe()
