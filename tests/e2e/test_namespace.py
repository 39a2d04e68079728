"""The test network itself: names resolve to loopback only, nothing leaves the namespace, and the
servers the suite starts present certificates that verify against the test CA (and the broken
ones fail as their names say)."""

import socket
import ssl
import subprocess
from pathlib import Path

import pytest

from harness.servers import free_port


def addresses(name):
    infos = socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM)
    return sorted({info[4][0] for info in infos})


@pytest.mark.parametrize("name, expected", [
    ("example.com", ["127.0.0.1"]),
    ("www.example.com", ["127.0.0.1"]),
    ("other.example", ["127.0.0.1"]),
    ("xn--bcher-kva.example", ["127.0.0.1"]),  # bücher.example
    ("dual.example", ["127.0.0.1", "::1"]),
    ("v6only.example", ["::1"]),
    ("proxy.example", ["127.0.0.2"]),
])
def test_test_names_resolve_to_loopback(namespace, name, expected):
    assert addresses(name) == expected


@pytest.mark.parametrize("name", ["www.debian.org", "example.org", "nosuchhost.invalid"])
def test_other_names_do_not_resolve(namespace, name):
    # Only the hosts file answers: no name server is reachable or configured.
    with pytest.raises(socket.gaierror):
        socket.getaddrinfo(name, 443)


def test_hosts_fixture_drops_and_restores(hosts):
    hosts.drop("example.com")
    with pytest.raises(socket.gaierror):
        socket.getaddrinfo("example.com", 443)
    assert addresses("www.example.com") == ["127.0.0.1"]
    hosts.restore()
    assert addresses("example.com") == ["127.0.0.1"]


def test_only_loopback_exists(namespace):
    assert [name for _, name in socket.if_nameindex()] == ["lo"]


def test_whole_loopback_range_is_reachable(raw_tcp_server):
    server = raw_tcp_server(lambda conn: conn.send(b"here"), address="127.0.0.2", port=443)
    with socket.create_connection(("proxy.example", server.port), timeout=5) as client:
        assert client.recv(16) == b"here"


def s_client(ca_file, name="example.com", port=443, alpn=None):
    """openssl s_client as a reference TLS client: returns (exit status, output)."""
    argv = ["openssl", "s_client", "-connect", f"{name}:{port}", "-servername", name,
            "-verify_return_error", "-verify_hostname", name, "-CAfile", str(ca_file)]
    if alpn:
        argv += ["-alpn", alpn]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def read_to_end(conn):
    while conn.read_some():
        pass


@pytest.mark.parametrize("http2, alpn", [(False, "http/1.1"), (True, "h2")])
def test_nginx_verifies_against_the_test_ca_only(nginx, pki, http2, alpn):
    nginx(files={"index.html": b"page"}, http2=http2)
    status, output = s_client(pki.ca_file, alpn="h2,http/1.1")
    assert status == 0 and "Verify return code: 0 (ok)" in output, output
    assert f"ALPN protocol: {alpn}" in output, output
    status, output = s_client(pki.unrelated_ca_file)
    assert status != 0 and "unable to get local issuer certificate" in output, output


def test_nginx_serves_the_docroot(nginx, pki):
    body = bytes(range(256)) * 100
    server = nginx(files={"index.html": body},
                   locations='location = /missing { return 404 "not here"; }')
    context = ssl.create_default_context(cafile=str(pki.ca_file))
    for path, status, expected in [("/", 200, body), ("/missing", 404, b"not here")]:
        with socket.create_connection(("example.com", 443), timeout=10) as tcp:
            with context.wrap_socket(tcp, server_hostname="example.com") as tls:
                tls.sendall(f"GET {path} HTTP/1.0\r\nHost: example.com\r\n\r\n".encode())
                response = b""
                while chunk := tls.recv(65536):
                    response += chunk
        head, _, got = response.partition(b"\r\n\r\n")
        assert head.startswith(f"HTTP/1.1 {status} ".encode()) and got == expected, head
    assert [r["request"] for r in server.requests()] == ["GET / HTTP/1.0", "GET /missing HTTP/1.0"]


@pytest.mark.parametrize("make, error", [
    (lambda pki: pki.leaf, None),
    (lambda pki: pki.with_intermediate(), None),
    (lambda pki: pki.expired(), "certificate has expired"),
    (lambda pki: pki.not_yet_valid(), "certificate is not yet valid"),
    (lambda pki: pki.wrong_name(), "hostname mismatch"),
    (lambda pki: pki.self_signed(), "self-signed certificate"),
    (lambda pki: pki.unknown_ca(), "unable to get local issuer certificate"),
    (lambda pki: pki.ip_only(), "hostname mismatch"),
], ids=["leaf", "intermediate", "expired", "not_yet_valid", "wrong_name", "self_signed",
        "unknown_ca", "ip_only"])
def test_minted_certificates_verify_as_named(raw_tls_server, pki, make, error):
    server = raw_tls_server(read_to_end, cert=make(pki))
    status, output = s_client(pki.ca_file)
    if error is None:
        assert status == 0 and "Verify return code: 0 (ok)" in output, output
        assert server.connections and server.connections[0].server_name == "example.com"
        assert server.connections[0].alpn is None  # s_client offered no protocol
    else:
        assert status != 0 and error in output, output


def test_raw_server_selects_alpn_and_records_the_request(raw_tls_server, pki):
    def answer(conn):
        conn.read_head()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        conn.close()

    server = raw_tls_server(answer, port=0)
    context = ssl.create_default_context(cafile=str(pki.ca_file))
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("example.com", server.port), timeout=10) as tcp:
        with context.wrap_socket(tcp, server_hostname="example.com") as tls:
            assert tls.selected_alpn_protocol() == "http/1.1"
            tls.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
            response = b""
            while chunk := tls.recv(65536):
                response += chunk
    assert response.endswith(b"\r\n\r\nok")
    assert server.requests == [b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"]


def test_reset_reaches_the_client_as_a_reset(raw_tcp_server):
    def reset(conn):
        conn.read_some()
        conn.reset()

    server = raw_tcp_server(reset, port=0)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
        client.sendall(b"x")
        with pytest.raises(ConnectionResetError):
            while client.recv(16):
                pass


def test_silent_server_accepts_and_never_answers(silent_tcp_server):
    server = silent_tcp_server()
    with socket.create_connection(("example.com", 443), timeout=10) as client:
        client.settimeout(0.5)
        with pytest.raises(socket.timeout):
            client.recv(16)
    assert server.accepted == 1


def test_free_port_has_no_listener(namespace):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", free_port()), timeout=5)


@pytest.mark.parametrize("ci, status, says", [
    (None, 0, "running without the test namespace"),
    ("true", 1, "under CI (CI=true) the end-to-end tests must run, not skip"),
])
def test_launcher_without_namespaces_fails_only_under_ci(tmp_path, ci, status, says):
    # An unshare that always fails stands for a machine without unprivileged user namespaces.
    stub = tmp_path / "bin" / "unshare"
    stub.parent.mkdir()
    stub.write_text("#!/bin/sh\nexit 1\n")
    stub.chmod(0o755)
    env = {"PATH": f"{stub.parent}:/usr/bin:/bin"}
    if ci is not None:
        env["CI"] = ci
    launcher = Path(__file__).parent / "run_in_namespace"
    done = subprocess.run([str(launcher), "true"], env=env, capture_output=True, timeout=30)
    assert (done.returncode, done.stdout) == (status, b""), done
    assert says in done.stderr.decode(), done
