"""Fixtures of the end-to-end suite.

Each test file runs as its own ctest test under tests/e2e/run_in_namespace, in a private
network namespace where loopback belongs to it: servers bind 127.0.0.1:443, and /etc/hosts maps
example.com (the page host), www.example.com, other.example, xn--bcher-kva.example to
127.0.0.1, dual.example to 127.0.0.1 and ::1, v6only.example to ::1, proxy.example to 127.0.0.2.

The binaries under test come from PAGEFETCH_BIN and GREETER_BIN, run unmodified. Helpers that
check output are plain functions in harness.run: expect_body, expect_partial_then_error,
expect_error_only.

A test uses the fixtures like this:

    def test_not_found_body_is_copied(nginx, run_pagefetch):
        nginx(locations='location = / { return 404 "gone"; }')
        expect_body(run_pagefetch(), b"gone")
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Callable

import pytest

from harness.pki import Pki, ServerCert
from harness.run import Process, Result, clean_environment, run
from harness.servers import Nginx, RawServer, SilentTcpServer, start_nginx

NAMESPACE_UNAVAILABLE = "unprivileged user namespaces are not available here"


def pytest_configure(config):
    # Inside the namespace each run has a folder of its own: keep pytest's temporary folders
    # there, so that files run in parallel never share (or clean up) each other's.
    work = os.environ.get("PAGEFETCH_E2E_HOSTS")
    if work and not config.option.basetemp:
        config.option.basetemp = str(Path(work).parent / "pytest")


def _binary(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set: run the suite through ctest, or set it to the built "
                    f"binary", pytrace=False)
    path = Path(value)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{variable}={value} is not an executable file", pytrace=False)
    return path


@pytest.fixture(scope="session")
def pagefetch_bin() -> Path:
    """Path of the pagefetch binary under test (from PAGEFETCH_BIN)."""
    return _binary("PAGEFETCH_BIN")


@pytest.fixture(scope="session")
def greeter_bin() -> Path:
    """Path of the greeter binary under test (from GREETER_BIN)."""
    return _binary("GREETER_BIN")


@pytest.fixture(scope="session")
def namespace() -> None:
    """Skips the test unless it runs inside the private namespace of run_in_namespace (with the
    reason that unprivileged user namespaces are not available); under CI (CI=true) the test
    fails instead, so that a machine without namespaces cannot pass CI untested. Every fixture
    that binds a port or relies on the test hosts file depends on it."""
    if os.environ.get("PAGEFETCH_E2E_NAMESPACE") != "1":
        if os.environ.get("CI") == "true":
            pytest.fail(f"{NAMESPACE_UNAVAILABLE}, and under CI (CI=true) the end-to-end tests "
                        f"must run, not skip", pytrace=False)
        pytest.skip(NAMESPACE_UNAVAILABLE)


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> Pki:
    """The run's test PKI (harness.pki.Pki), made once per session:
      pki.ca_file            the test root CA, PEM (SSL_CERT_FILE of run_pagefetch by default)
      pki.leaf               ServerCert for example.com, www.example.com, other.example,
                             localhost and 127.0.0.1 (cert_file with chain, key_file)
      pki.unrelated_ca_file  a root that signed none of the default certificates
      pki.expired(), not_yet_valid(), wrong_name(), self_signed(), unknown_ca(),
      with_intermediate(), ip_only(ip), unrelated_ca_leaf(), issue(stem, dns_names, ips, ...)
                             mint another ServerCert on demand."""
    return Pki(tmp_path_factory.mktemp("pki"))


class HostsFile:
    """The namespace's /etc/hosts, rewritable in place by one test (restored afterwards)."""

    def __init__(self, path: Path, default: str):
        self.path = path
        self.default = default

    @property
    def text(self) -> str:
        return self.path.read_text()

    def write(self, text: str) -> None:
        # In place, not by rename: /etc/hosts is a bind mount of this very file.
        with open(self.path, "w") as f:
            f.write(text)

    def add(self, address: str, *names: str) -> None:
        self.write(self.text + f"{address} {' '.join(names)}\n")

    def drop(self, *names: str) -> None:
        """Removes `names` from every line (a line left without names goes)."""
        lines = []
        for line in self.text.splitlines():
            fields = line.split()
            kept = [fields[0]] + [n for n in fields[1:] if n not in names] if fields else []
            if len(kept) > 1:
                lines.append(" ".join(kept))
        self.write("\n".join(lines) + "\n")

    def restore(self) -> None:
        self.write(self.default)


@pytest.fixture
def hosts(namespace) -> HostsFile:
    """The hosts file of the namespace for this test: hosts.drop("example.com") makes the page
    host unresolvable, hosts.add("127.0.0.3", "x.example") adds a name, hosts.write(text)
    replaces it all. The default mapping is back after the test."""
    hosts_file = HostsFile(Path(os.environ["PAGEFETCH_E2E_HOSTS"]),
                           Path(os.environ["PAGEFETCH_E2E_HOSTS_DEFAULT"]).read_text())
    yield hosts_file
    hosts_file.restore()


@pytest.fixture
def launcher(tmp_path) -> Callable[..., Process]:
    """launcher(argv, env=None, stdout=None, ignore_sigpipe=False, close_stdout=False) starts a
    program and returns a harness.run.Process (pid, running(), stdout_so_far(), wait(timeout),
    kill()). The environment is PATH plus `env` (None values drop a variable); standard input
    is /dev/null. stdout=None captures standard output to a file; otherwise it is a file object
    or descriptor (an open /dev/full, a pipe's write end). ignore_sigpipe starts the program with
    SIGPIPE ignored (else it has the default action); close_stdout starts it with descriptor 1
    closed. Whatever is still running at the end of the test is killed by its PID."""
    started: list[Process] = []

    def launch(argv, env=None, stdout=None, ignore_sigpipe=False, close_stdout=False) -> Process:
        process = Process([str(a) for a in argv], clean_environment(env), stdout=stdout,
                          ignore_sigpipe=ignore_sigpipe, close_stdout=close_stdout,
                          folder=tmp_path)
        started.append(process)
        return process

    yield launch
    for process in started:
        process.kill()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Remembers whether the test's body passed, for the checks that fixtures make at teardown.
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.e2e_call_passed = report.passed


def _unchecked_runs(request, processes: list[Process]) -> None:
    """Fails a test that passed although the standard output of one of its pagefetch runs was
    never stated (by expect_body, expect_partial_then_error or expect_error_only)."""
    if not getattr(request.node, "e2e_call_passed", False):
        return  # failed or skipped already: nothing to add
    unchecked = [p for p in processes if not p.checked]
    if unchecked:
        shown = "; ".join(r.describe() for p in unchecked for r in p.results[-1:]) or (
            "its result was never collected")
        pytest.fail(f"{len(unchecked)} pagefetch run(s) whose standard output no expect_* "
                    f"helper checked (or Result.checked_elsewhere excused): {shown}",
                    pytrace=False)


@pytest.fixture
def start_pagefetch(request, namespace, pagefetch_bin, pki, launcher) -> Callable[..., Process]:
    """start_pagefetch(args=(), env=None, **launcher options) starts pagefetch and returns the
    Process without waiting. The environment is PATH, SSL_CERT_FILE=pki.ca_file, then `env`
    (a None value removes a variable, e.g. {"SSL_CERT_FILE": None}).

    Nothing lost: a Result that the Process gives (wait(), kill()) must go through one of
    expect_body / expect_partial_then_error / expect_error_only, or be excused by
    result.checked_elsewhere(reason); a passing test with a run whose standard output was never
    checked fails at teardown."""
    started: list[Process] = []

    def start(args=(), env=None, **options) -> Process:
        merged = {"SSL_CERT_FILE": str(pki.ca_file)}
        merged.update(env or {})
        process = launcher([pagefetch_bin, *args], env=merged, **options)
        started.append(process)
        return process

    yield start
    _unchecked_runs(request, started)


@pytest.fixture
def run_pagefetch(start_pagefetch) -> Callable[..., Result]:
    """run_pagefetch(args=(), env=None, timeout=60, **launcher options) runs pagefetch to its end
    and returns a harness.run.Result (stdout bytes, stderr bytes, status: negative for a
    signal, elapsed seconds). A run still going after `timeout` seconds is killed and fails the
    test. Check the result with expect_body / expect_partial_then_error / expect_error_only
    (a passing test with an unchecked result fails at teardown)."""

    def run_it(args=(), env=None, timeout: float = 60, **options) -> Result:
        return run(start_pagefetch(args=args, env=env, **options), timeout)

    return run_it


@pytest.fixture
def run_greeter(greeter_bin, launcher) -> Callable[..., Result]:
    """run_greeter(args=(), timeout=30, **launcher options) runs greeter to its end; needs no
    namespace."""

    def run_it(args=(), timeout: float = 30, **options) -> Result:
        return run(launcher([greeter_bin, *args], **options), timeout)

    return run_it


@pytest.fixture
def nginx(namespace, pki, tmp_path) -> Callable[..., Nginx]:
    """nginx(files=None, http2=False, gzip=False, locations="", server_extra="", http_extra="",
    cert=pki.leaf, address="127.0.0.1", port=443, plain_port=None, also_ipv6=False) starts
    Debian's nginx and returns a harness.servers.Nginx once it accepts connections.

    files: {"index.html": bytes, "a/b.txt": bytes} written into the docroot; "/" serves
      index.html (404 if there is none).
    http2: offer h2 by ALPN on the TLS listener. gzip: gzip every type, from 1 byte up.
    locations / server_extra: text put inside the server block, e.g.
      'location = / { return 301 /next; }'. http_extra: text inside the http block.
    port: the TLS port (None for no TLS listener); plain_port: a plain-HTTP port as well.
    also_ipv6: listen on [::1] with the same ports too.
    The result has .requests() (one dict per request from the access log: request,
    server_protocol, status, http_host, http_user_agent, http_accept_encoding, http_referer,
    http_authorization, ssl_server_name, sent_http_content_encoding, body_bytes_sent),
    .error_log(), .root and .pid. Every nginx
    started is stopped by its PID at the end of the test."""
    servers: list[Nginx] = []

    def start(cert: ServerCert | None = None, **options) -> Nginx:
        folder = tmp_path / f"nginx-{len(servers)}"
        server = start_nginx(folder, cert or pki.leaf, **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def _check_handlers(servers: list[RawServer]) -> None:
    errors = [e for s in servers for e in s.handler_errors]
    if errors:
        raise AssertionError(f"a server handler failed: {errors[0]!r}") from errors[0]


@pytest.fixture
def raw_tls_server(namespace, pki) -> Callable[..., RawServer]:
    """raw_tls_server(handler, alpn=("http/1.1",), cert=pki.leaf, address="127.0.0.1",
    port=443, tls=True) starts a harness.servers.RawServer: each accepted connection, after the
    TLS handshake, goes to handler(conn) in its own thread. conn (harness.servers.Connection)
    offers read_head(), read_some(), send(bytes), close() (close_notify + FIN), drop() (FIN
    only), reset() (RST by SO_LINGER 0), stall(seconds=None: until the server stops), and
    .received, .server_name (SNI), .alpn. alpn=None selects no protocol; ("h2",) is for HTTP/2
    servers written with python3-h2. tls=False makes a plain TCP server. port=0 picks a free
    port (server.port). ciphers="DEFAULT:@SECLEVEL=0" lets the server use a weak key.
    The server records .requests (heads read), .connections,
    .handshake_errors. It is stopped at the end of the test, and an exception raised by the
    handler (an assert in it, say) then fails the test."""
    servers: list[RawServer] = []

    def start(handler, alpn=("http/1.1",), cert: ServerCert | None = None, **options):
        tls = options.get("tls", True)
        server = RawServer(handler, cert=(cert or pki.leaf) if tls else None, alpn=alpn,
                           **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
    _check_handlers(servers)


@pytest.fixture
def raw_tcp_server(raw_tls_server) -> Callable[..., RawServer]:
    """raw_tcp_server(handler, address="127.0.0.1", port=443): raw_tls_server without TLS, for
    plain-HTTP targets, proxies and servers that speak garbage instead of TLS."""

    def start(handler, **options) -> RawServer:
        return raw_tls_server(handler, alpn=None, tls=False, **options)

    return start


@pytest.fixture
def silent_tcp_server(namespace) -> Callable[..., SilentTcpServer]:
    """silent_tcp_server(address="127.0.0.1", port=443) accepts TCP connections and never sends
    a byte (.accepted counts them); stopped at the end of the test."""
    servers: list[SilentTcpServer] = []

    def start(**options) -> SilentTcpServer:
        server = SilentTcpServer(**options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def pagefetch_implemented(namespace, pagefetch_bin) -> None:
    """Skips while pagefetch is a stub that answers every run with "not implemented yet" (probed
    once per session; nothing listens then, so the probe ends at once). PAGEFETCH_E2E_FORCE=1
    runs the tests anyway."""
    if os.environ.get("PAGEFETCH_E2E_FORCE") == "1":
        return
    probe = subprocess.run([str(pagefetch_bin)], stdin=subprocess.DEVNULL,
                           capture_output=True, env=clean_environment(), timeout=60)
    if b"not implemented yet" in probe.stdout:
        pytest.skip("pagefetch is not implemented yet")
