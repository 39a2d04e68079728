"""pagefetch through proxies and over dual-stack names: CONNECT tunnels through tinyproxy and
through scripted HTTP and HTTPS proxies of ours, SOCKS5 through microsocks, dante and a scripted
server, the choice of proxy from the environment (variable precedence, NO_PROXY), plain-http
redirect targets through HTTP_PROXY, and dialing a name whose one address family is silent.

The page host example.com maps to 127.0.0.1 but is a name, so it is proxied; the proxies listen
on 127.0.0.2 (proxy.example)."""

import base64
import re

import pytest

from harness.faults import parse_request, redirect, response, routing_handler
from harness.proxies import (PROXY_ADDRESS, Blackhole, Socks5Log, connect_origin,
                             connect_proxy, endless_answer, socks5_proxy, splice, start_danted,
                             start_microsocks, start_tinyproxy)
from harness.run import expect_body, expect_error_only, expect_partial_then_error
from harness.strace import opens_of, strace_argv

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

PAGE = b"the page, through whatever stands between\n"
# Where tinyproxy, or the scripted HTTP proxy standing in for it, listens.
PROXY_URL = f"http://{PROXY_ADDRESS}:3128"
# A port on the proxy address where nothing listens: "used the proxy" shows as an error.
CLOSED = f"http://{PROXY_ADDRESS}:9"
REFUSAL = "refusing to use"

H2_PARAMS = [pytest.param(False, id="h1"), pytest.param(True, id="h2")]


def basic(user_colon_password: str) -> str:
    return "Basic " + base64.b64encode(user_colon_password.encode()).decode()


@pytest.fixture
def proxies(namespace, tmp_path):
    """proxies(start_function, **options) runs one of harness.proxies' real proxies in a folder
    of its own; each is stopped by its PID at the end of the test."""
    started = []

    def start(function, **options):
        proxy = function(tmp_path / f"proxy-{len(started)}", **options)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


@pytest.fixture
def origin(nginx):
    """nginx on 127.0.0.1:443 serving PAGE at "/", HTTP/1.1 or, with http2=True, h2 too."""

    def start(http2=False, **options):
        return nginx(files={"index.html": PAGE}, http2=http2, **options)

    return start


@pytest.fixture
def connect_recorder(raw_tcp_server):
    """A scripted CONNECT proxy on 127.0.0.2:3128 (or `address`) that splices every tunnel to
    127.0.0.1:443; .requests holds the CONNECT heads it read."""

    def start(answer=None, address=PROXY_ADDRESS, port=3128):
        return raw_tcp_server(connect_proxy(answer), address=address, port=port)

    return start


def check_protocol(server, http2):
    [request] = server.requests()
    assert request["server_protocol"] == ("HTTP/2.0" if http2 else "HTTP/1.1"), request
    assert request["http_host"] == "example.com", request
    return request


# --- tinyproxy: which variable is used ----------------------------------------------------------

@pytest.mark.parametrize("http2", H2_PARAMS)
@pytest.mark.parametrize("env, proxied", [
    ({"HTTPS_PROXY": PROXY_URL}, True),
    ({"https_proxy": PROXY_URL}, True),
    ({"HTTPS_PROXY": "", "https_proxy": PROXY_URL}, True),  # an empty upper case does not count
    ({"HTTPS_PROXY": PROXY_URL, "https_proxy": CLOSED}, True),  # upper case wins
    ({"HTTPS_PROXY": f"{PROXY_ADDRESS}:3128"}, True),  # no scheme: an http proxy
    ({"HTTPS_PROXY": "http://proxy.example:3128"}, True),  # the proxy by name
    ({"HTTPS_PROXY": "http://127.0.0.2:3128/"}, True),  # a path in the value changes nothing
    ({"HTTPS_PROXY": PROXY_URL, "REQUEST_METHOD": "GET"}, True),  # CGI refuses http targets only
    # An https target never uses the http variables: these go direct.
    ({"HTTP_PROXY": CLOSED}, False),
    ({"http_proxy": CLOSED}, False),
    ({"HTTP_PROXY": CLOSED, "http_proxy": CLOSED, "HTTPS_PROXY": ""}, False),
], ids=lambda v: ",".join(f"{k}={x}" for k, x in v.items()) if isinstance(v, dict) else None)
def test_tinyproxy_tunnel_follows_the_https_variables(origin, proxies, run_pagefetch, env,
                                                      proxied, http2):
    server = origin(http2=http2)
    proxy = proxies(start_tinyproxy)
    result = run_pagefetch(env=env)
    expect_body(result, PAGE)
    check_protocol(server, http2)
    tunnels = proxy.log().count("CONNECT example.com:443")
    assert tunnels == (1 if proxied else 0), proxy.log()


# --- the CONNECT request, seen by a scripted proxy ----------------------------------------------

@pytest.mark.parametrize("userinfo, authorization", [
    ("", None),
    ("user:pass@", basic("user:pass")),
    # Percent-encoded user information is decoded before it is encoded again.
    ("us%40er:p%3Ass@", basic("us@er:p:ss")),
    ("%E2%82%ACuro:%20x%20@", basic("\u20acuro: x ")),
    ("user@", basic("user:")),  # no password: an empty one
])
@pytest.mark.parametrize("address, proxy_host", [
    (PROXY_ADDRESS, PROXY_ADDRESS),
    (PROXY_ADDRESS, "proxy.example"),
    ("::1", "[::1]"),
    # A loopback proxy is fine: only the target's host decides whether a proxy is used.
    ("127.0.0.1", "localhost"),
], ids=["ipv4", "name", "ipv6", "localhost"])
def test_connect_request_names_the_origin(origin, connect_recorder, run_pagefetch, userinfo,
                                          authorization, address, proxy_host):
    server = origin()
    proxy = connect_recorder(address=address)
    expect_body(run_pagefetch(env={"HTTPS_PROXY": f"http://{userinfo}{proxy_host}:3128"}),
                PAGE)
    [head] = proxy.requests
    connect = parse_request(head)
    assert (connect.method, connect.target, connect.version) == (
        "CONNECT", "example.com:443", "HTTP/1.1"), head
    assert connect.field("host") == "example.com:443", head
    assert connect.field("proxy-authorization") == authorization, head
    [origin_request] = server.requests()
    assert connect.field("user-agent") == origin_request["http_user_agent"], (head, origin_request)
    # The proxy's credentials stay with the proxy.
    assert origin_request["http_authorization"] == "-", origin_request


@pytest.mark.parametrize("location, no_proxy, tunnels", [
    ("https://other.example/next", "", ["example.com:443", "other.example:443"]),
    ("https://other.example:8443/next", "", ["example.com:443", "other.example:8443"]),
    ("https://other.example/next", "other.example", ["example.com:443"]),
    # Loopback targets, as written in the URL, never go through the proxy.
    ("https://localhost/next", "", ["example.com:443"]),
    ("https://127.0.0.1/next", "", ["example.com:443"]),
])
def test_each_redirect_target_chooses_its_own_route(raw_tls_server, connect_recorder,
                                                    run_pagefetch, location, no_proxy, tunnels):
    # The scripted proxy splices every tunnel to 127.0.0.1:443, whatever it names.
    raw_tls_server(routing_handler({"/": redirect(302, location), "/next": response(200, PAGE)}))
    proxy = connect_recorder()
    expect_body(run_pagefetch(env={"HTTPS_PROXY": PROXY_URL, "NO_PROXY": no_proxy}), PAGE)
    assert [parse_request(head).target for head in proxy.requests] == tunnels


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 Connection established\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nProxy-Agent: scripted\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",  # an interim answer is skipped
    b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
], ids=["plain", "http1.0", "interim", "content-length"])
def test_tunnel_opens_on_any_success_answer(origin, connect_recorder, run_pagefetch, answer):
    def tunnel(conn, _head):
        upstream = connect_origin()
        conn.send(answer)
        splice(conn, upstream)

    origin()
    proxy = connect_recorder(tunnel)
    expect_body(run_pagefetch(env={"HTTPS_PROXY": PROXY_URL}), PAGE)
    assert len(proxy.requests) == 1


@pytest.mark.parametrize("answer, cause", [
    (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
     b"Content-Length: 0\r\n\r\n", "407 Proxy Authentication Required"),
    (b"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way", "403 Forbidden"),
    (b"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"),
    (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", "CONNECT"),  # not HTTP at all
    (b"", "CONNECT"),  # closes without answering
    (b"HTTP/1.1 200 Connection est", "CONNECT"),  # closes in the middle of the answer
    (endless_answer(), "longer than"),  # header lines without end: the cap stops the client
], ids=["407", "403", "502", "garbage", "closed", "cut-short", "endless"])
def test_failed_connect_is_one_error_line(origin, connect_recorder, run_pagefetch, answer,
                                          cause):
    server = origin()
    connect_recorder(answer)
    result = run_pagefetch(env={"HTTPS_PROXY": PROXY_URL}, timeout=30)
    expect_error_only(result, cause)
    assert server.requests() == []


def test_silent_far_end_of_tunnel_times_the_handshake_out(connect_recorder, silent_tcp_server,
                                                          run_pagefetch):
    # The tunnel opens, but what is behind it never speaks TLS: the origin's handshake limit
    # applies inside the tunnel as it does on a direct connection.
    silent_tcp_server()
    proxy = connect_recorder()
    result = run_pagefetch(env={"HTTPS_PROXY": PROXY_URL}, timeout=60)
    expect_error_only(result, "TLS handshake timeout")
    assert 9.5 <= result.elapsed <= 15, result.describe()
    assert len(proxy.requests) == 1


@pytest.mark.parametrize("ending, cause", [("drop", "closed"), ("reset", "reset")])
def test_tunnel_cut_mid_body_is_an_error(nginx, connect_recorder, run_pagefetch, ending, cause):
    # Text without an "E", so that the error line is found where it starts.
    body = b"".join(b"line %07d of a long page\n" % i for i in range(40000))
    nginx(files={"index.html": body})

    def cut(conn, _head):
        upstream = connect_origin()
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        splice(conn, upstream, downstream_bytes=200_000)
        getattr(conn, ending)()

    connect_recorder(cut)
    result = run_pagefetch(env={"HTTPS_PROXY": PROXY_URL})
    written = result.stdout.find(b"Error:  ")
    assert 0 < written < len(body), result.describe()
    expect_partial_then_error(result, body[:written], cause)


@pytest.mark.parametrize("scheme", ["http", "https", "socks5"])
def test_refused_proxy_of_any_kind_fails(namespace, run_pagefetch, scheme):
    text = expect_error_only(run_pagefetch(env={"HTTPS_PROXY": f"{scheme}://{PROXY_ADDRESS}:9"}),
                             "connection refused")
    assert f"{PROXY_ADDRESS}:9" in text, text  # the proxy, not the page host, refused


@pytest.mark.parametrize("value, shown", [
    ("http://[::1", "http://[::1"),
    ("://bad", "://bad"),
    ("http://user:secret@[::1", "http://user:***@[::1"),
    ("http://127.0.0.2:99999", "http://127.0.0.2:99999"),
    ("http://127.0.0.2:port", "http://127.0.0.2:port"),
])
def test_unparsable_proxy_value_is_quoted(namespace, run_pagefetch, value, shown):
    result = run_pagefetch(env={"HTTPS_PROXY": value})
    text = expect_error_only(result, f'invalid proxy address "{shown}": ')
    assert text.startswith(f'Get "https://example.com/": invalid proxy address "{shown}": '), text
    assert len(text) > len(f'Get "https://example.com/": invalid proxy address "{shown}": ')
    assert b"secret" not in result.stdout


def test_unsupported_proxy_scheme_fails(namespace, run_pagefetch):
    expect_error_only(run_pagefetch(env={"HTTPS_PROXY": "ftp://127.0.0.2:21"}), "")


# --- an https proxy: TLS to the proxy, the CONNECT, TLS to the origin inside --------------------

@pytest.fixture
def proxy_cert(pki):
    return pki.issue("proxy", dns_names=("proxy.example",), ips=())


@pytest.mark.parametrize("http2", H2_PARAMS)
def test_https_proxy_carries_tls_inside_tls(origin, raw_tls_server, proxy_cert, run_pagefetch,
                                            http2):
    server = origin(http2=http2)
    # The proxy would take h2 if offered; the CONNECT is HTTP/1.1, so it must not be.
    proxy = raw_tls_server(connect_proxy(), cert=proxy_cert, alpn=("h2", "http/1.1"),
                           address=PROXY_ADDRESS, port=3129)
    result = run_pagefetch(env={"HTTPS_PROXY": "https://tun:n%65l@proxy.example:3129"})
    expect_body(result, PAGE)
    check_protocol(server, http2)
    assert proxy.connections[0].server_name == "proxy.example"
    [connect] = [parse_request(head) for head in proxy.requests]
    assert connect.target == "example.com:443"
    assert connect.field("proxy-authorization") == basic("tun:nel")
    assert proxy.connections[0].alpn in (None, "http/1.1"), proxy.connections[0].alpn


def test_https_proxy_and_origin_share_one_reading_of_the_roots(origin, raw_tls_server, pki,
                                                                proxy_cert, launcher,
                                                                pagefetch_bin, tmp_path):
    origin()
    raw_tls_server(connect_proxy(), cert=proxy_cert, alpn=None, address=PROXY_ADDRESS, port=3129)
    trace = tmp_path / "trace"
    result = launcher(strace_argv(trace, "open,openat") + [pagefetch_bin],
                      env={"SSL_CERT_FILE": str(pki.ca_file),
                           "HTTPS_PROXY": "https://proxy.example:3129"}).wait(60)
    expect_body(result, PAGE)
    assert opens_of(trace, pki.ca_file) == 1


@pytest.mark.parametrize("cert_kind, url, cause", [
    ("wrong_name", "https://proxy.example:3129", '"proxy.example"'),
    ("page_leaf", "https://proxy.example:3129", '"proxy.example"'),  # valid for example.com only
    ("unknown_ca", "https://proxy.example:3129", "certificate"),
    ("proxy", "https://127.0.0.2:3129", '"127.0.0.2"'),  # the name is not the address
], ids=["wrong-name", "other-host", "unknown-ca", "by-address"])
def test_https_proxy_certificate_is_verified(origin, raw_tls_server, pki, proxy_cert,
                                             run_pagefetch, cert_kind, url, cause):
    cert = {"wrong_name": pki.wrong_name, "unknown_ca": pki.unknown_ca,
            "page_leaf": lambda: pki.leaf, "proxy": lambda: proxy_cert}[cert_kind]()
    server = origin()
    proxy = raw_tls_server(connect_proxy(), cert=cert, alpn=None, address=PROXY_ADDRESS,
                           port=3129)
    text = expect_error_only(run_pagefetch(env={"HTTPS_PROXY": url}), cause)
    assert "certificate" in text, text
    assert proxy.requests == [] and server.requests() == []


# --- SOCKS5 -------------------------------------------------------------------------------------

@pytest.mark.parametrize("http2", H2_PARAMS)
@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
@pytest.mark.parametrize("auth", [None, ("user", "pass")], ids=["no-auth", "auth"])
def test_microsocks_tunnel(origin, proxies, run_pagefetch, scheme, auth, http2):
    server = origin(http2=http2)
    if auth:
        proxies(start_microsocks, user=auth[0], password=auth[1])
        value = f"{scheme}://{auth[0]}:{auth[1]}@{PROXY_ADDRESS}:1080"
    else:
        proxies(start_microsocks)
        value = f"{scheme}://{PROXY_ADDRESS}:1080"
    result = run_pagefetch(env={"HTTPS_PROXY": value})
    expect_body(result, PAGE)
    check_protocol(server, http2)


@pytest.mark.parametrize("userinfo, cause", [
    ("user:wrong@", "socks5: "),
    ("someone:pass@", "socks5: "),
    ("", "socks5: "),
    # No login can be offered: the proxy's insisting on one is what fails, and the error says why.
    ("user@", "socks5: proxy requires a username/password login, and the password in the proxy "
              "address is empty"),
], ids=["wrong-password", "wrong-user", "no-credentials", "no-password"])
def test_microsocks_rejects_bad_credentials(origin, proxies, run_pagefetch, userinfo, cause):
    server = origin()
    proxies(start_microsocks, user="user", password="pass")
    result = run_pagefetch(env={"HTTPS_PROXY": f"socks5://{userinfo}{PROXY_ADDRESS}:1080"})
    expect_error_only(result, cause)
    assert server.requests() == []


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_dante_tunnel(origin, proxies, run_pagefetch, scheme):
    server = origin()
    try:
        proxy = proxies(start_danted)
    except RuntimeError as error:
        pytest.skip(f"danted does not run in this namespace: {error}")
    expect_body(run_pagefetch(env={"HTTPS_PROXY": f"{scheme}://{proxy.address}:1081"}), PAGE)
    check_protocol(server, False)
    # The proxy resolved the name and connected on to the origin.
    assert re.search(r"tcp/connect .* -> .* 127\.0\.0\.1\.443", proxy.log()), proxy.log()


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
@pytest.mark.parametrize("userinfo, user, password", [
    ("", None, None),
    ("us%40er:p%3Ass@", b"us@er", b"p:ss"),
    # A value that cannot form a login offers no authentication alone, which this proxy takes.
    ("user@", None, None),
    ("user:@", None, None),
    (":pass@", None, None),
])
def test_socks5_request_names_the_host(origin, raw_tcp_server, run_pagefetch, scheme, userinfo,
                                       user, password):
    origin()
    log = Socks5Log()
    raw_tcp_server(socks5_proxy(log, method=0x02 if user else 0x00), address=PROXY_ADDRESS,
                   port=1080)
    expect_body(run_pagefetch(env={"HTTPS_PROXY": f"{scheme}://{userinfo}{PROXY_ADDRESS}:1080"}),
                PAGE)
    [request] = log.requests
    # The proxy resolves the name: it travels as a name (ATYP 3), not as an address.
    assert (request.command, request.address_type, request.host, request.port) == (
        1, 3, "example.com", 443), request
    assert (request.user, request.password) == (user, password), request
    assert (0x02 in request.methods) == (user is not None), request


@pytest.mark.parametrize("options, cause", [
    ({"greeting_reply": b"\x04\x00"}, "version 4"),  # a SOCKS4-style version
    ({"greeting_reply": b"\x05\xff"}, "none of the offered"),  # no acceptable method
    ({"greeting_reply": b"\x05"}, "closed"),  # cut short
    ({"reply": b"\x05\x05\x00\x01\x7f\x00\x00\x01\x01\xbb"}, "connection refused"),
    ({"reply": b"\x05\x04\x00\x01\x7f\x00\x00\x01\x01\xbb"}, "host unreachable"),
    ({"reply": b"\x04\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"}, "version 4"),
    ({"reply": b"\x05\x00\x00\x09\x00\x00"}, "address type"),
    ({"reply": b"\x05\x00\x00\x01\x7f"}, "closed"),  # cut short
    ({"method": 0x02, "credentials": (b"a", b"b")}, "0x02"),  # asks credentials, none offered
], ids=["greeting-version", "no-method", "greeting-cut", "refused", "unreachable",
        "reply-version", "address-type", "reply-cut", "wants-credentials"])
def test_socks5_failures_are_one_error_line(origin, raw_tcp_server, run_pagefetch, options,
                                            cause):
    server = origin()
    raw_tcp_server(socks5_proxy(Socks5Log(), **options), address=PROXY_ADDRESS, port=1080)
    result = run_pagefetch(env={"HTTPS_PROXY": f"socks5://{PROXY_ADDRESS}:1080"}, timeout=30)
    assert expect_error_only(result, cause).startswith('Get "https://example.com/": socks5: ')
    assert server.requests() == []


# --- NO_PROXY -----------------------------------------------------------------------------------

@pytest.mark.parametrize("no_proxy, bypassed", [
    ({"NO_PROXY": "example.com"}, True),
    ({"NO_PROXY": ".example.com"}, True),
    ({"NO_PROXY": "*.example.com"}, True),
    ({"NO_PROXY": "EXAMPLE.COM"}, True),
    ({"NO_PROXY": "example.com."}, True),
    ({"NO_PROXY": "*"}, True),
    ({"NO_PROXY": "example.com:443"}, True),
    ({"NO_PROXY": "other.example, example.com"}, True),
    ({"NO_PROXY": " ,other.example,,example.com , "}, True),
    ({"no_proxy": "example.com"}, True),
    ({"NO_PROXY": "", "no_proxy": "example.com"}, True),
    ({"NO_PROXY": "example.com:444"}, False),  # another port
    ({"NO_PROXY": "other.example"}, False),
    ({"NO_PROXY": "ample.com"}, False),  # a suffix, but not at a dot
    ({"NO_PROXY": "www.example.com"}, False),  # a name below does not cover its parent
    ({"NO_PROXY": "127.0.0.1"}, False),  # the host is a name, never resolved to compare
    ({"NO_PROXY": "127.0.0.0/8"}, False),
    ({"NO_PROXY": "other.example", "no_proxy": "example.com"}, False),  # upper case wins
    ({"NO_PROXY": "example.com/8"}, False),  # no such form: ignored
], ids=lambda v: ";".join(f"{k}={x!r}" for k, x in v.items()) if isinstance(v, dict) else None)
def test_no_proxy_decides_per_host(origin, connect_recorder, run_pagefetch, no_proxy, bypassed):
    server = origin()
    proxy = connect_recorder()
    expect_body(run_pagefetch(env={"HTTPS_PROXY": PROXY_URL, **no_proxy}), PAGE)
    assert len(proxy.requests) == (0 if bypassed else 1), proxy.requests
    assert len(server.requests()) == 1


def test_no_proxy_without_proxy_goes_direct(origin, run_pagefetch):
    origin()
    expect_body(run_pagefetch(env={"NO_PROXY": "other.example"}), PAGE)


# --- a plain-http redirect target through HTTP_PROXY --------------------------------------------

PLAIN = b"the plain page\n"
PLAIN_URL = "http://other.example/plain"


@pytest.fixture
def redirect_to_plain(raw_tls_server):
    """The https page at 127.0.0.1:443 answers 302 to PLAIN_URL."""
    return raw_tls_server(routing_handler({"/": redirect(302, PLAIN_URL)}))


def test_plain_target_through_tinyproxy(redirect_to_plain, nginx, proxies, run_pagefetch):
    plain = nginx(files={"plain": PLAIN}, port=None, plain_port=80)
    proxy = proxies(start_tinyproxy, extra="ConnectPort 80")
    expect_body(run_pagefetch(env={"HTTP_PROXY": PROXY_URL}), PLAIN)
    [request] = plain.requests()
    assert (request["request"], request["http_host"]) == ("GET /plain HTTP/1.1",
                                                          "other.example"), request
    assert "GET http://other.example/plain" in proxy.log(), proxy.log()


@pytest.mark.parametrize("env, authorization", [
    ({"HTTP_PROXY": "http://us%40er:p%3Ass@127.0.0.2:3128"}, basic("us@er:p:ss")),
    ({"http_proxy": "http://127.0.0.2:3128"}, None),
    ({"HTTP_PROXY": "", "http_proxy": "http://127.0.0.2:3128"}, None),
    ({"HTTP_PROXY": "http://127.0.0.2:3128", "HTTPS_PROXY": "", "https_proxy": ""}, None),
])
def test_plain_target_goes_in_absolute_form(redirect_to_plain, raw_tcp_server, run_pagefetch,
                                            env, authorization):
    proxy = raw_tcp_server(routing_handler({PLAIN_URL: response(200, PLAIN)}),
                           address=PROXY_ADDRESS, port=3128)
    expect_body(run_pagefetch(env=env), PLAIN)
    [head] = proxy.requests
    request = parse_request(head)
    assert (request.method, request.target, request.version) == ("GET", PLAIN_URL, "HTTP/1.1")
    assert request.field("host") == "other.example", head
    assert request.field("proxy-authorization") == authorization, head
    assert request.field("referer") is None, head  # https to http: no Referer
    [page_request] = redirect_to_plain.requests
    assert b"proxy-authorization" not in page_request.lower(), page_request


def test_proxy_answer_to_plain_target_is_the_response(redirect_to_plain, raw_tcp_server,
                                                     run_pagefetch):
    # For an http target the proxy's own refusal is just the final response: its body is copied.
    denied = response(407, b"proxy says no\n", {"Proxy-Authenticate": 'Basic realm="p"'},
                      reason="Proxy Authentication Required")
    raw_tcp_server(routing_handler({PLAIN_URL: denied}), address=PROXY_ADDRESS, port=3128)
    expect_body(run_pagefetch(env={"HTTP_PROXY": PROXY_URL}), b"proxy says no\n")


@pytest.mark.parametrize("location, env", [
    (PLAIN_URL, {"HTTP_PROXY": CLOSED, "NO_PROXY": "other.example"}),
    (PLAIN_URL, {"http_proxy": CLOSED, "no_proxy": ".example"}),
    (PLAIN_URL, {"HTTP_PROXY": CLOSED, "NO_PROXY": "other.example:80"}),
    ("http://127.0.0.1/plain", {"HTTP_PROXY": CLOSED}),
    ("http://localhost/plain", {"HTTP_PROXY": CLOSED, "REQUEST_METHOD": "GET"}),
])
def test_plain_target_bypassing_the_proxy_goes_direct(raw_tls_server, nginx, run_pagefetch,
                                                      location, env):
    raw_tls_server(routing_handler({"/": redirect(302, location)}))
    plain = nginx(files={"plain": PLAIN}, port=None, plain_port=80)
    expect_body(run_pagefetch(env=env), PLAIN)
    assert [r["request"] for r in plain.requests()] == ["GET /plain HTTP/1.1"]


@pytest.mark.parametrize("env", [
    {"HTTP_PROXY": "http://127.0.0.2:3128"},
    {"http_proxy": "http://127.0.0.2:3128"},
    {"HTTP_PROXY": "http://user:secret@127.0.0.2:3128"},
])
def test_plain_target_refuses_http_proxy_under_cgi(redirect_to_plain, raw_tcp_server,
                                                   run_pagefetch, env):
    proxy = raw_tcp_server(routing_handler({PLAIN_URL: response(200, PLAIN)}),
                           address=PROXY_ADDRESS, port=3128)
    result = run_pagefetch(env={"REQUEST_METHOD": "GET", **env})
    expect_error_only(result, REFUSAL, url=PLAIN_URL)
    assert b"secret" not in result.stdout
    assert proxy.requests == [] and proxy.connections == []


def test_plain_target_ignores_https_proxy(redirect_to_plain, connect_recorder, nginx,
                                          run_pagefetch):
    plain = nginx(files={"plain": PLAIN}, port=None, plain_port=80)
    proxy = connect_recorder()
    expect_body(run_pagefetch(env={"HTTPS_PROXY": PROXY_URL}), PLAIN)
    # The page went through the tunnel; the http target, with no http variable set, went direct.
    assert [parse_request(h).target for h in proxy.requests] == ["example.com:443"]
    assert [r["request"] for r in plain.requests()] == ["GET /plain HTTP/1.1"]


# --- dual stack ---------------------------------------------------------------------------------

@pytest.mark.parametrize("first", ["::1", "127.0.0.1"], ids=["v6-first", "v4-first"])
@pytest.mark.parametrize("serving", ["::1", "127.0.0.1"], ids=["v6-serves", "v4-serves"])
def test_silent_family_does_not_stall_the_dial(hosts, raw_tls_server, run_pagefetch, first,
                                               serving):
    silent = "127.0.0.1" if serving == "::1" else "::1"
    others = [a for a in ("::1", "127.0.0.1") if a != first]
    hosts.drop("example.com")
    for address in [first, *others]:
        hosts.add(address, "example.com")
    blackhole = Blackhole(silent, 443)
    try:
        server = raw_tls_server(routing_handler({"/": response(200, PAGE)}), address=serving)
        result = run_pagefetch(timeout=40)
        expect_body(result, PAGE)
        # The families race: the silent one costs a head start, not a whole attempt's share.
        assert result.elapsed < 5, result.describe()
        assert len(server.requests) == 1
    finally:
        blackhole.stop()


def test_ipv6_only_name(hosts, raw_tls_server, run_pagefetch):
    hosts.drop("example.com")
    hosts.add("::1", "example.com")
    server = raw_tls_server(routing_handler({"/": response(200, PAGE)}), address="::1")
    expect_body(run_pagefetch(), PAGE)
    assert server.connections[0].server_name == "example.com"
