"""The fault matrix: handshakes cut short or refused, certificates a default client must not
accept (a chain without its intermediate, a weak key, a SHA-1 signature, a name of the wrong
kind for an address), an HTTP/2 connection that ends inside a frame, standard output closed
before start, and the connection between two requests of a redirect chain (a redirect body that
stalls, bytes nobody asked for, a close right after the redirect); text a peer chose (a proxy's
reason phrase, certificate names, HTTP/2 debug data) in the error line. Each row states the error
line, the exit status and, where one applies, the time it may take."""

import datetime
import ssl

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from harness.faults import (parse_request, redirect, response, routing_handler,
                            send_in_one_segment, wait_until_acknowledged)
from harness.h2 import serve_h2
from harness.memory_tls import MemoryTls
from harness.pki import ServerCert
from harness.proxies import PROXY_ADDRESS, connect_proxy
from harness.run import expect_body, expect_error_only, expect_partial_then_error
from harness.strace import strace_argv

pytestmark = [
    pytest.mark.usefixtures("pagefetch_implemented"),
    # Old protocols and SHA-1 signatures are what some rows serve on purpose.
    pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:SHA1 signatures are deprecated"),
]

PAGE = b"the page, which must arrive whole or not at all\n"
# A failed handshake is reported at once: no retry, no waiting on a time limit.
HANDSHAKE_FAILURE_BOUND = 5.0
WEAK_SERVER = "DEFAULT:@SECLEVEL=0"  # lets the server load and use a key or digest we refuse


def page_handler(body=PAGE):
    return routing_handler({"/": response(200, body)})


# --- the handshake cut short --------------------------------------------------------------------

# A partial ServerHello: a handshake record header announcing 122 bytes, then 6 of them.
PARTIAL_SERVER_HELLO = b"\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03"


def mid_handshake(reply, ending):
    """A plain TCP handler: reads what the client sends first (its ClientHello), sends `reply`,
    then ends the connection by FIN ("drop") or RST ("reset")."""
    def handle(conn):
        hello = conn.read_some()
        assert hello[:1] == b"\x16", f"not a TLS handshake record: {hello[:16]!r}"
        if reply:
            conn.send(reply)
        getattr(conn, ending)()
    return handle


@pytest.mark.parametrize("reply, ending, cause", [
    (b"", "drop", "tls: handshake failure: connection closed by server"),
    (b"", "reset", "connection reset by peer"),
    (PARTIAL_SERVER_HELLO, "drop", "tls: handshake failure: connection closed by server"),
    (PARTIAL_SERVER_HELLO, "reset", "connection reset by peer"),
    # Not TLS at all: an HTTP answer on the TLS port.
    (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "drop",
     "tls: handshake failure: wrong version number"),
], ids=["hello-read-fin", "hello-read-rst", "partial-server-hello-fin",
        "partial-server-hello-rst", "http-answer"])
def test_handshake_cut_short(raw_tcp_server, run_pagefetch, reply, ending, cause):
    server = raw_tcp_server(mid_handshake(reply, ending))
    result = run_pagefetch(timeout=30)
    expect_error_only(result, cause)
    assert result.elapsed < HANDSHAKE_FAILURE_BOUND, result.describe()
    assert len(server.connections) == 1  # never retried


# --- the server refuses the handshake with an alert ---------------------------------------------

def _require_client_certificate(context, pki):
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(pki.ca_file)


def _tls12_only(context, pki):
    context.maximum_version = ssl.TLSVersion.TLSv1_2


def _old_protocols_only(context, pki):
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1


def _cbc_cipher_only(context, pki):
    # TLS 1.2 with an ECDSA suite that is not forward-secret AEAD: nothing the client offers.
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0")


@pytest.mark.parametrize("configure, cause", [
    # TLS 1.3: the client's side of the handshake ends before the server judges the missing
    # certificate, so the alert (certificate_required, 116) arrives in answer to the request.
    pytest.param([_require_client_certificate], "server sent alert: certificate required",
                 id="client-certificate-tls13"),
    pytest.param([_require_client_certificate, _tls12_only],
                 "tls: handshake failure: server sent alert: handshake failure",
                 id="client-certificate-tls12"),
    pytest.param([_old_protocols_only],
                 "tls: handshake failure: server sent alert: protocol version",
                 id="tls1.0-1.1-only"),
    pytest.param([_cbc_cipher_only], "tls: handshake failure: server sent alert: handshake failure",
                 id="no-shared-cipher"),
])
def test_server_refuses_with_an_alert(raw_tls_server, pki, run_pagefetch, configure, cause):
    server = raw_tls_server(page_handler(), ciphers=WEAK_SERVER)
    for step in configure:
        step(server.context, pki)
    result = run_pagefetch(timeout=30)
    expect_error_only(result, cause)
    assert result.elapsed < HANDSHAKE_FAILURE_BOUND, result.describe()
    server.settle()
    assert server.requests == [] and len(server.handshake_errors) + len(server.connections) == 1


# --- certificates a default client refuses ------------------------------------------------------

def _mint(pki, folder, stem, key, digest):
    """A leaf for example.com signed by the test root, with `key` and signature `digest`."""
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "example.com")]))
        .issuer_name(pki.root.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("example.com")]),
                       critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            pki.root.key.public_key()), critical=False)
        .sign(pki.root.key, digest)
    )
    cert_file = folder / f"{stem}.crt"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file = folder / f"{stem}.key"
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ServerCert(cert_file=cert_file, key_file=key_file, leaf_file=cert_file, cert=cert)


def _leaf_without_its_intermediate(pki, folder):
    chained = pki.with_intermediate()
    # The server sends the leaf alone; the bundle holds the root alone.
    return ServerCert(cert_file=chained.leaf_file, key_file=chained.key_file,
                      leaf_file=chained.leaf_file, cert=chained.cert)


def _rsa_1024(pki, folder):
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    return _mint(pki, folder, "rsa-1024", key, hashes.SHA256())


def _rsa_2048(pki, folder):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return _mint(pki, folder, "rsa-2048", key, hashes.SHA256())


def _sha1_signed(pki, folder):
    return _mint(pki, folder, "sha1", ec.generate_private_key(ec.SECP256R1()), hashes.SHA1())


@pytest.mark.parametrize("make, cause", [
    (_leaf_without_its_intermediate, "x509: unable to get local issuer certificate"),
    (_rsa_1024, "x509: ee certificate key too weak"),
    (_sha1_signed, "x509: ca signature digest algorithm too weak"),
], ids=["missing-intermediate", "rsa-1024", "sha1-signature"])
def test_certificate_refused_by_default(raw_tls_server, pki, tmp_path, run_pagefetch, make,
                                        cause):
    # The server is lowered to accept anything, so the refusal is the client's own.
    server = raw_tls_server(page_handler(), cert=make(pki, tmp_path), ciphers=WEAK_SERVER)
    result = run_pagefetch(timeout=30)
    expect_error_only(result, f"tls: failed to verify certificate: {cause}")
    assert server.requests == []


def test_rsa_key_of_ordinary_size_is_accepted(raw_tls_server, pki, tmp_path, run_pagefetch):
    # The counterpart of the weak-key row: RSA itself is fine.
    server = raw_tls_server(page_handler(), cert=_rsa_2048(pki, tmp_path))
    expect_body(run_pagefetch(), PAGE)
    assert len(server.requests) == 1


# --- an address as the target: the certificate must name the address ---------------------------

# Each row: the target address; the certificate's DNS names, IP addresses and common name; the
# names the error line lists, each quoted (None: accepted, the page is served).
IP_TARGET_CASES = [
    pytest.param("127.0.0.1", ("example.com", "localhost"), (), None, '"example.com", "localhost"',
                 id="dns-only"),
    # The address written as a DNS name is no address.
    pytest.param("127.0.0.1", ("127.0.0.1",), (), None, '"127.0.0.1"', id="address-as-dns-name"),
    pytest.param("127.0.0.1", (), (), "127.0.0.1", None, id="common-name-only"),
    pytest.param("127.0.0.1", ("example.com",), ("127.0.0.2",), None, '"example.com", "127.0.0.2"',
                 id="other-address"),
    pytest.param("::1", ("localhost",), ("127.0.0.1",), None, '"localhost", "127.0.0.1"',
                 id="v6-target-v4-san"),
    pytest.param("127.0.0.1", (), ("127.0.0.1",), None, None, id="ip-san"),
    pytest.param("127.0.0.1", ("example.com",), ("::1", "127.0.0.1"), None, None,
                 id="ip-san-among-others"),
    pytest.param("::1", (), ("::1",), None, None, id="v6-ip-san"),
]


@pytest.mark.parametrize("address, dns_names, ips, common_name, names", IP_TARGET_CASES)
def test_address_target_through_a_redirect(raw_tls_server, pki, run_pagefetch, address,
                                           dns_names, ips, common_name, names):
    # The page redirects to https://<address>:<port>/, served with the row's certificate.
    cert = pki.issue(f"ip-target-{address}", dns_names=dns_names, ips=ips,
                     common_name=common_name)
    target = raw_tls_server(page_handler(b"served at an address\n"), cert=cert, address=address,
                            port=0)
    host = f"[{address}]" if ":" in address else address
    url = f"https://{host}:{target.port}/"
    raw_tls_server(routing_handler({"/": redirect(302, url)}))
    result = run_pagefetch(timeout=30)
    if ips and address in ips:
        expect_body(result, b"served at an address\n")
        assert len(target.requests) == 1
    else:
        shown = f"it names {names}" if names else "it names no host"
        expect_error_only(result, "tls: failed to verify certificate: x509: certificate is not "
                                  f'valid for "{address}" ({shown})', url=url)
        assert target.requests == []
    # A server name is a host name: an address is never sent as one.
    assert all(c.server_name is None for c in target.connections), [
        c.server_name for c in target.connections]


# --- text a peer chose, in the error line -------------------------------------------------------

# Terminal controls as a hostile peer would send them: a window title (OSC ... BEL), a screen
# clear, DEL, a C1 CSI (U+009B, which some terminals take as ESC [) and a right-to-left override.
HOSTILE = b"\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b31m\xe2\x80\xae"
HOSTILE_SHOWN = r"\x1b]0;owned\a\x1b[2J\x7f\u009b31m\u202e"


def _refusing_proxy(raw_tls_server, raw_tcp_server, pki):
    raw_tcp_server(connect_proxy(b"HTTP/1.1 403 Forbidden " + HOSTILE + b"\r\n\r\n"),
                   address=PROXY_ADDRESS, port=3128)
    return ({"HTTPS_PROXY": f"http://{PROXY_ADDRESS}:3128"},
            "proxy refused CONNECT: 403 Forbidden " + HOSTILE_SHOWN)


def _san_holding(*names):
    def start(raw_tls_server, raw_tcp_server, pki):
        # Trusted (the test root signs it), but for none of the names example.com asks for.
        cert = pki.issue("hostile-san", dns_names=names, ips=(), common_name="leaf")
        raw_tls_server(page_handler(), cert=cert)
        return {}, "tls: failed to verify certificate: x509: certificate is not valid for " \
                   '"example.com" (it names ' + ", ".join(_quoted(n) for n in names) + ")"
    return start


def _quoted(name):
    escapes = {"\x1b": r"\x1b", "\x07": r"\a", "\n": r"\n", "\x7f": r"\x7f", "\0": r"\x00"}
    return '"' + "".join(escapes.get(c, c) for c in name) + '"'


def _h2_goaway_with_debug_data(raw_tls_server, raw_tcp_server, pki):
    def handle(conn):
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        h2conn = h2.connection.H2Connection(config)
        h2conn.initiate_connection()
        conn.send(h2conn.data_to_send())
        for _ in range(1000):
            data = conn.read_some()
            if not data:
                return
            if any(isinstance(event, h2.events.RequestReceived)
                   for event in h2conn.receive_data(data)):
                h2conn.close_connection(error_code=h2.errors.ErrorCodes.PROTOCOL_ERROR,
                                        additional_data=b"go away\n" + HOSTILE, last_stream_id=0)
                conn.send(h2conn.data_to_send())
                conn.close()
                return
            conn.send(h2conn.data_to_send())
    raw_tls_server(handle, alpn=("h2",))
    return {}, "http2: server sent GOAWAY (protocol error) without processing the request"


def _h1_field_line(raw_tls_server, raw_tcp_server, pki):
    def handle(conn):
        conn.read_head()
        conn.send(b"HTTP/1.1 200 OK\r\nX-Field " + HOSTILE + b"\r\nContent-Length: 0\r\n\r\n")
        conn.close()
    raw_tls_server(handle)
    return {}, 'malformed response header line "X-Field ' + HOSTILE_SHOWN + '"'


# Each row starts the servers and returns the environment and the exact cause expected.
@pytest.mark.parametrize("start", [
    pytest.param(_refusing_proxy, id="connect-reason-phrase"),
    # The LF would split the error line in two.
    pytest.param(_san_holding("a\x1b]0;x\x07\n\x7f.test", "b.test"), id="san-control-bytes"),
    # A name is shown whole, not cut at the NUL, so it cannot pass for example.com.
    pytest.param(_san_holding("example.com\0.evil.test"), id="san-nul"),
    # The server's debug data is not shown at all.
    pytest.param(_h2_goaway_with_debug_data, id="h2-goaway-debug-data"),
    pytest.param(_h1_field_line, id="h1-field-line"),
])
def test_peer_text_reaches_the_error_line_escaped(raw_tls_server, raw_tcp_server, pki,
                                                  run_pagefetch, start):
    env, cause = start(raw_tls_server, raw_tcp_server, pki)
    result = run_pagefetch(env=env, timeout=30)
    # expect_error_only also holds the line to one line of printable text.
    text = expect_error_only(result, cause)
    assert text == f'Get "https://example.com/": {cause}', text


# --- HTTP/2: the connection ends inside a frame -------------------------------------------------

H2_PREFIX = bytes(range(256)) * 40  # 10240 bytes, in one whole DATA frame


def _frame_head(length, kind, flags, stream_id):
    return length.to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big")


def h2_cut(tail, ending):
    """An HTTP/2 handler: answers the request with a head, one whole DATA frame of H2_PREFIX,
    then the raw bytes tail(stream_id) (a frame cut short), then ends the connection.

    It answers only once the client has also acknowledged the server's settings: the client
    has nothing more to send then, and a close with unread bytes would turn a FIN into a RST."""
    def handle(conn):
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        h2conn = h2.connection.H2Connection(config)
        h2conn.initiate_connection()
        conn.send(h2conn.data_to_send())
        sid = acknowledged = None
        for _ in range(1000):
            data = conn.read_some()
            if not data:
                return
            for event in h2conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    sid = event.stream_id
                elif isinstance(event, h2.events.SettingsAcknowledged):
                    acknowledged = True
                if sid is not None and acknowledged:
                    h2conn.send_headers(sid, [(":status", "200")])
                    h2conn.send_data(sid, H2_PREFIX)
                    conn.send(h2conn.data_to_send() + tail(sid))
                    if ending == "reset":
                        conn.stall(0.3)  # the bytes arrive before the reset
                    getattr(conn, ending)()
                    return
            conn.send(h2conn.data_to_send())
    return handle


# The tails, each with the body bytes it adds: data of a DATA frame that never completes still
# counts as received (it is streamed as it arrives, like any other body bytes before a failure).
H2_TAILS = {
    # A DATA frame announcing 1000 bytes, of which 300 come.
    "inside-data-payload": (lambda sid: _frame_head(1000, 0x0, 0x0, sid) + b"x" * 300,
                            b"x" * 300),
    # A padded DATA frame cut inside its padding: its data is whole, the frame is not.
    "inside-data-padding": (lambda sid: (_frame_head(1 + 100 + 50, 0x0, 0x8, sid) + bytes([50])
                                         + b"y" * 100 + b"\0" * 10),
                            b"y" * 100),
    # Four bytes of the nine of a frame head.
    "inside-frame-head": (lambda sid: _frame_head(1000, 0x0, 0x0, sid)[:4], b""),
}


@pytest.mark.parametrize("ending, cause", [
    ("close", "http2: connection closed before the response was complete"),
    ("drop", "http2: connection closed before the response was complete"),
    ("reset", "reset"),
], ids=["close-notify", "fin", "rst"])
@pytest.mark.parametrize("tail", list(H2_TAILS))
def test_h2_connection_ends_inside_a_frame(raw_tls_server, run_pagefetch, tail, ending, cause):
    make_tail, delivered = H2_TAILS[tail]
    server = raw_tls_server(h2_cut(make_tail, ending), alpn=("h2",))
    # One TLS record carries the head, the whole frame and the tail: all of it arrives, or none.
    expect_partial_then_error(run_pagefetch(timeout=30), H2_PREFIX + delivered, cause)
    assert [c.alpn for c in server.connections] == ["h2"]


# --- standard output closed before start --------------------------------------------------------

def record_until_eof(body):
    """An HTTP/1.1 handler that answers with `body`, then keeps reading until the client ends
    the connection: conn.received then holds everything the client ever sent."""
    def handle(conn):
        conn.read_head()
        conn.send(response(200, body))
        for _ in range(10000):
            if not conn.read_some():
                break
    return handle


@pytest.mark.parametrize("body, status", [
    (b"bytes that must land nowhere\n", 1),
    (b"", 0),  # nothing to write: nothing fails
    (None, 1),  # nothing listens: the error line has nowhere to go
], ids=["page", "empty-page", "refused"])
def test_closed_standard_output(namespace, raw_tls_server, launcher, pagefetch_bin, pki,
                                tmp_path, body, status):
    # Descriptor 1 is closed (`>&-`): the body's write fails (EBADF) and so does the error
    # line's. Neither may land in whatever descriptor took 1's place, nor go back to the server.
    server = raw_tls_server(record_until_eof(body)) if body is not None else None
    trace = tmp_path / "trace"
    result = launcher(strace_argv(trace) + [pagefetch_bin],
                      env={"SSL_CERT_FILE": str(pki.ca_file)}, close_stdout=True).wait(30)
    assert (result.status, result.stderr) == (status, b""), result.describe()
    if server is not None:
        [head] = server.requests
        assert head.startswith(b"GET / HTTP/1.1\r\n"), head
        [connection] = server.connections
        assert bytes(connection.received) == head, "the client sent more than its request"
    written = [line for line in trace.read_text().splitlines()
               if "write(" in line and "= -1 " not in line]
    leaked = [line for line in written if (body and body[:20].decode() in line) or "Error:" in line]
    assert leaked == [], leaked


# --- the connection between two requests of a redirect chain ------------------------------------

NEXT_PAGE = b"the page the redirect points to\n"
# A redirect's body that does not come is waited on for a fraction of a second, never longer;
# the bound leaves room for a loaded machine.
STALLED_REDIRECT_BOUND = 3.0


def _stalled_302(framing, close):
    """A 302 to /next (same host) whose body never ends: the server falls silent after it."""
    fields = {
        "length": "Content-Length: 100\r\n",
        "chunked": "Transfer-Encoding: chunked\r\n",
        "terabyte": "Content-Length: 1000000000000\r\n",
    }[framing]
    body = b"x" * 65536 if framing == "terabyte" else b""
    return (b"HTTP/1.1 302 Found\r\nLocation: {location}\r\n" + fields.encode()
            + (b"Connection: close\r\n" if close else b"") + b"\r\n" + body)


@pytest.mark.parametrize("close", [False, True], ids=["keep-alive", "connection-close"])
@pytest.mark.parametrize("target", ["/next", "https://other.example/next"],
                         ids=["same-host", "other-host"])
@pytest.mark.parametrize("framing", ["length", "chunked", "terabyte"])
def test_stalled_redirect_body_is_not_waited_on(raw_tls_server, run_pagefetch, framing, target,
                                                close):
    stalled = _stalled_302(framing, close).replace(b"{location}", target.encode())

    def handle(conn):
        for _ in range(4):
            head = conn.read_head()
            del conn.received[:len(head)]
            if parse_request(head).target == "/":
                conn.send(stalled)
                conn.stall()
                return
            conn.send(response(200, NEXT_PAGE))

    server = raw_tls_server(handle)
    result = run_pagefetch(timeout=30)
    expect_body(result, NEXT_PAGE)
    assert result.elapsed < STALLED_REDIRECT_BOUND, result.describe()
    assert [parse_request(head).target for head in server.requests] == ["/", "/next"]
    assert len(server.connections) == 2


@pytest.mark.parametrize("target", ["/next", "https://other.example/next"],
                         ids=["same-host", "other-host"])
def test_h2_redirect_without_end_stream_is_cancelled(raw_tls_server, run_pagefetch, target):
    def answer(h2conn, stream_id, headers, conn):
        if headers[":path"] == "/":
            h2conn.send_headers(stream_id, [(":status", "302"), ("location", target)])
            h2conn.send_data(stream_id, b"the body goes on", end_stream=False)
        else:
            h2conn.send_headers(stream_id, [(":status", "200")])
            h2conn.send_data(stream_id, NEXT_PAGE, end_stream=True)

    server = raw_tls_server(serve_h2(answer), alpn=("h2",))
    result = run_pagefetch(timeout=30)
    expect_body(result, NEXT_PAGE)
    assert result.elapsed < STALLED_REDIRECT_BOUND, result.describe()
    first = server.connections[0]
    if target == "/next":
        # One connection: the redirect's stream cancelled, the next request on a new stream.
        assert len(server.connections) == 1
        assert [dict(r)[":path"] for r in first.requests_h2] == ["/", "/next"]
        assert (1, h2.errors.ErrorCodes.CANCEL) in first.resets_h2
    else:
        assert len(server.connections) == 2


INJECTED = b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nINJECTED!!!"


@pytest.mark.parametrize("unasked", [INJECTED, b"\x00\x17garbage, not a response\r\n\r\n"],
                         ids=["a-whole-response", "garbage"])
def test_bytes_after_a_redirect_in_the_next_tls_record(raw_tls_server, run_pagefetch, unasked):
    # The 302 in one TLS record and the bytes nobody asked for in the next, one TCP segment.
    def handle(conn):
        for _ in range(4):
            head = conn.read_head()
            del conn.received[:len(head)]
            if parse_request(head).target == "/":
                send_in_one_segment(conn, redirect(302, "/next"), unasked)
            else:
                conn.send(response(200, NEXT_PAGE))

    server = raw_tls_server(handle)
    expect_body(run_pagefetch(timeout=30), NEXT_PAGE)
    # The unasked bytes rule the connection out: /next goes on a new one.
    assert [parse_request(head).target for head in server.requests] == ["/", "/next"]
    assert len(server.connections) == 2


def _close_after_redirect(ending):
    """Sends the keep-alive 302 and ends the connection in the same flight: "drop" (FIN),
    "close" (close_notify, FIN), or "unanswered" (reads the next request, then FIN)."""
    def handle(conn):
        head = conn.read_head()
        del conn.received[:len(head)]
        if parse_request(head).target != "/":
            conn.send(response(200, NEXT_PAGE))
            conn.close()
            return
        if ending == "unanswered":
            conn.send(redirect(302, "/next"))
            conn.read_head()
            conn.drop()
        else:
            send_in_one_segment(conn, redirect(302, "/next"))
            getattr(conn, ending)()
    return handle


def _h2_goaway_after_redirect(h2conn, stream_id, headers, conn):
    if headers[":path"] == "/":
        # The 302 and the GOAWAY in TLS records of their own, in one segment.
        h2conn.send_headers(stream_id, [(":status", "302"), ("location", "/next")],
                            end_stream=True)
        redirect_frames = h2conn.data_to_send()
        h2conn.close_connection(last_stream_id=stream_id)
        send_in_one_segment(conn, redirect_frames, h2conn.data_to_send())
        return False  # then FIN
    h2conn.send_headers(stream_id, [(":status", "200")])
    h2conn.send_data(stream_id, NEXT_PAGE, end_stream=True)
    return None


@pytest.mark.parametrize("handler, alpn", [
    (_close_after_redirect("drop"), "http/1.1"),
    (_close_after_redirect("close"), "http/1.1"),
    (_close_after_redirect("unanswered"), "http/1.1"),
    (serve_h2(_h2_goaway_after_redirect), "h2"),
], ids=["fin", "close-notify-fin", "closed-unanswered", "h2-goaway-fin"])
def test_close_right_after_a_keep_alive_redirect(raw_tls_server, run_pagefetch, handler, alpn):
    server = raw_tls_server(handler, alpn=(alpn,))
    expect_body(run_pagefetch(timeout=30), NEXT_PAGE)
    assert len(server.connections) == 2


# How the kept connection ends once the next request has arrived: FIN, RST, or close_notify
# then FIN.
ENDINGS = ["drop", "reset", "close"]
NEXT_URL = "https://example.com/next"


def _end(conn, ending):
    if ending == "reset":
        wait_until_acknowledged(conn.sock)  # whatever was sent is read before the reset
    getattr(conn, ending)()


def _h1_next_answer_cut(leaf, cut, ending):
    """The keep-alive 302, then the answer to /next begun, a TLS record holding a whole response,
    and the connection ended inside that record (`cut`: its first 3 bytes, or half of it) or,
    for "none", before any byte of it. A second connection serves the page."""
    def handle(conn):
        tls = MemoryTls(conn, leaf)
        for _ in range(4):
            target = parse_request(tls.read_head()).target
            if target == "/":
                conn.sock.sendall(tls.record(redirect(302, "/next")))
                continue
            if conn.index > 0:
                conn.sock.sendall(tls.record(response(200, NEXT_PAGE)))
                return
            if cut != "none":
                record = tls.record(response(200, b"the answer the connection lost\n"))
                conn.sock.sendall(record[:3] if cut == "header" else record[:len(record) // 2])
            if ending == "close":
                conn.sock.sendall(tls.close_notify())
            _end(conn, "drop" if ending == "close" else ending)
            return
    return handle


@pytest.mark.parametrize("cut, ending", [
    ("none", "drop"), ("none", "reset"), ("none", "close"),
    ("header", "drop"), ("header", "reset"), ("half", "drop"), ("half", "reset"),
], ids=["fin", "rst", "close-notify-fin", "header-fin", "header-rst", "half-record-fin",
        "half-record-rst"])
def test_h1_kept_connection_ending_after_the_next_request(raw_tcp_server, pki, run_pagefetch,
                                                          cut, ending):
    # Only a request of which nothing of the answer can have arrived is sent again: a record
    # cut short may have held the start of it.
    server = raw_tcp_server(_h1_next_answer_cut(pki.leaf, cut, ending))
    result = run_pagefetch(timeout=30)
    if cut == "none":
        expect_body(result, NEXT_PAGE)
        assert len(server.connections) == 2
        return
    cause = ("connection closed inside a TLS record" if ending == "drop"
             else "connection reset by peer")
    expect_error_only(result, cause, url=NEXT_URL)
    assert len(server.connections) == 1


def _h2_next_request_unanswered(ending):
    """HTTP/2: the 302, then on the same connection the request for /next, which the server
    reads and answers with nothing: the connection ends by `ending`, no GOAWAY, no frame; or
    the server says it left the stream untouched, by GOAWAY below it or REFUSED_STREAM."""
    def answer(h2conn, stream_id, headers, conn):
        if headers[":path"] == "/":
            h2conn.send_headers(stream_id, [(":status", "302"), ("location", "/next")],
                                end_stream=True)
            return None
        if conn.index == 0 and ending == "goaway":
            h2conn.close_connection(last_stream_id=stream_id - 2)
            conn.send(h2conn.data_to_send())
            conn.drop()
            return False
        if conn.index == 0 and ending == "refused":
            h2conn.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            conn.send(h2conn.data_to_send())
            return None
        if conn.index == 0:
            _end(conn, ending)
            return False
        h2conn.send_headers(stream_id, [(":status", "200")])
        h2conn.send_data(stream_id, NEXT_PAGE, end_stream=True)
        return None
    return serve_h2(answer)


@pytest.mark.parametrize("ending", ENDINGS + ["goaway", "refused"],
                         ids=["fin", "rst", "close-notify-fin", "goaway-below-it", "refused-stream"])
def test_h2_kept_connection_ending_after_the_next_request(raw_tls_server, run_pagefetch,
                                                          ending):
    server = raw_tls_server(_h2_next_request_unanswered(ending), alpn=("h2",))
    expect_body(run_pagefetch(timeout=30), NEXT_PAGE)
    assert len(server.connections) == 2
    assert [dict(r)[":path"] for r in server.connections[0].requests_h2] == ["/", "/next"]


def _h2_no_stream_slot_after_redirect(h2conn, stream_id, headers, conn):
    if headers[":path"] == "/":
        # With the 302, in the same flight: no stream may open until the server says otherwise,
        # and it never does. The connection stays open.
        h2conn.send_headers(stream_id, [(":status", "302"), ("location", "/next")],
                            end_stream=True)
        h2conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
        return None
    h2conn.send_headers(stream_id, [(":status", "200")])
    h2conn.send_data(stream_id, NEXT_PAGE, end_stream=True)
    return None


def test_h2_connection_without_a_free_stream_is_not_reused(raw_tls_server, run_pagefetch):
    server = raw_tls_server(serve_h2(_h2_no_stream_slot_after_redirect), alpn=("h2",))
    expect_body(run_pagefetch(timeout=30), NEXT_PAGE)
    assert [[dict(r)[":path"] for r in c.requests_h2] for c in server.connections] == [
        ["/"], ["/next"]]


@pytest.mark.parametrize("http2", [False, True], ids=["http1.1", "h2"])
def test_nginx_closing_after_each_request(nginx, run_pagefetch, http2):
    server = nginx(http2=http2, server_extra="keepalive_requests 1;", locations="""
        location = / { return 302 /one; }
        location = /one { return 301 /two; }
        location = /two { return 200 "arrived\\n"; }
    """)
    expect_body(run_pagefetch(timeout=30), b"arrived\n")
    assert [r["request"].split(" ")[1] for r in server.requests()] == ["/", "/one", "/two"]
