"""pagefetch over HTTP/2 against a server of ours built on python3-h2: the request as it goes out,
the main paths (gzip, interim responses, trailers, redirects on one connection), and servers that
reset, abandon, malform or flood the exchange."""

import gzip
import struct

import h2.errors
import pytest

from harness.h2 import serve_h2
from harness.run import expect_body, expect_error_only, expect_partial_then_error

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

MAX_HEADER_BYTES = 10 * 1024 * 1024
FRAME_BYTES = 16384  # the maximum frame size pagefetch accepts (the protocol's default)


def send_body(h2conn, stream_id, body, end_stream=True):
    for start in range(0, max(len(body), 1), FRAME_BYTES):
        chunk = body[start:start + FRAME_BYTES]
        last = start + FRAME_BYTES >= len(body)
        h2conn.send_data(stream_id, chunk, end_stream=end_stream and last)


def respond(h2conn, stream_id, body, status="200", extra=()):
    h2conn.send_headers(stream_id, [(":status", status), *extra])
    send_body(h2conn, stream_id, body)


def flush(h2conn, conn):
    conn.send(h2conn.data_to_send())


def frame(kind, flags, stream_id, payload):
    """A frame as RFC 9113 section 4.1 lays it out."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


def hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A literal field without indexing, new name, no Huffman (RFC 7541 section 6.2.2)."""
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


def header_block_frames(stream_id, block, end_stream=False):
    """HEADERS and as many CONTINUATION frames as the block needs."""
    pieces = [block[i:i + FRAME_BYTES] for i in range(0, len(block), FRAME_BYTES)] or [b""]
    frames = []
    for index, piece in enumerate(pieces):
        flags = 0x4 if index == len(pieces) - 1 else 0
        if index == 0:
            frames.append(frame(0x1, flags | (0x1 if end_stream else 0), stream_id, piece))
        else:
            frames.append(frame(0x9, flags, stream_id, piece))
    return b"".join(frames)


def header_list(total_bytes):
    """:status 200 and fields whose sizes (name + value + 32) add up to total_bytes."""
    fields = [(b":status", b"200")]
    used = 7 + 3 + 32
    index = 0
    while total_bytes - used > 2 * 4100:
        name = b"x-h%06d" % index
        value = bytes([97 + (index + i) % 26 for i in range(4000)])
        fields.append((name, value))
        used += len(name) + len(value) + 32
        index += 1
    fields.append((b"x-last", b"z" * (total_bytes - used - 6 - 32)))
    return fields


def h2_server(raw_tls_server, answer):
    return raw_tls_server(serve_h2(answer), alpn=("h2",))


# --- the request and the main paths ------------------------------------------------------------

def test_request_carries_exactly_these_fields(raw_tls_server, run_pagefetch):
    server = h2_server(raw_tls_server, lambda h2conn, sid, headers, conn:
                       respond(h2conn, sid, b"over h2"))
    expect_body(run_pagefetch(), b"over h2")
    [connection] = server.connections
    assert connection.alpn == "h2"
    assert connection.requests_h2 == [[
        (":method", "GET"), (":scheme", "https"), (":authority", "example.com"),
        (":path", "/"), ("user-agent", "pagefetch/2.0"), ("accept-encoding", "gzip")]]


def test_gzip_body_arrives_decoded(raw_tls_server, run_pagefetch):
    body = b"".join(b"line %d of a page\n" % i for i in range(50000))
    h2_server(raw_tls_server, lambda h2conn, sid, headers, conn:
              respond(h2conn, sid, gzip.compress(body, mtime=0), extra=[("content-encoding", "gzip")]))
    expect_body(run_pagefetch(), body)


def test_interim_responses_and_trailers_stay_out_of_the_body(raw_tls_server, run_pagefetch):
    def answer(h2conn, sid, headers, conn):
        h2conn.send_headers(sid, [(":status", "103"), ("link", "</a.css>; rel=preload")])
        h2conn.send_headers(sid, [(":status", "200")])
        send_body(h2conn, sid, b"the body", end_stream=False)
        h2conn.send_headers(sid, [("x-checksum", "abc")], end_stream=True)
    h2_server(raw_tls_server, answer)
    expect_body(run_pagefetch(), b"the body")


def test_redirects_on_one_origin_share_the_connection(raw_tls_server, run_pagefetch):
    def answer(h2conn, sid, headers, conn):
        if headers[":path"] == "/":
            respond(h2conn, sid, b"", status="301", extra=[("location", "/next")])
        else:
            respond(h2conn, sid, b"arrived")
    server = h2_server(raw_tls_server, answer)
    expect_body(run_pagefetch(), b"arrived")
    [connection] = server.connections
    assert [dict(r)[":path"] for r in connection.requests_h2] == ["/", "/next"]
    assert dict(connection.requests_h2[1])["referer"] == "https://example.com/"


def test_header_list_at_the_limit_is_accepted(raw_tls_server, run_pagefetch):
    def answer(h2conn, sid, headers, conn):
        block = b"".join(hpack_literal(n, v) for n, v in header_list(MAX_HEADER_BYTES))
        conn.send(header_block_frames(sid, block) + frame(0x0, 0x1, sid, b"big head"))
    h2_server(raw_tls_server, answer)
    expect_body(run_pagefetch(timeout=120), b"big head")


# --- failures before the head: an error line and nothing else, and no second try ---------------

def rst(code):
    def answer(h2conn, sid, headers, conn):
        h2conn.reset_stream(sid, error_code=code)
    return answer


def goaway_unprocessed(h2conn, sid, headers, conn):
    h2conn.close_connection(last_stream_id=0)


def malformed_head(h2conn, sid, headers, conn):
    h2conn.send_headers(sid, [(":status", "200"), ("connection", "close")])
    send_body(h2conn, sid, b"body")


def too_large_head(h2conn, sid, headers, conn):
    block = b"".join(hpack_literal(n, v) for n, v in header_list(MAX_HEADER_BYTES + 1))
    conn.send(header_block_frames(sid, block) + frame(0x0, 0x1, sid, b"body"))


def endless_continuations(h2conn, sid, headers, conn):
    conn.send(frame(0x1, 0, sid, hpack_literal(b":status", b"200")))
    continuation = frame(0x9, 0, sid, hpack_literal(b"x-a", b"b"))
    for _ in range(100):
        conn.send(continuation * 100)


def ping_flood(pings_per_send):
    """PINGs without end (until pagefetch gives up and closes), never reading the answers."""
    def answer(h2conn, sid, headers, conn):
        ping = frame(0x6, 0, 0, b"12345678")
        for _ in range(1_000_000):
            conn.send(ping * pings_per_send)
    return answer


def closed_before_head(h2conn, sid, headers, conn):
    conn.close()
    return False


@pytest.mark.parametrize("answer, cause", [
    (rst(h2.errors.ErrorCodes.REFUSED_STREAM), "http2: stream reset by server: refused stream"),
    (rst(h2.errors.ErrorCodes.INTERNAL_ERROR), "http2: stream reset by server: internal error"),
    (goaway_unprocessed,
     "http2: server sent GOAWAY (no error) without processing the request"),
    (malformed_head, 'http2: malformed response from server: invalid header field "connection"'),
    (too_large_head, "http2: response headers exceed 10 MiB"),
    (endless_continuations, "http2: too many continuation frames"),
    (ping_flood(1000), "http2: flooding was detected"),
    # Sparser, and the server never reads the acknowledgements: pagefetch gives up once it cannot
    # write them, unless it fell behind far enough for one read to hold a flood's worth of PINGs
    # (a loaded machine): either end is right.
    (ping_flood(10), ("http2: server stopped reading the connection for 15 s",
                      "http2: flooding was detected")),
    (closed_before_head, "http2: connection closed before the response was complete"),
], ids=["refused-stream", "reset", "goaway", "malformed", "headers-too-large",
        "endless-continuation", "ping-flood", "sparse-ping-flood", "closed"])
def test_failure_before_the_head_is_one_error_line(raw_tls_server, run_pagefetch, answer, cause):
    server = h2_server(raw_tls_server, answer)
    text = expect_error_only(run_pagefetch(timeout=120), "http2: ")
    causes = cause if isinstance(cause, tuple) else (cause,)
    assert any(c in text for c in causes), f"error text {text!r} has none of {causes!r}"
    # Never retried: one connection, one request.
    [connection] = server.connections
    assert len(connection.requests_h2) == 1


# --- failures part-way: the bytes received, then the error line ---------------------------------

PREFIX = bytes(range(256)) * 40  # 10240 bytes


def reset_mid_body(h2conn, sid, headers, conn):
    h2conn.send_headers(sid, [(":status", "200")])
    send_body(h2conn, sid, PREFIX, end_stream=False)
    flush(h2conn, conn)
    h2conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.CANCEL)


def closed_mid_body(close):
    def answer(h2conn, sid, headers, conn):
        h2conn.send_headers(sid, [(":status", "200"), ("content-length", "50000")])
        send_body(h2conn, sid, PREFIX, end_stream=False)
        flush(h2conn, conn)
        close(conn)
        return False
    return answer


def goaway_then_closed(h2conn, sid, headers, conn):
    h2conn.send_headers(sid, [(":status", "200")])
    send_body(h2conn, sid, PREFIX, end_stream=False)
    h2conn.close_connection(last_stream_id=sid)
    flush(h2conn, conn)
    conn.close()
    return False


def short_of_content_length(h2conn, sid, headers, conn):
    h2conn.send_headers(sid, [(":status", "200"), ("content-length", "20000")])
    send_body(h2conn, sid, PREFIX, end_stream=True)


@pytest.mark.parametrize("answer, cause", [
    (reset_mid_body, "http2: stream reset by server: cancel"),
    (closed_mid_body(lambda conn: conn.close()),
     "http2: connection closed before the response was complete"),
    (closed_mid_body(lambda conn: conn.drop()),
     "http2: connection closed before the response was complete"),
    (goaway_then_closed, "http2: connection closed before the response was complete"),
    (short_of_content_length,
     "http2: malformed response from server: body length does not match content-length 20000"),
], ids=["reset", "close-notify", "fin-only", "goaway-covering-then-close", "short-body"])
def test_failure_part_way_gives_the_prefix_then_the_error(raw_tls_server, run_pagefetch, answer,
                                                          cause):
    h2_server(raw_tls_server, answer)
    expect_partial_then_error(run_pagefetch(), PREFIX, cause)


def test_goaway_after_the_body_is_no_failure(raw_tls_server, run_pagefetch):
    def answer(h2conn, sid, headers, conn):
        respond(h2conn, sid, PREFIX)
        h2conn.close_connection(last_stream_id=sid)
        flush(h2conn, conn)
        conn.close()
        return False
    h2_server(raw_tls_server, answer)
    expect_body(run_pagefetch(), PREFIX)
