"""HTTP/1.1 responses that break the rules or stop part-way, from a scripted TLS server: what a
malformed or oversized head, a bad length, a bad chunk, an endless run of interim responses, a
connection closed or reset at each point of a response, and gzip data good or corrupt put on
standard output."""

import gzip
import random
import time
import zlib

import pytest

from harness.faults import answer_once
from harness.memory_tls import MemoryTls
from harness.run import expect_body, expect_error_only, expect_partial_then_error

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

HEADER_LIMIT = 10 * 1024 * 1024  # bytes of response head the client accepts

CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def length_head(length, *fields):
    extra = "".join(f"{f}\r\n" for f in fields)
    return f"HTTP/1.1 200 OK\r\n{extra}Content-Length: {length}\r\n\r\n".encode()


def random_bytes(size):
    """Incompressible bytes, the same for a size in every run."""
    return random.Random(size).randbytes(size)


def filler_fields(total):
    """Header field lines, CRLF included, of exactly `total` bytes (total >= 8)."""
    line_size = 4096
    lines = []
    index = 0
    while total > 0:
        size = line_size if total >= 2 * line_size else total
        name = b"X-Fill-%d: " % index
        lines.append(name + b"v" * (size - len(name) - 2) + b"\r\n")
        total -= size
        index += 1
    return b"".join(lines)


# --- heads the client must reject -----------------------------------------------------------

@pytest.mark.parametrize("data, cause", [
    (b"garbage\r\n\r\n", ""),
    (b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\nX-Nul: a\x00b\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\nX-Cr: a\rb\r\nContent-Length: 2\r\n\r\nok", ""),  # a bare CR
    (b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", ""),  # whitespace before the colon
    (b"HTTP/1.1 200 OK\r\nContent-Length\t: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\n: no name\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\nBad(name): x\r\nContent-Length: 2\r\n\r\nok", ""),
    (b"HTTP/1.1 200 OK\r\n folded first\r\nContent-Length: 2\r\n\r\nok", ""),  # fold, no field
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nfour", "Content-Length"),
    (length_head("9223372036854775808") + b"x", "Content-Length"),  # 2^63
    (length_head("18446744073709551616") + b"x", "Content-Length"),  # 2^64
    (length_head("99999999999999999999999999") + b"x", "Content-Length"),
    (length_head("-1") + b"x", "Content-Length"),
    (length_head("+4") + b"four", "Content-Length"),
    (length_head("4a") + b"four", "Content-Length"),
    (length_head("0x4") + b"four", "Content-Length"),
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", ""),
    # A transfer coding other than chunked, which we never asked for, is never read through.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n14\r\n"
     + gzip.compress(b"hi", mtime=0)[:20] + b"\r\n0\r\n\r\n", 'unsupported transfer coding "gzip"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     'unsupported transfer coding "gzip"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: x-foo, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     'unsupported transfer coding "x-foo"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: x-foo\r\nContent-Length: 2\r\n\r\nok",
     'unsupported transfer coding "x-foo"'),
], ids=lambda value: value.decode("latin-1")[:40] if isinstance(value, bytes) else value)
def test_malformed_head_fails_the_get(raw_tls_server, run_pagefetch, data, cause):
    # The server keeps the connection open: the fault itself must end the run.
    raw_tls_server(answer_once(data, ending="stall"))
    expect_error_only(run_pagefetch(timeout=30), cause)


@pytest.mark.parametrize("over", [1024, 64 * 1024])
def test_head_over_the_limit_fails(raw_tls_server, run_pagefetch, over):
    data = b"HTTP/1.1 200 OK\r\n" + filler_fields(HEADER_LIMIT + over) + b"Content-Length: 2\r\n\r\nok"
    raw_tls_server(answer_once(data, ending="stall"))
    expect_error_only(run_pagefetch(timeout=60), "exceed")


def test_trailer_over_the_limit_fails(raw_tls_server, run_pagefetch):
    data = CHUNKED + b"5\r\nhello\r\n0\r\n" + filler_fields(HEADER_LIMIT + 64 * 1024) + b"\r\n"
    raw_tls_server(answer_once(data, ending="stall"))
    expect_partial_then_error(run_pagefetch(timeout=60), b"hello", "")


def test_endless_interim_responses_end_in_an_error(raw_tls_server, run_pagefetch):
    def flood(conn):
        conn.read_head()
        burst = b"HTTP/1.1 100 Continue\r\n\r\n" * 1000
        deadline = time.monotonic() + 30
        try:
            for _ in range(100_000):  # 100 million interim responses at most
                if time.monotonic() > deadline or conn.server.stopping.is_set():
                    break
                conn.send(burst)
        except OSError:
            pass  # the client hung up, as it should

    raw_tls_server(flood)
    result = run_pagefetch(timeout=30)
    expect_error_only(result, "")
    assert result.elapsed < 15, result.describe()


# --- heads the client must accept -------------------------------------------------------------

@pytest.mark.parametrize("data, body", [
    (b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\n\tthree\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nfour", b"four"),
    (b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", b"ok"),  # no reason phrase
    (b"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Spaces:   \r\nContent-Length: 2\r\n\r\nok", b"ok"),
    (b"HTTP/1.1 100 Continue\r\n\r\n"
     b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
     b"HTTP/1.1 102 Processing\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal", b"final"),
    # Transfer-Encoding wins over Content-Length.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\n\r\n", b"hello"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n"
     b"5\r\nhello\r\n0\r\n\r\n", b"hello"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"hello"),
    # Extensions, upper-case hex, leading zeros and trailers.
    (CHUNKED + b"5;name=value\r\nhello\r\n"
     b"00B;a;b=\"quoted;\\\"string\"\r\n, and world\r\n"
     b"A\r\n0123456789\r\n"
     b"0;last\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n", b"hello, and world0123456789"),
    (CHUNKED + b"0\r\n\r\n", b""),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     b"ok"),
    # identity alone is no transfer coding at all: Content-Length frames the body.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", b"ok"),
    # No body, whatever the length or encoding says.
    (b"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", b""),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", b""),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nContent-Length: 120\r\n\r\n", b""),
    (b"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     b""),
    (length_head(0), b""),
], ids=lambda value: value.decode("latin-1")[:40] if isinstance(value, bytes) else None)
def test_well_framed_response_ends_without_waiting(raw_tls_server, run_pagefetch, data, body):
    # The connection stays open after the response: its framing alone must end the body.
    raw_tls_server(answer_once(data, ending="stall"))
    expect_body(run_pagefetch(timeout=30), body)


@pytest.mark.parametrize("fields", [
    pytest.param(filler_fields(HEADER_LIMIT - 1024), id="many_lines_just_under"),
    pytest.param(b"X-Long: " + b"v" * (5 * 1024 * 1024) + b"\r\n", id="one_5MiB_line"),
])
def test_large_head_under_the_limit_is_accepted(raw_tls_server, run_pagefetch, fields):
    data = b"HTTP/1.1 200 OK\r\n" + fields + b"Content-Length: 2\r\n\r\nok"
    raw_tls_server(answer_once(data, ending="stall"))
    expect_body(run_pagefetch(timeout=60), b"ok")


def test_head_of_too_many_fields_is_refused(raw_tls_server, run_pagefetch):
    # Field count is bounded too, so that a head of tiny lines cannot cost many times its size
    # in memory.
    data = b"HTTP/1.1 200 OK\r\n" + b"a:b\r\n" * 300_000 + b"Content-Length: 2\r\n\r\nok"
    raw_tls_server(answer_once(data, ending="stall"))
    expect_error_only(run_pagefetch(timeout=60), "response headers exceed 262144 fields")


# --- connections that end part-way ------------------------------------------------------------

ENDINGS = ["close", "drop", "reset"]

# (where, bytes sent, body bytes that count as delivered; None: the head was not complete)
CUTS = [
    ("nothing", b"", None),
    ("status_line", b"HTTP/1.1 20", None),
    ("after_status_line", b"HTTP/1.1 200 OK\r\n", None),
    ("field_name", b"HTTP/1.1 200 OK\r\nContent-Le", None),
    ("field_value", b"HTTP/1.1 200 OK\r\nContent-Length: 1", None),
    ("before_blank_line", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", None),
    ("after_interim", b"HTTP/1.1 100 Continue\r\n\r\n", None),
    ("length_body_empty", length_head(10), b""),
    ("length_body", length_head(10) + b"hello", b"hello"),
    ("length_body_large", length_head(200_000) + random_bytes(100_000), random_bytes(100_000)),
    ("first_chunk_size", CHUNKED, b""),
    ("chunk_size_line", CHUNKED + b"5\r\nhello\r\n1", b"hello"),
    ("chunk_extension", CHUNKED + b"5\r\nhello\r\n3;ext=", b"hello"),
    ("inside_chunk", CHUNKED + b"a\r\nhello", b"hello"),
    ("before_chunk_crlf", CHUNKED + b"5\r\nhello", b"hello"),
    ("between_chunk_cr_lf", CHUNKED + b"5\r\nhello\r", b"hello"),
    ("before_last_chunk", CHUNKED + b"5\r\nhello\r\n", b"hello"),
    # A size line is complete only at its line end: "0" may have been the start of "0a".
    ("in_last_chunk_size", CHUNKED + b"5\r\nhello\r\n0", b"hello"),
    ("in_last_chunk_extension", CHUNKED + b"5\r\nhello\r\n0;ext", b"hello"),
    ("in_last_chunk_line_end", CHUNKED + b"5\r\nhello\r\n0\r", b"hello"),
]

# Cuts after the last chunk's line: only the trailers are lost, no body byte.
PAST_LAST_CHUNK = [
    ("inside_trailer", CHUNKED + b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n"),
    ("before_final_crlf", CHUNKED + b"5\r\nhello\r\n0\r\n"),
]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("where, data, delivered", CUTS, ids=[c[0] for c in CUTS])
def test_connection_ending_part_way(raw_tls_server, run_pagefetch, where, data, delivered,
                                    ending):
    # Before a reset the server waits until the bytes it sent have arrived.
    raw_tls_server(answer_once(data, ending=ending))
    result = run_pagefetch(timeout=30)
    cause = "reset" if ending == "reset" else "EOF"
    if delivered is None:
        expect_error_only(result, cause)
    else:
        expect_partial_then_error(result, delivered, cause)


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("where, data", PAST_LAST_CHUNK, ids=[c[0] for c in PAST_LAST_CHUNK])
def test_clean_close_after_the_last_chunk_ends_the_body(raw_tls_server, run_pagefetch, where,
                                                        data, ending):
    raw_tls_server(answer_once(data, ending=ending))
    result = run_pagefetch(timeout=30)
    if ending == "reset":
        expect_partial_then_error(result, b"hello", "reset")
    else:
        expect_body(result, b"hello")


# Responses sent as TLS records, one per piece, then a TCP close without close_notify.
TLS_RECORD_PIECES = {
    "until_close": [b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", b"first part",
                    b" second part"],
    "length": [length_head(22), b"first part", b" second part"],
    "chunked": [CHUNKED + b"a\r\nfirst part\r\n", b"c\r\n second part\r\n0\r\n\r\n"],
    "head": [b"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n", b"X-Late: 1\r\n\r\nfirst part"
             b" second part"],
}


@pytest.mark.parametrize("cut", ["at_record_end", "in_record_header", "in_record_fragment"])
@pytest.mark.parametrize("framing", list(TLS_RECORD_PIECES))
def test_tcp_close_inside_a_tls_record_is_a_truncation(raw_tcp_server, pki, run_pagefetch,
                                                       framing, cut):
    # Many servers omit close_notify, so a close where a record ends is the end of a body
    # delimited by the close. A close inside a record lost bytes the server sent: for every
    # framing the run fails with the bytes of the whole records before it.
    pieces = TLS_RECORD_PIECES[framing]

    def handle(conn):
        tls = MemoryTls(conn, pki.leaf)
        tls.read_head()
        records = [tls.record(piece) for piece in pieces]
        if cut == "in_record_header":
            records[-1] = records[-1][:3]
        elif cut == "in_record_fragment":
            records[-1] = records[-1][:len(records[-1]) // 2]
        conn.sock.sendall(b"".join(records))
        conn.drop()

    raw_tcp_server(handle)
    result = run_pagefetch(timeout=30)
    if cut == "at_record_end":
        expect_body(result, b"first part second part")
    elif framing == "head":
        expect_error_only(result, "unexpected EOF")
    else:
        expect_partial_then_error(result, b"first part", "unexpected EOF")


@pytest.mark.parametrize("size", [0, 1, 100_000])
@pytest.mark.parametrize("ending", ENDINGS)
def test_body_until_close(raw_tls_server, run_pagefetch, ending, size):
    body = random_bytes(size)
    data = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body
    raw_tls_server(answer_once(data, ending=ending))
    result = run_pagefetch(timeout=30)
    if ending == "reset":
        expect_partial_then_error(result, body, "reset")
    else:
        expect_body(result, body)


# --- chunk sizes that are not sizes -------------------------------------------------------------

@pytest.mark.parametrize("first", [b"", b"5\r\nhello\r\n"], ids=["at_start", "after_a_chunk"])
@pytest.mark.parametrize("size_line", [
    b"-1",
    b"-0",
    b"zz",
    b"0x10",
    b"",
    b" 5",
    b"5 garbage",
    b"10000000000000000",  # 2^64
    b"100000000000000000000",
])
def test_bad_chunk_size(raw_tls_server, run_pagefetch, first, size_line):
    # Bytes follow the bad line, and then a clean close: none of them may be shown as body.
    data = CHUNKED + first + size_line + b"\r\nnot body\r\n0\r\n\r\n"
    raw_tls_server(answer_once(data, ending="close"))
    delivered = b"hello" if first else b""
    expect_partial_then_error(run_pagefetch(timeout=30), delivered, "")


@pytest.mark.parametrize("first", [b"", b"5\r\nhello\r\n"], ids=["at_start", "after_a_chunk"])
@pytest.mark.parametrize("size_line", [
    b"8000000000000000",  # 2^63
    b"ffffffffffffffff",  # 2^64 - 1
    b"7fffffffffffffff",
])
def test_huge_chunk_size_is_read_as_such(raw_tls_server, run_pagefetch, first, size_line):
    # Sixteen hex digits are a size like any other: what follows is its data, until the
    # connection ends far short of it.
    data = CHUNKED + first + size_line + b"\r\ndata of a huge chunk\r\n0\r\n\r\n"
    raw_tls_server(answer_once(data, ending="close"))
    delivered = (b"hello" if first else b"") + b"data of a huge chunk\r\n0\r\n\r\n"
    expect_partial_then_error(run_pagefetch(timeout=30), delivered, "EOF")


@pytest.mark.parametrize("after_data", [b"XX0\r\n\r\n", b"\rX0\r\n\r\n", b"X\n0\r\n\r\n"],
                         ids=["no_crlf", "cr_then_byte", "byte_then_lf"])
def test_chunk_data_without_its_crlf(raw_tls_server, run_pagefetch, after_data):
    raw_tls_server(answer_once(CHUNKED + b"5\r\nhello" + after_data, ending="stall"))
    expect_partial_then_error(run_pagefetch(timeout=30), b"hello", "")


# --- gzip ---------------------------------------------------------------------------------------

PART = bytes(random.Random(7).choices(b"abcdefgh ij\n", k=150_000))  # compressible, not trivial


def gzip_flushed(data):
    """A gzip member's header and deflate data for `data`, flushed to a byte boundary so that a
    decoder can give every byte of `data` from it alone; no final block, no trailer."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    return compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)


def gzip_member(data):
    """A gzip member of `data` that is a function of `data` alone: no time in its header."""
    return gzip.compress(data, mtime=0)


def gzip_bad_crc(data):
    whole = bytearray(gzip_member(data))
    whole[-8] ^= 0xFF
    return bytes(whole)


def gzip_bad_size(data):
    whole = bytearray(gzip_member(data))
    whole[-1] ^= 0x01
    return bytes(whole)


GZIP_PART = gzip_member(PART)
GZIP_TWICE = gzip_member(gzip_member(b"two layers"))
LEFT_ALONE = gzip_member(b"left alone")


@pytest.mark.parametrize("encoding, framing, payload, body", [
    pytest.param("gzip", "length", GZIP_PART, PART, id="gzip-length"),
    pytest.param("GZip", "length", GZIP_PART, PART, id="mixed-case"),
    pytest.param(" GZIP ", "chunked", GZIP_PART, PART, id="padded-chunked"),
    pytest.param("gzip", "close", GZIP_PART, PART, id="gzip-close"),
    # Two members, one after the other.
    pytest.param("gzip", "length", GZIP_PART + gzip_member(b"second member\n"),
                 PART + b"second member\n", id="two-members"),
    pytest.param("gzip", "length", gzip_member(b""), b"", id="empty-member"),
    # Not gzip: passed through as they came.
    pytest.param("br", "length", b"\x0b\x02\x80hello\x03", b"\x0b\x02\x80hello\x03", id="br"),
    pytest.param("identity", "length", LEFT_ALONE, LEFT_ALONE, id="identity"),
    pytest.param("x-gzip2", "length", LEFT_ALONE, LEFT_ALONE, id="unknown-coding"),
    # The fields of the name make one list: only a list of exactly one coding, gzip, is decoded;
    # empty elements count for nothing.
    pytest.param(("gzip", "gzip"), "length", GZIP_TWICE, GZIP_TWICE, id="gzip+gzip-fields"),
    pytest.param("gzip, gzip", "length", GZIP_TWICE, GZIP_TWICE, id="gzip+gzip-list"),
    pytest.param(("gzip", "identity"), "length", GZIP_PART, GZIP_PART, id="gzip+identity"),
    pytest.param(("identity", "gzip"), "chunked", GZIP_PART, GZIP_PART,
                 id="identity+gzip-chunked"),
    pytest.param(("gzip", ""), "length", GZIP_PART, PART, id="gzip+empty-field"),
    pytest.param("gzip, ", "length", GZIP_PART, PART, id="gzip+empty-element"),
])
def test_content_encoding(raw_tls_server, run_pagefetch, encoding, framing, payload, body):
    fields = (encoding,) if isinstance(encoding, str) else encoding
    head = b"HTTP/1.1 200 OK\r\n" + b"".join(
        f"Content-Encoding: {field}\r\n".encode() for field in fields)
    if framing == "length":
        data = head + f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload
    elif framing == "chunked":
        pieces = [payload[i:i + 7000] for i in range(0, len(payload), 7000)]
        data = head + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
            b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    else:
        data = head + b"\r\n" + payload
    raw_tls_server(answer_once(data, ending="close" if framing == "close" else "stall"))
    expect_body(run_pagefetch(timeout=30), body)


@pytest.mark.parametrize("payload, delivered", [
    (gzip_flushed(PART) + b"\x07 an invalid block type", PART),
    (gzip_flushed(PART), PART),  # the stream stops before its final block
    (gzip_flushed(PART)[:5], b""),  # inside the gzip header
    (gzip_bad_crc(PART), PART),
    (gzip_bad_size(PART), PART),
    (b"plain text, not gzip at all", b""),
    (GZIP_PART + b"trailing garbage", PART),
], ids=["bad_block", "cut_short", "cut_in_header", "bad_crc", "bad_size", "not_gzip",
        "garbage_after_member"])
def test_corrupt_gzip_gives_the_decoded_prefix_then_an_error(raw_tls_server, run_pagefetch,
                                                             payload, delivered):
    data = length_head(len(payload), "Content-Encoding: gzip") + payload
    raw_tls_server(answer_once(data, ending="stall"))
    expect_partial_then_error(run_pagefetch(timeout=30), delivered, "")
