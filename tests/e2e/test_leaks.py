"""The leak check: complete runs of pagefetch against nginx, with leak detection on, end with
no definite leak. Runs only when PAGEFETCH_LEAK_CHECK names how to detect leaks (scripts/sanitize
sets it); otherwise every test here skips.

    PAGEFETCH_LEAK_CHECK=lsan      PAGEFETCH_BIN is a -DPAGEFETCH_SANITIZE=ON build: its
                                   LeakSanitizer runs at exit
    PAGEFETCH_LEAK_CHECK=valgrind  PAGEFETCH_BIN is a build without sanitizers, configured
                                   with -DPAGEFETCH_NORMAL_EXIT=ON so that it frees what it
                                   built: it runs under valgrind's memcheck

Memory that is still reachable at exit is no leak: OpenSSL's global tables, and whatever a
resolver thread that was left to finish by itself still holds, stay reachable from their
globals and stacks. Only memory that nothing points to any more fails the check."""

import os
import random
import re
import shutil

import pytest

from harness.run import expect_body, expect_error_only, run

MODE = os.environ.get("PAGEFETCH_LEAK_CHECK", "")

pytestmark = [
    pytest.mark.skipif(MODE not in ("lsan", "valgrind"),
                       reason="set PAGEFETCH_LEAK_CHECK=lsan or valgrind to run the leak check"),
    pytest.mark.usefixtures("pagefetch_implemented"),
]

# The exit status that a detected leak gives, distinct from pagefetch's own 0 and 1.
LEAK_STATUS = 99

VALGRIND_ARGS = ("--leak-check=full", "--show-leak-kinds=definite",
                 "--errors-for-leak-kinds=definite", f"--error-exitcode={LEAK_STATUS}",
                 "--num-callers=40")


@pytest.fixture
def run_checked(namespace, pagefetch_bin, pki, launcher, tmp_path):
    """run_checked(timeout) runs pagefetch to its end with leak detection as MODE says, and
    returns the harness Result; a report of a definite leak fails the test."""
    def run_it(timeout: float = 120):
        env = {"SSL_CERT_FILE": str(pki.ca_file)}
        if MODE == "lsan":
            argv = [pagefetch_bin]
            env["ASAN_OPTIONS"] = f"detect_leaks=1:exitcode={LEAK_STATUS}"
            env["LSAN_OPTIONS"] = f"exitcode={LEAK_STATUS}:report_objects=1"
        else:
            valgrind = shutil.which("valgrind")
            if valgrind is None:
                pytest.fail("PAGEFETCH_LEAK_CHECK=valgrind but valgrind is not installed")
            argv = [valgrind, *VALGRIND_ARGS, pagefetch_bin]
        result = run(launcher(argv, env=env), timeout)
        assert result.status != LEAK_STATUS, f"a leak was found: {result.describe()}"
        assert b"LeakSanitizer" not in result.stderr, result.describe()
        return result

    return run_it


def page(size: int) -> bytes:
    """Text that gzip shrinks, the same in every run."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\n"]
    rng = random.Random(size)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def test_http2_gzip_fetch_leaks_nothing(nginx, run_checked):
    body = page(300_000)
    server = nginx(files={"index.html": body}, http2=True, gzip=True)
    expect_body(run_checked(), body)
    [request] = server.requests()
    assert request["server_protocol"] == "HTTP/2.0", request
    assert request["sent_http_content_encoding"] == "gzip", request


def test_http1_chunked_fetch_leaks_nothing(nginx, run_checked):
    body = page(100_000)
    server = nginx(files={"index.html": body}, gzip=True)
    expect_body(run_checked(), body)
    [request] = server.requests()
    assert request["server_protocol"] == "HTTP/1.1", request


def test_redirected_fetch_leaks_nothing(nginx, run_checked):
    nginx(files={"next.html": b"moved here\n"}, http2=True,
          locations="location = / { return 302 /next.html; }")
    expect_body(run_checked(), b"moved here\n")


# The check sees the TLS library's memory: it makes thousands of allocations as it starts, which
# a heap of its own would hide from memcheck, and with them every leak of its objects. (Under
# LeakSanitizer the library has no heap of its own: AddressSanitizer sees every block.)
@pytest.mark.skipif(MODE != "valgrind", reason="memcheck counts the allocations it sees")
def test_the_tls_librarys_allocations_are_seen(nginx, run_checked):
    nginx(files={"index.html": b"page\n"})
    result = run_checked()
    expect_body(result, b"page\n")
    counted = re.search(rb"total heap usage: ([0-9,]+) allocs", result.stderr)
    assert counted, result.describe()
    assert int(counted[1].replace(b",", b"")) > 2000, result.describe()


def test_failed_fetch_leaks_nothing(namespace, run_checked):
    # Nothing listens on 443: the GET fails at connect, and main ends on the error path.
    expect_error_only(run_checked(), "connect")
