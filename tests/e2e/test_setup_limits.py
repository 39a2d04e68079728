"""The limits on setting a connection up, against peers that accept the TCP connection and then
never answer, or answer a byte now and then without end: a CONNECT tunnel's set-up is limited to
a minute, a SOCKS5 proxy's handshake to the 30 seconds of the connection, a TLS handshake to 10
seconds. A file of its own, so that its minute runs beside the other files; the runs share it."""

import time

import pytest

from harness.proxies import PROXY_ADDRESS
from harness.run import expect_error_only

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

TUNNEL_SETUP_LIMIT = 60.0
SOCKS5_SETUP_LIMIT = 30.0
TLS_HANDSHAKE_LIMIT = 10.0
# How long past its limit a run may end: room for a loaded machine, far short of the next limit.
LATE_BY_AT_MOST = 15.0
TRICKLE_PAUSE = 0.5  # seconds between the bytes of a trickle


def trickler(prefix: bytes, read_head: bool):
    """A handler that sends `prefix`, then a byte each TRICKLE_PAUSE for twice the longest limit,
    ending early when the server stops or the client goes."""

    def handle(conn):
        if read_head:
            conn.read_head()
        else:
            conn.read_some()
        conn.send(prefix)
        for _ in range(int(2 * TUNNEL_SETUP_LIMIT / TRICKLE_PAUSE)):
            if conn.server.stopping.wait(TRICKLE_PAUSE):
                return
            conn.send(b"a")

    return handle


def test_silent_or_trickling_peers_end_at_the_setup_limits(raw_tcp_server, silent_tcp_server,
                                                           start_pagefetch):
    silent_connect = silent_tcp_server(address=PROXY_ADDRESS, port=0)
    silent_socks5 = silent_tcp_server(address=PROXY_ADDRESS, port=0)
    trickling_connect = raw_tcp_server(
        trickler(b"HTTP/1.1 200 Connection established\r\nX-Pad: ", read_head=True),
        address=PROXY_ADDRESS, port=0)
    # A handshake record that announces 16 KiB and never completes.
    trickling_tls = raw_tcp_server(trickler(b"\x16\x03\x03\x40\x00", read_head=False))
    cases = [
        ("silent CONNECT proxy", f"http://{PROXY_ADDRESS}:{silent_connect.port}",
         TUNNEL_SETUP_LIMIT, "CONNECT"),
        ("trickling CONNECT proxy", f"http://{PROXY_ADDRESS}:{trickling_connect.port}",
         TUNNEL_SETUP_LIMIT, "CONNECT"),
        ("silent SOCKS5 proxy", f"socks5://{PROXY_ADDRESS}:{silent_socks5.port}",
         SOCKS5_SETUP_LIMIT, "socks"),
        ("trickling TLS server", None, TLS_HANDSHAKE_LIMIT, "TLS handshake timeout"),
    ]
    runs = [(name, start_pagefetch(env={"HTTPS_PROXY": proxy} if proxy else None), limit, cause)
            for name, proxy, limit, cause in cases]
    # Each result is taken as its run ends, so that its elapsed time is its own.
    results = {}
    deadline = time.monotonic() + TUNNEL_SETUP_LIMIT + 2 * LATE_BY_AT_MOST
    while len(results) < len(runs) and time.monotonic() < deadline:
        for name, process, _, _ in runs:
            if name not in results and not process.running():
                results[name] = process.wait(10)
        time.sleep(0.05)
    for name, process, limit, cause in runs:
        result = results[name] if name in results else process.kill()
        text = expect_error_only(result, cause)
        assert limit - 0.5 <= result.elapsed <= limit + LATE_BY_AT_MOST, (name, text,
                                                                          result.describe())
    assert (silent_connect.accepted, silent_socks5.accepted) == (1, 1)
    assert [len(server.connections) for server in (trickling_connect, trickling_tls)] == [1, 1]
