"""Redirect chains as pagefetch follows them: which codes are followed and how, the limit of ten
requests, Location values that are relative, missing or unparsable, the Referer and Authorization
fields of redirected requests, and the URL that an error line names."""

import base64

import pytest

from harness.faults import (parse_request, redirect, requests_of, response, routing_handler)
from harness.run import expect_body, expect_error_only
from harness.servers import free_port, free_ports

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

PAGE = "https://example.com/"
FINAL_BODY = b"the end of the chain\n"


def chain_routes(hops, last):
    """Routes for "/" -> "/1" -> ... -> "/<hops>": request k (0 for "/") is answered by a
    redirect whose code cycles through the five followed ones; "/<hops>" is answered by
    `last`."""
    codes = (301, 302, 303, 307, 308)
    routes = {}
    for k in range(hops):
        target = "/" if k == 0 else f"/{k}"
        routes[target] = redirect(codes[k % len(codes)], f"/{k + 1}",
                                  body=b"redirect body that must not be shown")
    routes[f"/{hops}"] = last
    return routes


def test_nine_redirects_then_the_page(raw_tls_server, run_pagefetch):
    server = raw_tls_server(routing_handler(chain_routes(9, response(200, FINAL_BODY))))
    expect_body(run_pagefetch(), FINAL_BODY)
    assert [r.target for r in requests_of(server)] == ["/"] + [f"/{k}" for k in range(1, 10)]
    assert all(r.method == "GET" for r in requests_of(server))


@pytest.mark.parametrize("location, shown", [
    ("/10", None),
    ("https://other.example/ten?x=1#frag", None),
    ("//other.example/ten", None),
    ("ten", None),
    # Shown as the server wrote it, not resolved, but with a password hidden: secrets are never
    # printed.
    pytest.param("https://user:secret@other.example/ten", "https://user:***@other.example/ten",
                 id="password"),
])
def test_tenth_redirect_is_refused(raw_tls_server, run_pagefetch, location, shown):
    server = raw_tls_server(routing_handler(chain_routes(9, redirect(302, location))))
    text = expect_error_only(run_pagefetch(), "", url=None)
    assert text == f'Get "{shown or location}": stopped after 10 redirects'
    assert len(server.requests) == 10


def test_chain_across_hosts_and_ports_counts_every_request(raw_tls_server, run_pagefetch):
    # The limit counts requests, wherever they go: five servers, two hops each.
    servers = []
    ports = [443] + free_ports(4)
    for index, port in enumerate(ports):
        nxt = ports[(index + 1) % len(ports)]
        host = "example.com" if nxt == 443 else f"other.example:{nxt}"
        base = f"/s{index}"
        routes = {f"{base}a": redirect(307, f"{base}b"),
                  f"{base}b": redirect(301, f"https://{host}/s{(index + 1) % len(ports)}a")}
        if index == 0:
            routes["/"] = redirect(302, "/s0a")
        servers.append(raw_tls_server(routing_handler(routes), port=port))
    # "/" "/s0a" "/s0b" "/s1a" ... "/s4a": the response to the tenth, "/s4a", redirects again.
    text = expect_error_only(run_pagefetch(), "", url=None)
    assert text == 'Get "/s4b": stopped after 10 redirects'
    assert sum(len(s.requests) for s in servers) == 10


@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("framing", ["length", "empty", "chunked", "until_close"])
def test_followed_codes_get_the_target(raw_tls_server, run_pagefetch, code, framing):
    # Whatever the framing of the redirect's own body, it is not shown, and the target is
    # requested with GET and no body.
    location = "https://example.com/next"
    if framing == "length":
        first = redirect(code, location, body=b"moved: see /next")
    elif framing == "empty":
        first = redirect(code, location)
    elif framing == "chunked":
        first = (f"HTTP/1.1 {code} Moved\r\nLocation: {location}\r\n"
                 f"Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\n\r\n").encode()
    else:
        first = f"HTTP/1.1 {code} Moved\r\nLocation: {location}\r\n\r\nmoved until close".encode()

    def handle(conn):
        head = conn.read_head()
        request = parse_request(head)
        if request.target == "/":
            conn.send(first)
            if framing == "until_close":
                conn.close()
                return
            del conn.received[:len(head)]
            head = conn.read_head()
            request = parse_request(head)
        conn.send(response(200, FINAL_BODY) if request.target == "/next"
                  else response(404, b"unexpected target"))
        conn.close()

    server = raw_tls_server(handle)
    expect_body(run_pagefetch(), FINAL_BODY)
    first_request, second = requests_of(server)
    assert (first_request.target, second.method, second.target) == ("/", "GET", "/next")
    assert second.field("content-length") in (None, "0")
    assert second.field("transfer-encoding") is None


@pytest.mark.parametrize("code, location_field", [
    (307, None),
    (308, None),
    (307, "Location:"),  # present but empty: no target either
    (308, "Location: "),
])
def test_307_308_without_location_is_final(raw_tls_server, run_pagefetch, code, location_field):
    body = b"permanent, but no target given\n"
    extra = f"{location_field}\r\n" if location_field else ""
    data = (f"HTTP/1.1 {code} Redirect\r\n{extra}Content-Length: {len(body)}\r\n\r\n"
            ).encode() + body
    server = raw_tls_server(routing_handler({"/": data}))
    expect_body(run_pagefetch(), body)
    assert len(server.requests) == 1


@pytest.mark.parametrize("code", [301, 302, 303])
@pytest.mark.parametrize("location_field", [None, "Location:", "Location:   "])
def test_301_302_303_without_location_fail(raw_tls_server, run_pagefetch, code, location_field):
    extra = f"{location_field}\r\n" if location_field else ""
    data = f"HTTP/1.1 {code} Moved\r\n{extra}Content-Length: 5\r\n\r\nmoved".encode()
    raw_tls_server(routing_handler({"/": data}))
    text = expect_error_only(run_pagefetch(), "")
    assert text == f'Get "{PAGE}": {code} response missing Location header'


def test_missing_location_names_the_request_that_drew_it(raw_tls_server, run_pagefetch):
    # The URL of the second request, with its password hidden.
    port = free_port()
    raw_tls_server(routing_handler({"/": redirect(302, f"https://u:pw@other.example:{port}/b?q")}))
    raw_tls_server(routing_handler({"/b?q": b"HTTP/1.1 303 See Other\r\nContent-Length: 0\r\n\r\n"}),
                   port=port)
    text = expect_error_only(run_pagefetch(), "", url=None)
    assert text == (f'Get "https://u:***@other.example:{port}/b?q": '
                    f'303 response missing Location header')


@pytest.mark.parametrize("location, shown", [
    (b"/a\x01b", '"/a\\x01b"'),  # a control character
    (b"https://other.example/a\x7fb", '"https://other.example/a\\x7fb"'),
    (b"/%zz", '"/%zz"'),  # an invalid escape
    (b"/a%4", '"/a%4"'),  # a cut-off escape
    (b'/say"hi"%zz', '"/say\\"hi\\"%zz"'),  # a quote inside the value is escaped
    (b"/back\\slash%g0", '"/back\\\\slash%g0"'),
    (b"https://other.example:99999999/", '"https://other.example:99999999/"'),  # port too big
    (b"https://other.example:port/", '"https://other.example:port/"'),  # port not a number
    (b"https://[::1/", '"https://[::1/"'),  # unclosed IPv6 literal
    (b"https://other%zz.example/", '"https://other%zz.example/"'),
    # A password is shown as "***", as in every other error.
    (b"https://user:secret@other.example:port/", '"https://user:***@other.example:port/"'),
    (b"//u:secret@other.example/a\x01", '"//u:***@other.example/a\\x01"'),
    # A '/' in the password ends the authority early; the "port" before it is hidden too.
    (b"https://user:secret/more@other.example/", '"https://user:***@other.example/"'),
    # A sign-on redirect carries its state in the query: a few KiB are shown whole.
    (b"/%zz?state=" + b"s" * 6000, '"/%zz?state=' + "s" * 6000 + '"'),
])
def test_unparsable_location_fails(raw_tls_server, run_pagefetch, location, shown):
    server = raw_tls_server(routing_handler({"/": redirect(302, location)}))
    text = expect_error_only(run_pagefetch(), "")
    head = f'Get "{PAGE}": failed to parse Location header {shown}: '
    assert text.startswith(head) and len(text) > len(head), text
    assert "secret" not in text
    assert len(server.requests) == 1


@pytest.mark.parametrize("location, target, host", [
    ("/a", "/a", "example.com"),
    ("a", "/dir/sub/a", "example.com"),
    ("../a", "/dir/a", "example.com"),
    ("../../../../a", "/a", "example.com"),  # no climbing above the root
    ("./", "/dir/sub/", "example.com"),
    (".", "/dir/sub/", "example.com"),
    ("?q=2", "/dir/sub/page?q=2", "example.com"),
    ("b#frag", "/dir/sub/b", "example.com"),  # the fragment is never sent
    ("/a/./b/../c", "/a/c", "example.com"),
    ("//other.example/x", "/x", "other.example"),
    ("//other.example?z", "/?z", "other.example"),  # an empty path is sent as "/"
    ("https://other.example?only=query", "/?only=query", "other.example"),
    ("HTTPS://other.example/UPPER", "/UPPER", "other.example"),
])
def test_relative_location_is_resolved_against_the_request(raw_tls_server, run_pagefetch,
                                                           location, target, host):
    # The request that draws the relative Location is https://example.com/dir/sub/page?x=1.
    def final(request):
        return response(200, f"{request.field('host')} {request.target}".encode())

    routes = {"/": redirect(301, "/dir/sub/page?x=1"),
              "/dir/sub/page?x=1": redirect(302, location),
              target: final}
    server = raw_tls_server(routing_handler(routes))
    expect_body(run_pagefetch(), f"{host} {target}".encode())
    assert [(r.field("host"), r.target) for r in requests_of(server)] == [
        ("example.com", "/"), ("example.com", "/dir/sub/page?x=1"), (host, target)]


def test_location_on_another_port_keeps_that_port(raw_tls_server, run_pagefetch):
    port = free_port()
    first = raw_tls_server(routing_handler({"/": redirect(302, f"//other.example:{port}/x")}))
    second = raw_tls_server(routing_handler({"/x": response(200, b"other port")}), port=port)
    expect_body(run_pagefetch(), b"other port")
    [request] = requests_of(second)
    assert request.field("host") == f"other.example:{port}"
    assert len(first.requests) == 1


def test_referer_names_the_previous_url(raw_tls_server, run_pagefetch):
    port = free_port()
    main = raw_tls_server(routing_handler({
        "/": redirect(302, f"https://who:pw@other.example:{port}/two?a=1#part"),
        "/four": response(200, FINAL_BODY),
    }))
    other = raw_tls_server(routing_handler({
        "/two?a=1": redirect(307, "/three#again"),
        "/three": redirect(308, "https://example.com/four"),
    }), port=port)
    expect_body(run_pagefetch(), FINAL_BODY)
    first, fourth = requests_of(main)
    second, third = requests_of(other)
    assert first.field("referer") is None
    assert second.field("referer") == "https://example.com/"
    # Without the user information and without the fragment.
    assert third.field("referer") == f"https://other.example:{port}/two?a=1"
    assert fourth.field("referer") == f"https://other.example:{port}/three"


@pytest.mark.parametrize("location, target, referer", [
    # The request target as it went out, percent-encoded; the host in its ASCII form; an
    # explicit default port left out.
    (b"/a b/caf\xc3\xa9?q=1", "/a%20b/caf%C3%A9?q=1", "https://example.com/a%20b/caf%C3%A9?q=1"),
    (b"https://EXAMPLE.com:443/up#frag", "/up", "https://example.com/up"),
    (b"http://b\xc3\xbccher.example:{port}/p q", "/p%20q",
     "http://xn--bcher-kva.example:{port}/p%20q"),
    (b"http://x:pw@[::1]:{port}/v6", "/v6", "http://[::1]:{port}/v6"),
], ids=["encoded-target", "default-port", "idna-host", "ipv6"])
def test_referer_is_the_url_as_requested(raw_tls_server, raw_tcp_server, run_pagefetch,
                                         location, target, referer):
    port = free_port("::1") if b"[::1]" in location else free_port()
    location = location.replace(b"{port}", str(port).encode())
    routes = {"/": redirect(302, location), "/final": response(200, FINAL_BODY)}
    back = redirect(301, "https://example.com/final")
    main = raw_tls_server(routing_handler({**routes, target: back}))
    plain = None
    if location.startswith(b"http:"):
        address = "::1" if b"[::1]" in location else "127.0.0.1"
        plain = raw_tcp_server(routing_handler({target: back}), address=address, port=port)
    expect_body(run_pagefetch(), FINAL_BODY)
    final = requests_of(main)[-1]
    assert final.target == "/final"
    assert final.field("referer") == referer.format(port=port)
    if plain is not None:
        assert [r.target for r in requests_of(plain)] == [target]


def test_no_referer_from_https_to_http(raw_tls_server, raw_tcp_server, run_pagefetch):
    tls = raw_tls_server(routing_handler({
        "/": redirect(302, "http://example.com:80/plain"),
        "/back": response(200, FINAL_BODY),
    }))
    plain = raw_tcp_server(routing_handler({"/plain": redirect(301, "https://example.com/back")}),
                           port=80)
    expect_body(run_pagefetch(), FINAL_BODY)
    [via_http] = requests_of(plain)
    assert via_http.field("host") == "example.com"
    assert via_http.field("referer") is None
    first, back = requests_of(tls)
    assert first.field("referer") is None
    # From http to https it is sent again, the default port left out.
    assert back.field("referer") == "http://example.com/plain"


@pytest.mark.parametrize("userinfo, credentials", [
    ("user:p%40ss", b"user:p@ss"),
    ("user", b"user:"),
    ("user:", b"user:"),
    ("%75ser%3Aname:pa%3Ass%20w", b"user:name:pa:ss w"),
    (":only-password", b":only-password"),
])
def test_userinfo_of_a_target_becomes_basic_credentials(raw_tls_server, run_pagefetch,
                                                        userinfo, credentials):
    port = free_port()
    main = raw_tls_server(routing_handler({
        "/": redirect(302, f"https://{userinfo}@other.example:{port}/in"),
    }))
    other = raw_tls_server(routing_handler({
        "/in": redirect(302, f"https://other.example:{port}/after"),
        "/after": response(200, FINAL_BODY),
    }), port=port)
    expect_body(run_pagefetch(), FINAL_BODY)
    [first] = requests_of(main)
    with_userinfo, after = requests_of(other)
    assert first.field("authorization") is None
    assert with_userinfo.field("authorization") == (
        "Basic " + base64.b64encode(credentials).decode())
    # The credentials belong to the one URL: the next request, without user information,
    # carries none.
    assert after.field("authorization") is None
    assert with_userinfo.field("host") == f"other.example:{port}"


@pytest.mark.parametrize("userinfo, shown", [
    ("user:p%40ss", "user:***"),
    ("user", "user"),
    ("user:", "user:***"),
])
def test_password_of_a_failing_target_is_hidden(raw_tls_server, run_pagefetch, userinfo, shown):
    port = free_port()  # nothing listens there
    raw_tls_server(routing_handler({"/": redirect(302, f"https://{userinfo}@other.example:{port}/")}))
    text = expect_error_only(run_pagefetch(), "connection refused",
                             url=f"https://{shown}@other.example:{port}/")
    assert "p%40ss" not in text and "p@ss" not in text


@pytest.mark.parametrize("code, body", [
    (300, b"multiple choices\n"),
    (304, b""),
    (305, b"use proxy\n"),
    (306, b"unused\n"),
    (399, b"unknown 3xx\n"),
])
def test_other_3xx_with_location_is_final(raw_tls_server, run_pagefetch, code, body):
    if code == 304:
        data = b"HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n"
    else:
        data = redirect(code, "/elsewhere", body=body)
    server = raw_tls_server(routing_handler({"/": data, "/elsewhere": response(200, b"wrong")}))
    expect_body(run_pagefetch(), body)
    assert [r.target for r in requests_of(server)] == ["/"]


@pytest.mark.parametrize("location, cause", [
    ("https://other.example:{port}/gone", "connection refused"),
    ("http://other.example:{port}/gone", "connection refused"),
    ("https://nowhere.example/gone", ""),  # not in the hosts file
    # Schemes this client does not speak, with a host or without one.
    ("ftp://other.example/file", 'unsupported protocol scheme "ftp"'),
    ("gopher://other.example/", 'unsupported protocol scheme "gopher"'),
    ("file:/etc/passwd", 'unsupported protocol scheme "file"'),
    ("data:text/plain,hi", 'unsupported protocol scheme "data"'),
    ("mailto:someone@example.com", 'unsupported protocol scheme "mailto"'),
])
def test_failing_target_is_named(raw_tls_server, run_pagefetch, location, cause):
    target = location.format(port=free_port())
    raw_tls_server(routing_handler({"/": redirect(302, target)}))
    text = expect_error_only(run_pagefetch(), cause, url=target)
    assert text.endswith(": " + cause) if cause else text


def test_file_url_with_an_empty_authority_is_refused(raw_tls_server, run_pagefetch):
    raw_tls_server(routing_handler({"/": redirect(302, "file:///etc/passwd")}))
    text = expect_error_only(run_pagefetch(), "", url=None)
    assert text.startswith('Get "file:') and text.endswith(': unsupported protocol scheme "file"')


def test_failing_relative_target_is_named_resolved(raw_tls_server, run_pagefetch):
    port = free_port()
    raw_tls_server(routing_handler({"/": redirect(301, f"//other.example:{port}/a/b")}))
    expect_error_only(run_pagefetch(), "connection refused",
                      url=f"https://other.example:{port}/a/b")


def test_redirect_to_nginx_on_another_host(nginx, raw_tls_server, run_pagefetch):
    # A real server at the end of the chain, reached by name on another port.
    server = nginx(port=8443, files={"index.html": b"nginx page\n"})
    raw_tls_server(routing_handler({"/": redirect(302, "https://www.example.com:8443/")}))
    expect_body(run_pagefetch(), b"nginx page\n")
    [request] = server.requests()
    assert (request["http_host"], request["http_referer"], request["ssl_server_name"]) == (
        "www.example.com:8443", PAGE, "www.example.com")


def test_nginx_redirects_to_itself(nginx, run_pagefetch):
    server = nginx(locations="""
        location = / { return 301 /first; }
        location = /first { return 302 https://other.example/second; }
        location = /second { return 200 "arrived\\n"; }
    """)
    expect_body(run_pagefetch(), b"arrived\n")
    assert [(r["request"], r["http_host"], r["http_referer"]) for r in server.requests()] == [
        ("GET / HTTP/1.1", "example.com", "-"),
        ("GET /first HTTP/1.1", "example.com", PAGE),
        ("GET /second HTTP/1.1", "other.example", "https://example.com/first"),
    ]


@pytest.mark.parametrize("location", [
    pytest.param("/%zz" + "a" * 200_000, id="unparsable"),
    pytest.param("https://other.example:{port}/" + "a" * 200_000, id="refused target"),
    pytest.param("https://" + "a" * 200_000 + ".example/", id="long host"),
    pytest.param("https://[" + "1:" * 100_000 + "]/", id="long IPv6 literal"),
    pytest.param("https://example.com:" + "9" * 200_000 + "/", id="long port"),
    pytest.param("https://example.com:" + "\xff" * 200_000, id="long port of bytes to escape"),
    pytest.param("//example.com:x" + "y" * 200_000, id="long port, relative"),
    pytest.param("a" * 200_000 + ":x", id="long scheme"),
])
def test_a_long_location_gives_a_short_error_line(raw_tls_server, run_pagefetch, location):
    # However long a URL the server sends, the error line that names it stays short: the
    # harness holds every error line to its maximum length.
    raw_tls_server(routing_handler({"/": redirect(302, location.format(port=free_port()))}))
    text = expect_error_only(run_pagefetch(), "", url=None)
    assert len(text) < 10_000, text[:300]
    assert text.startswith('Get "')


def test_two_long_urls_share_the_error_line(raw_tls_server, run_pagefetch):
    # The page was reached through a long Location and names another one that cannot be
    # followed: the line names both, within its maximum length, the cause whole.
    long_path = "/" + "p" * 20_000
    bad_location = "https://example.com/" + "q" * 20_000 + "%zz"
    raw_tls_server(routing_handler({"/": redirect(302, long_path),
                                    long_path: redirect(302, bad_location)}))
    text = expect_error_only(run_pagefetch(), 'invalid URL escape "%zz"', url=None)
    assert text.startswith('Get "https://example.com/ppp')
