"""One host however a URL spells it. A redirect target's host is decoded, mapped to ASCII and
classed as a name or an address before anything goes out, and SNI, the certificate check, the
proxy rules and the dial all read that one form, while the Host field keeps the URL's; a host
that maps to nothing is refused before any byte is sent; and every address of a name is tried.

The page host example.com maps to 127.0.0.1, where the scripted server listens with the default
leaf (DNS names example.com, localhost and others, and IP address 127.0.0.1)."""

import pytest

from harness.faults import parse_request, redirect, requests_of, response, routing_handler
from harness.proxies import PROXY_ADDRESS, connect_proxy
from harness.run import expect_body, expect_error_only

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

NEXT = b"the redirect target\n"
PROXY_URL = f"http://{PROXY_ADDRESS}:3128"


def redirect_to(location):
    """Routes of a server whose "/" redirects to `location` (str or raw bytes) and whose
    "/next" is the page NEXT."""
    return routing_handler({"/": redirect(302, location), "/next": response(200, NEXT)})


def test_trailing_dot_stays_out_of_sni_and_the_certificate_check(hosts, raw_tls_server,
                                                                 run_pagefetch):
    hosts.add("127.0.0.1", "example.com.")
    server = raw_tls_server(redirect_to("https://example.com./next"))
    expect_body(run_pagefetch(), NEXT)
    assert [r.field("host") for r in requests_of(server)] == ["example.com", "example.com."]
    assert {c.server_name for c in server.connections} == {"example.com"}


@pytest.mark.parametrize("location, host_field", [
    ("https://%31%32%37.0.0.1/next", "127.0.0.1"),
    (b"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/next", "127.0.0.1"),  # fullwidth
    ("https://127.1/next", "127.1"),  # the resolver's short form
], ids=["escaped", "fullwidth", "short"])
def test_an_address_spelled_as_a_name_is_verified_as_an_address(raw_tls_server, run_pagefetch,
                                                                location, host_field):
    # The leaf holds IP 127.0.0.1 and no DNS name "127.0.0.1": a check as a name fails.
    server = raw_tls_server(redirect_to(location))
    expect_body(run_pagefetch(), NEXT)
    assert [r.field("host") for r in requests_of(server)] == ["example.com", host_field]
    [page, target] = server.connections
    assert (page.server_name, target.server_name) == ("example.com", None)  # no SNI for an address


@pytest.mark.parametrize("location", [
    "https://%6Cocalhost/next",
    b"https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f"
    b"\xef\xbd\x93\xef\xbd\x94/next",
    "https://%31%32%37.0.0.1/next",
    "https://127.1/next",
], ids=["escaped-name", "fullwidth-name", "escaped-address", "short-address"])
def test_loopback_in_any_spelling_bypasses_the_proxy(raw_tls_server, raw_tcp_server,
                                                     run_pagefetch, location):
    server = raw_tls_server(redirect_to(location))
    proxy = raw_tcp_server(connect_proxy(), address=PROXY_ADDRESS, port=3128)
    expect_body(run_pagefetch(env={"HTTPS_PROXY": PROXY_URL}), NEXT)
    assert [parse_request(h).target for h in proxy.requests] == ["example.com:443"]
    assert [r.target for r in requests_of(server)] == ["/", "/next"]


@pytest.mark.parametrize("proxy_host, dns_names, ips, server_name", [
    ("proxy.example.", ("proxy.example",), (), "proxy.example"),
    ("%31%32%37.0.0.2", ("proxy.example",), ("127.0.0.2",), None),
], ids=["trailing-dot", "escaped-address"])
def test_https_proxy_is_verified_as_its_host_is_used(hosts, raw_tls_server, pki, run_pagefetch,
                                                     proxy_host, dns_names, ips, server_name):
    hosts.add(PROXY_ADDRESS, "proxy.example.")
    cert = pki.issue(f"proxy-{len(ips)}", dns_names=dns_names, ips=ips)
    raw_tls_server(routing_handler({"/": response(200, NEXT)}))
    proxy = raw_tls_server(connect_proxy(), cert=cert, alpn=None, address=PROXY_ADDRESS,
                           port=3129)
    expect_body(run_pagefetch(env={"HTTPS_PROXY": f"https://{proxy_host}:3129"}), NEXT)
    assert [c.server_name for c in proxy.connections] == [server_name]
    assert [parse_request(h).target for h in proxy.requests] == ["example.com:443"]


# 254 bytes: one more than DNS carries.
TOO_LONG_NAME = ("a" * 63 + ".") * 3 + "b" * 62


@pytest.mark.parametrize("location, shown_host, cause", [
    ("https://%C2%AD/next", "%c2%ad", "maps to an empty name"),  # a soft hyphen, escaped
    (b"https://\xc2\xad/next", "\\u00ad", "maps to an empty name"),
    (b"https://\xe2\x80\x8b/next", "\\u200b", "maps to an empty name"),  # a zero-width space
    ("https://%E2%80%8B./next", "%e2%80%8b.", "maps to an empty name"),
    (f"https://A{TOO_LONG_NAME[1:]}/next", TOO_LONG_NAME, "longer than 253 bytes"),
    (f"https://{'a' * 64}.example/next", f"{'a' * 64}.example", "label longer than 63 bytes"),
], ids=["escaped-soft-hyphen", "soft-hyphen", "zero-width-space", "dot-only", "name-too-long",
        "label-too-long"])
@pytest.mark.parametrize("proxied", [False, True], ids=["direct", "proxied"])
def test_host_unfit_once_mapped_is_refused_before_any_byte(raw_tls_server, raw_tcp_server,
                                                           run_pagefetch, location, shown_host,
                                                           cause, proxied):
    server = raw_tls_server(redirect_to(location))
    proxy = raw_tcp_server(connect_proxy(), address=PROXY_ADDRESS, port=3128)
    env = {"HTTPS_PROXY": PROXY_URL} if proxied else {}
    text = expect_error_only(run_pagefetch(env=env), "", url=None)
    assert text == f'Get "https://{shown_host}/next": invalid host name "{shown_host}": {cause}'
    assert len(server.requests) == 1
    assert [parse_request(h).target for h in proxy.requests] == (
        ["example.com:443"] if proxied else [])


@pytest.mark.parametrize("listening", [33, 50])
def test_every_address_of_a_name_is_tried(hosts, raw_tls_server, run_pagefetch, listening):
    # Fifty addresses, of which only one listens: the others refuse at once.
    hosts.drop("example.com")
    hosts.write(hosts.text + "".join(f"127.0.1.{i} example.com\n" for i in range(1, 51)))
    server = raw_tls_server(routing_handler({"/": response(200, NEXT)}),
                            address=f"127.0.1.{listening}")
    expect_body(run_pagefetch(), NEXT)
    assert len(server.connections) == 1
