"""pagefetch's main paths against nginx and scripted servers: bodies copied byte for byte whatever
the status, failures reported by one error line, and standard output that breaks."""

import hashlib
import os
import random
import signal
import subprocess
import time

import pytest

from harness.faults import answer_once
from harness.run import Result, expect_body, expect_error_only, expect_partial_then_error, run
from harness.strace import strace_argv, writes_to

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")


def random_bytes(size):
    """Incompressible bytes, the same for a size in every run."""
    return random.Random(size).randbytes(size)


@pytest.mark.parametrize("size", [
    0, 1,
    32767, 32768, 32769,  # around the copy buffer of 32 KiB
    65536 + 1,
    1 << 20,
    20 << 20,
])
def test_body_of_any_size_is_copied_exactly(nginx, run_pagefetch, size):
    body = random_bytes(size)
    nginx(files={"index.html": body})
    result = run_pagefetch(timeout=120)
    assert hashlib.sha256(result.stdout).hexdigest() == hashlib.sha256(body).hexdigest(), (
        f"{len(result.stdout)} of {size} bytes; {result.describe()}")
    expect_body(result, body)


@pytest.mark.parametrize("location, body", [
    ('return 200 "fine";', b"fine"),
    ('return 404 "no such page\\n";', b"no such page\n"),
    ('return 500 "server broke";', b"server broke"),
    ('return 503 "busy";', b"busy"),
    ("return 204;", b""),
    ('return 300 "choices";', b"choices"),  # not a redirect: final
])
def test_status_code_does_not_matter(nginx, run_pagefetch, location, body):
    nginx(locations=f"location = / {{ {location} }}")
    expect_body(run_pagefetch(), body)


def test_gzip_body_arrives_decoded(nginx, run_pagefetch):
    body = b"".join(b"line %d of a page that compresses well\n" % i for i in range(20000))
    server = nginx(files={"index.html": body}, gzip=True)
    expect_body(run_pagefetch(), body)
    [request] = server.requests()
    # Shows that the body really travelled gzip-encoded.
    assert request["sent_http_content_encoding"] == "gzip", request
    assert int(request["body_bytes_sent"]) < len(body) // 10, request


# Each suite pagefetch offers (the ECDSA ones: the test certificates have EC keys), with a server
# that allows it alone: every bulk cipher is found and works, in both TLS versions.
@pytest.mark.parametrize("server_extra", [
    "ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;",
    "ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;",
    "ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_CHACHA20_POLY1305_SHA256;",
    "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256;",
    "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384;",
    "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305;",
], ids=["tls13-aes128", "tls13-aes256", "tls13-chacha20", "tls12-aes128", "tls12-aes256",
        "tls12-chacha20"])
def test_every_offered_cipher_suite_completes_a_fetch(nginx, run_pagefetch, server_extra):
    body = random_bytes(100_000)
    nginx(files={"index.html": body}, server_extra=server_extra)
    expect_body(run_pagefetch(), body)


# An installation that lost a library only some runs use: a file of its name that is no shared
# object, found first through LD_LIBRARY_PATH. A run that does not need the library never opens
# it (a gzip-coded body of no bytes has nothing to decode); one that does fails with one line that
# names it, before any body byte.
@pytest.mark.parametrize("http2, gzip, body, error", [
    (False, False, b"a page that compresses well\n" * 100, None),
    (True, False, b"a page that compresses well\n" * 100,
     'Get "https://example.com/": http2: cannot load libnghttp2.so.14: '
     "{folder}/libnghttp2.so.14: file too short"),
    (False, True, b"a page that compresses well\n" * 100,
     "gzip: cannot load libisal.so.2: {folder}/libisal.so.2: file too short"),
    (False, True, b"", None),
], ids=["http1.1 uncoded", "h2", "gzip", "gzip-coded, no body byte"])
def test_a_broken_library_fails_only_the_runs_that_use_it(nginx, run_pagefetch, tmp_path, http2,
                                                         gzip, body, error):
    folder = tmp_path / "broken-libraries"
    folder.mkdir()
    for name in ("libnghttp2.so.14", "libisal.so.2"):
        (folder / name).write_bytes(b"not a library\n")
    if body:
        server = nginx(files={"index.html": body}, http2=http2, gzip=gzip)
    else:
        server = nginx(locations="location = / { add_header Content-Encoding gzip; return 204; }")
    result = run_pagefetch(env={"LD_LIBRARY_PATH": str(folder)})
    if gzip:
        [request] = server.requests()
        assert request["sent_http_content_encoding"] == "gzip", request
    if error is None:
        expect_body(result, body)
    else:
        expected = error.format(folder=folder)
        assert expect_error_only(result, expected, url=None) == expected, result.describe()


def test_request_names_the_page(raw_tls_server, run_pagefetch):
    def answer(conn):
        conn.read_head()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage")
        conn.close()

    server = raw_tls_server(answer)
    expect_body(run_pagefetch(), b"page")
    [head] = server.requests
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0] == "GET / HTTP/1.1", head
    fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip()
              for line in lines[1:] if line}
    assert fields["host"] == "example.com", head
    assert fields["accept-encoding"] == "gzip", head
    assert fields["user-agent"].endswith("/1.1"), head
    assert server.connections[0].server_name == "example.com"


@pytest.mark.parametrize("args", [("--help",), ("-o", "/tmp/elsewhere"), ("https://other.example/",)])
def test_arguments_change_nothing(nginx, run_pagefetch, args):
    server = nginx(files={"index.html": b"the page\n"})
    expect_body(run_pagefetch(args=args), b"the page\n")
    assert [r["http_host"] for r in server.requests()] == ["example.com"]
    assert not os.path.exists("/tmp/elsewhere")


def test_unresolvable_host(hosts, run_pagefetch):
    hosts.drop("example.com")
    expect_error_only(run_pagefetch(), "")


# A default thread stack larger than the address space: no thread can be created, as when the
# process limit is reached. (RLIMIT_NPROC does not bind root, which the namespace maps us to, and
# no other uid is mapped there; an oversized RLIMIT_STACK, the default size of a new thread's
# stack, fails pthread_create with EAGAIN for any user.)
NO_THREADS = ["prlimit", f"--stack={120 << 40}", "--"]


@pytest.mark.parametrize("proxy", [None, "http://proxy.example:3128"], ids=["origin", "proxy"])
def test_resolver_thread_that_cannot_start_is_an_error_line(namespace, launcher, pagefetch_bin,
                                                            pki, proxy):
    env = {"SSL_CERT_FILE": str(pki.ca_file), "HTTPS_PROXY": proxy}
    result = run(launcher(NO_THREADS + [pagefetch_bin], env=env), 30)
    host = "proxy.example" if proxy else "example.com"
    text = expect_error_only(result, f"lookup {host}: ")
    assert text.endswith("resource temporarily unavailable"), text
    assert result.stderr == b"", result.describe()


def test_connection_refused(namespace, run_pagefetch):
    expect_error_only(run_pagefetch(), "connection refused")


def test_silent_server_times_the_handshake_out(silent_tcp_server, run_pagefetch):
    server = silent_tcp_server()
    result = run_pagefetch(timeout=60)
    expect_error_only(result, "TLS handshake timeout")
    assert 9.5 <= result.elapsed <= 15, result.describe()
    assert server.accepted == 1


def test_waits_on_a_server_that_never_answers(raw_tls_server, start_pagefetch):
    def never_answer(conn):
        conn.read_head()
        conn.stall()

    server = raw_tls_server(never_answer)
    process = start_pagefetch()
    deadline = time.monotonic() + 60
    while not server.requests and time.monotonic() < deadline and process.running():
        time.sleep(0.05)
    time.sleep(3)
    assert process.running(), process.kill().describe()
    result = process.kill().checked_elsewhere("killed while it waited: nothing written yet")
    assert (result.status, result.stdout) == (-signal.SIGKILL, b""), result.describe()
    assert len(server.requests) == 1


@pytest.mark.parametrize("ignore_sigpipe", [False, True], ids=["sigpipe_default", "sigpipe_ignored"])
@pytest.mark.parametrize("read_before_exit", [0, 100_000])
def test_reader_that_exits_early_ends_it_by_sigpipe(nginx, start_pagefetch, ignore_sigpipe,
                                                    read_before_exit):
    nginx(files={"index.html": random_bytes(20 << 20)})
    read_end, write_end = os.pipe()
    if read_before_exit == 0:
        os.close(read_end)
    try:
        process = start_pagefetch(stdout=write_end, ignore_sigpipe=ignore_sigpipe)
    finally:
        os.close(write_end)
    if read_before_exit:
        got = 0
        deadline = time.monotonic() + 30
        while got < read_before_exit and time.monotonic() < deadline:
            chunk = os.read(read_end, read_before_exit - got)
            if not chunk:
                break
            got += len(chunk)
        os.close(read_end)
        assert got == read_before_exit
    result = process.wait(60).checked_elsewhere("standard output was a pipe that closed")
    assert (result.status, result.stderr) == (-signal.SIGPIPE, b""), result.describe()


def read_slowly(fd, seconds=60):
    """What pipe `fd` carries up to its end, read in small bites with pauses in between, so that
    the writer finds the pipe full again and again (at most `seconds` long)."""
    chunks = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        chunks.append(chunk)
        time.sleep(0.002)
    return b"".join(chunks)


@pytest.mark.parametrize("ending", ["whole", "cut"])
def test_non_blocking_standard_output_is_waited_on(nginx, raw_tls_server, start_pagefetch,
                                                   ending):
    # The parent left the pipe O_NONBLOCK (as event-loop parents do): a full pipe is waited on
    # like a blocking write would be, for the body and for the error line after it.
    body = random_bytes(1 << 20)
    if ending == "whole":
        nginx(files={"index.html": body})
    else:
        head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(body) + 1}\r\n\r\n".encode()
        raw_tls_server(answer_once(head + body, ending="close"))
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        process = start_pagefetch(stdout=write_end)
    finally:
        os.close(write_end)
    try:
        received = read_slowly(read_end)
    finally:
        os.close(read_end)
    result = process.wait(60).checked_elsewhere("standard output was a pipe, read here")
    piped = Result(stdout=received, stderr=result.stderr, status=result.status,
                   elapsed=result.elapsed)
    if ending == "whole":
        expect_body(piped, body)
    else:
        expect_partial_then_error(piped, body, "unexpected EOF")


def test_full_disk_fails_the_copy(nginx, launcher, pagefetch_bin, pki, tmp_path):
    # The body's write fails with ENOSPC: exit 1; the error line's own write fails too, so
    # strace is the only witness of its text.
    nginx(files={"index.html": b"body bytes"})
    trace = tmp_path / "trace"
    with open("/dev/full", "wb") as full:
        result = launcher(strace_argv(trace) + [pagefetch_bin],
                          env={"SSL_CERT_FILE": str(pki.ca_file)}, stdout=full).wait(60)
    assert (result.status, result.stderr) == (1, b""), result.describe()
    assert writes_to(trace) == [
        'write(1, "body bytes", 10) = -1 ENOSPC (No space left on device)',
        'write(1, "Error:  write /dev/stdout: no space left on device\\n", 51)'
        ' = -1 ENOSPC (No space left on device)',
    ]


@pytest.mark.parametrize("make", [
    lambda pki: pki.unknown_ca(),
    lambda pki: pki.self_signed(),
    lambda pki: pki.wrong_name(),
    lambda pki: pki.ip_only(),  # valid for 127.0.0.1, not for example.com
    lambda pki: pki.expired(),
    lambda pki: pki.not_yet_valid(),
], ids=["unknown_ca", "self_signed", "wrong_name", "ip_only", "expired", "not_yet_valid"])
def test_rejected_certificate(nginx, pki, run_pagefetch, make):
    server = nginx(cert=make(pki), files={"index.html": b"must not be shown"})
    expect_error_only(run_pagefetch(), "certificate")
    assert server.requests() == []


@pytest.mark.parametrize("cert_file, cert_dir", [
    ("ca", None),
    # The store lacks the intermediate: every file of the folder is read, then the root found.
    ("unrelated", "hashed_dir"),
    ("unrelated", "ca_dir"),
])
def test_intermediate_sent_by_the_server_completes_the_chain(nginx, pki, run_pagefetch, trust,
                                                            cert_file, cert_dir):
    nginx(cert=pki.with_intermediate(), files={"index.html": b"chained"})
    expect_body(run_pagefetch(env={"SSL_CERT_FILE": trust(cert_file),
                                   "SSL_CERT_DIR": trust(cert_dir)}), b"chained")


@pytest.fixture
def trust(pki, tmp_path):
    """Names for trust-store settings: "ca" (the test root as a file), "unrelated" (another
    root), "ca_dir" (a folder holding the test root under a plain, non-hashed name),
    "hashed_dir" (the same as the system's hashing tool lays it out: the root's subject-hash
    name a link to the plain name), "unrelated_dir", "empty_dir", "missing" (a path that does
    not exist)."""
    ca_dir = tmp_path / "ca-dir"
    ca_dir.mkdir()
    (ca_dir / "test-root.pem").write_bytes(pki.ca_file.read_bytes())
    hashed_dir = tmp_path / "hashed-dir"
    hashed_dir.mkdir()
    (hashed_dir / "test-root.pem").write_bytes(pki.ca_file.read_bytes())
    subject_hash = subprocess.run(
        ["openssl", "x509", "-noout", "-subject_hash", "-in", str(pki.ca_file)],
        capture_output=True, text=True, check=True, timeout=30).stdout.strip()
    (hashed_dir / f"{subject_hash}.0").symlink_to("test-root.pem")
    unrelated_dir = tmp_path / "unrelated-dir"
    unrelated_dir.mkdir()
    (unrelated_dir / "other.pem").write_bytes(pki.unrelated_ca_file.read_bytes())
    empty_dir = tmp_path / "empty-dir"
    empty_dir.mkdir()
    paths = {"ca": pki.ca_file, "unrelated": pki.unrelated_ca_file, "ca_dir": ca_dir,
             "hashed_dir": hashed_dir, "unrelated_dir": unrelated_dir, "empty_dir": empty_dir,
             "missing": tmp_path / "missing"}

    def resolve(value):
        if value is None:
            return None
        return ":".join(str(paths[name]) for name in value.split(":"))

    return resolve


UNKNOWN_ISSUER = "x509: unable to get local issuer certificate"


@pytest.mark.parametrize("cert_file, cert_dir, outcome", [
    ("ca", None, True),
    ("unrelated", None, UNKNOWN_ISSUER),
    # No bundle at all, and the system's roots lack the test CA: the mistyped variable is named
    # although the system's directories gave roots.
    ("missing", None,
     'x509: no trusted roots could be read from SSL_CERT_FILE "{missing}" (no such file or '
     'directory)'),
    (None, None, UNKNOWN_ISSUER),  # the system's roots only
    (None, "ca_dir", True),  # any file name in the folder counts, not only hashed ones
    (None, "empty_dir", 'x509: no trusted roots could be read from SSL_CERT_DIR "{empty_dir}"'),
    (None, "unrelated_dir:ca_dir", True),  # every folder of the list is read
    (None, "missing:ca_dir", True),
    # A mistyped folder of the list is named, though the other folder and the bundle gave roots.
    (None, "missing:unrelated_dir",
     'x509: no trusted roots could be read from "{missing}" in SSL_CERT_DIR'),
    ("unrelated", "ca_dir", True),  # the bundle's roots and the folders' together
    ("ca", "unrelated_dir", True),
    ("missing", "ca_dir", True),
    ("unrelated", "unrelated_dir", UNKNOWN_ISSUER),
    ("missing", "unrelated_dir",
     'x509: no trusted roots could be read from SSL_CERT_FILE "{missing}" (no such file or '
     'directory)'),
])
def test_trust_store_from_the_environment(nginx, run_pagefetch, trust, cert_file, cert_dir,
                                          outcome):
    nginx(files={"index.html": b"trusted page"})
    result = run_pagefetch(env={"SSL_CERT_FILE": trust(cert_file),
                                "SSL_CERT_DIR": trust(cert_dir)})
    if outcome is True:
        expect_body(result, b"trusted page")
    else:
        expect_error_only(result, "tls: failed to verify certificate: " + outcome.format(
            missing=trust("missing"), empty_dir=trust("empty_dir")))


@pytest.mark.parametrize("kind", ["fifo", "directory", "device", "missing"])
def test_an_unreadable_tls_library_configuration_is_not_waited_on(nginx, run_pagefetch, tmp_path,
                                                                 kind):
    # The TLS library reads the file OPENSSL_CONF names when it starts; a FIFO that nobody
    # writes to would hold that read forever.
    nginx(files={"index.html": b"configured page"})
    conf = {"fifo": tmp_path / "fifo", "directory": tmp_path, "device": "/dev/zero",
            "missing": tmp_path / "missing.cnf"}[kind]
    if kind == "fifo":
        os.mkfifo(conf)
    expect_body(run_pagefetch(env={"OPENSSL_CONF": str(conf)}, timeout=20), b"configured page")


# A TLS library configuration whose only provider cannot be loaded: no TLS context can be made.
NO_CIPHERS_CONF = ("openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                   "missing = missing\n[missing]\nactivate = 1\n")


@pytest.mark.parametrize("step, proxy, error", [
    ("handshake", None, "tls: creating the context: library has no ciphers"),
    ("connect", None, "dial tcp 127.0.0.1:443: connect: connection refused"),
    ("lookup", None, "lookup example.com: no such host"),
    ("connect", "http://127.0.0.1:9",
     "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: connection refused"),
    ("connect", "https://127.0.0.1:9",
     "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: connection refused"),
    ("connect", "socks5://127.0.0.1:9",
     "socks connect tcp: dial tcp 127.0.0.1:9: connect: connection refused"),
])
def test_a_tls_context_that_cannot_be_made_fails_after_the_steps_before_it(
        nginx, hosts, run_pagefetch, tmp_path, step, proxy, error):
    # The context is made while the connection is set up; its failure still shows only where the
    # handshake would have begun, and never hides the failure of an earlier step.
    if step == "handshake":
        nginx(files={"index.html": b"must not be shown"})
    elif step == "lookup":
        hosts.drop("example.com")
    conf = tmp_path / "openssl.cnf"
    conf.write_text(NO_CIPHERS_CONF)
    result = run_pagefetch(env={"OPENSSL_CONF": str(conf), "HTTPS_PROXY": proxy})
    text = expect_error_only(result, error)
    assert text.endswith(error), text


@pytest.mark.parametrize("kind, why", [
    ("directory", "is a directory"),
    ("fifo", "not a regular file"),  # nobody writes to it: reading must not wait for a writer
    ("device", "not a regular file"),  # /dev/zero never ends
    ("unreadable", "permission denied"),
    ("empty", "no certificate in it"),
    ("no_certificate", "no certificate in it"),
    ("no_descriptors_left", "too many open files"),
])
def test_unusable_trust_store_is_named(nginx, pki, run_pagefetch, launcher, pagefetch_bin,
                                       tmp_path, kind, why):
    nginx(files={"index.html": b"must not be shown"})
    empty_dir = tmp_path / "empty-dir"
    empty_dir.mkdir()
    cert_file = {"directory": empty_dir, "fifo": tmp_path / "fifo", "device": "/dev/zero",
                 "unreadable": tmp_path / "locked.pem", "empty": tmp_path / "empty.pem",
                 "no_certificate": tmp_path / "notes.pem",
                 "no_descriptors_left": pki.ca_file}[kind]
    if kind == "fifo":
        os.mkfifo(cert_file)
    elif kind == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads a file whatever its mode, and the test namespace maps no "
                        "other user to run as")
        cert_file.write_bytes(pki.ca_file.read_bytes())
        cert_file.chmod(0)
    elif kind in ("empty", "no_certificate"):
        cert_file.write_bytes(b"" if kind == "empty" else b"a note, no certificate\n")
    env = {"SSL_CERT_FILE": str(cert_file), "SSL_CERT_DIR": str(empty_dir)}
    if kind == "no_descriptors_left":
        # Standard input, output and error, and the connection: nothing left for the bundle.
        result = run(launcher(["prlimit", "--nofile=4", "--", pagefetch_bin], env=env), 30)
    else:
        result = run_pagefetch(env=env, timeout=30)
    expect_error_only(result, "tls: failed to verify certificate: x509: no trusted roots could be "
                      f'read from SSL_CERT_FILE "{cert_file}" ({why}) or SSL_CERT_DIR '
                      f'"{empty_dir}"')
