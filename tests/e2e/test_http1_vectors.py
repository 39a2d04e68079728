"""HTTP/1.1 responses replayed byte for byte from the external vectors (http1-vectors/curated.json):
a raw TLS server (ALPN http/1.1) reads the request head, writes the vector's bytes and closes
cleanly (close_notify, then FIN).

Each vector names the outcome a user agent must reach: "ok" is exit status 0 with the body on
standard output, "error" the error line alone, "partial+error" part of the body then the error
line. Vectors marked "either" / "error-or-ok" leave the choice open: they run, and their outcomes
are listed in the terminal summary, never failing.

Replaying follows the data's rules: a vector taken from a request-parsing test has its first
line replaced by "HTTP/1.1 200 OK"; a vector whose header section is cut short gets the line
ends that complete it (CRLF CRLF, or the one CRLF missing), so that it exercises what it is
about rather than a truncated head. A redirect is followed to a plain server standing in for
its Location's host, and its body is what must arrive. Where a listed outcome does not follow
from the bytes as sent (a vector cut short of its own Content-Length, say), CORRECTED holds the
outcome that does, and why."""

from __future__ import annotations

import base64
import re
import urllib.parse

import pytest

from harness.run import ERROR_PREFIX, expect_body, expect_error_only, expect_partial_then_error
from harness.testdata import OutcomeReport, load_json, missing_param, skip_module_unless_present

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

_DATA = load_json("http1-vectors/curated.json")
skip_module_unless_present(_DATA, "http1-vectors/curated.json")

# Vectors whose listed outcome the library is known not to reach, with what it does instead.
KNOWN_DISAGREEMENTS: dict[int, str] = {}


def _id(vector) -> str:
    return f"{vector['index']}-{vector['title']}"


def _vectors(outcomes: tuple[str, ...]):
    if _DATA is None:
        return [missing_param("http1-vectors/curated.json")]
    params = []
    for vector in _DATA["vectors"]:
        if vector["expected_for_pagefetch"] not in outcomes:
            continue
        reason = KNOWN_DISAGREEMENTS.get(vector["index"])
        marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
        params.append(pytest.param(vector, id=_id(vector), marks=marks))
    return params


def replayed_bytes(vector) -> bytes:
    """What the server sends for `vector`."""
    raw = base64.b64decode(vector["raw_b64"])
    if vector["replay_as_response"]:
        end = raw.find(b"\n")
        raw = b"HTTP/1.1 200 OK\r\n" + (raw[end + 1:] if end >= 0 else b"")
    if not any(end in raw for end in (b"\r\n\r\n", b"\n\n", b"\n\r\n")):
        raw += b"\r\n" if raw.endswith(b"\r\n") else b"\r\n\r\n"
    return raw


def _status_codes(vector) -> list[int]:
    """The status codes of the response heads a strict parser completed, in order."""
    codes = []
    for head in vector["llhttp_headers_complete"]:
        fields = dict(item.split("=", 1) for item in head.split() if "=" in item)
        codes.append(int(fields["status"]) if "status" in fields else 200)
    return codes


def expected_body(vector) -> bytes:
    """The body of the final response: the vector's llhttp_body spans joined ("lf" and "cr"
    stand for those bytes, a quoted span for its text as written), except that the final
    response of a vector that answers 204 or 304 has no body (the bytes after it belong to a
    response that is never read)."""
    final = [code for code in _status_codes(vector) if code >= 200]
    if final and final[0] in (204, 304):
        return b""
    spans = []
    for span in vector["llhttp_body"]:
        if span == "lf":
            spans.append(b"\n")
        elif span == "cr":
            spans.append(b"\r")
        else:
            assert span.startswith('"') and span.endswith('"'), span
            spans.append(span[1:-1].encode("latin-1"))
    raw = base64.b64decode(vector["raw_b64"])
    assert all(span in raw for span in spans), (vector["title"], spans)
    return b"".join(spans)


# Vectors whose listed outcome does not follow from their bytes as replayed, with the outcome
# that does, (kind, body before the error line, text in the error), and why.
CORRECTED = {
    17: ("partial+error", b"response content", "",
         "the vector stops one byte short of its Content-Length of 17"),
    21: ("partial+error", b"", "",
         "Content-Length 42 is announced and the vector carries no body bytes"),
    83: ("partial+error", b"", "",
         "Content-Length 42 is announced and the vector carries no body bytes"),
    52: ("error", b"", "301 response missing Location header",
         "a 301 without a Location header fails the GET"),
    71: ("partial+error", b"hello world", "unexpected EOF",
         "the vector ends inside the last chunk's size line, a \"0\" without its line end, which "
         "may have been the start of a longer size"),
    73: ("error", b"", 'unsupported transfer coding "chunked abc"',
         "the fold makes the one coding \"chunked abc\", which is not chunked, and bytes of a "
         "coding that is not removed are never passed on as the body"),
    119: ("partial+error", b"ABCDE", "",
          "the chunk data arrives before the framing fault, and arrived body bytes are kept"),
}
REDIRECTS = (301, 302, 303, 307, 308)


def _final_head(data: bytes) -> tuple[int, dict[str, str]]:
    """Status code and fields (lower-case names) of the last response head in `data`."""
    heads = [h for h in re.split(rb"\r?\n\r?\n", data) if re.match(rb"HTTP/\d\.\d \d{3}", h)]
    lines = heads[-1].decode("latin-1").splitlines() if heads else ["HTTP/1.1 200"]
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields


@pytest.fixture
def replay(raw_tls_server, raw_tcp_server, hosts, run_pagefetch):
    """replay(vector) serves the vector once and returns (pagefetch's result, the server,
    the redirect target's body or None). A redirect with an http Location is followed to a
    plain server on 127.0.0.1:80 under the Location's host name, which answers with a body of
    its own."""

    def serve(vector):
        data = replayed_bytes(vector)
        status, fields = _final_head(data)
        target_body = None
        if status in REDIRECTS and "location" in fields:
            location = urllib.parse.urlsplit(fields["location"])
            assert location.scheme == "http" and location.port is None, fields["location"]
            hosts.add("127.0.0.1", location.hostname)
            target_body = f"redirect target of vector {vector['index']}\n".encode()
            path = location.path + (f"?{location.query}" if location.query else "")

            def target(conn):
                head = conn.read_head()
                assert head.startswith(f"GET {path} HTTP/1.1\r\n".encode()), head
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(target_body), target_body))
                conn.close()

            raw_tcp_server(target, port=80)

        def answer(conn):
            conn.read_head()
            conn.send(data)
            conn.close()

        server = raw_tls_server(answer, alpn=("http/1.1",))
        return run_pagefetch(timeout=30), server, target_body

    return serve


@pytest.fixture(scope="module")
def open_choice_report(request):
    return OutcomeReport(request.config,
                         "http1-vectors with an open choice (reported, never failing)")


@pytest.mark.parametrize("vector", _vectors(("ok", "error", "partial+error")))
def test_listed_outcome(replay, vector):
    result, server, target_body = replay(vector)
    kind = vector["expected_for_pagefetch"]
    body = b"" if kind == "error" else expected_body(vector)
    error_text = ""
    if vector["index"] in CORRECTED:
        kind, body, error_text, _ = CORRECTED[vector["index"]]
    if target_body is not None:
        body = target_body
    if kind == "ok":
        expect_body(result, body)
    elif kind == "error":
        expect_error_only(result, error_text, url=None)
    else:
        text = expect_partial_then_error(result, body, error_text)
        # A failure of the body, not of the GET: the response head was accepted.
        assert not text.startswith('Get "'), text
    assert len(server.requests) == 1


def _outcome(result) -> tuple[str, str]:
    """The kind of a run ("ok", "error", "partial+error" or "other") and what it printed."""
    line_at = result.stdout.rfind(ERROR_PREFIX)
    error_line = (line_at >= 0 and result.stdout.endswith(b"\n")
                  and result.stdout[line_at:].count(b"\n") == 1)
    if result.status == 0:
        return "ok", f"body {result.stdout!r}"
    if result.status == 1 and error_line:
        text = result.stdout[line_at + len(ERROR_PREFIX):-1].decode("utf-8", "backslashreplace")
        if line_at == 0:
            return "error", text
        return "partial+error", f"body {result.stdout[:line_at]!r} then {text}"
    return "other", result.describe()


@pytest.mark.parametrize("vector", _vectors(("either", "error-or-ok")))
def test_open_choice(replay, open_choice_report, vector):
    result, _, _ = replay(vector)
    result.checked_elsewhere("an open choice: its outcome is reported, not judged")
    observed, detail = _outcome(result)
    listed = vector["expected_for_pagefetch"]
    allowed = ("ok", "error") if listed == "error-or-ok" else ("ok", "error", "partial+error")
    open_choice_report.add(_id(vector), listed, observed, detail, listed=observed in allowed)
