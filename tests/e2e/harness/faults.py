"""Handlers for the scripted raw servers: canned HTTP/1.1 answers, routing by request target,
and the parsed view of the request heads a server received."""

from __future__ import annotations

import fcntl
import socket
import struct
import termios
import time
from dataclasses import dataclass
from typing import Callable, Mapping

from .servers import Connection

# How many requests one connection of a routing server answers before it hangs up: the client
# may reuse a connection along a redirect chain, but never for more than a chain's length.
MAX_REQUESTS_PER_CONNECTION = 16


@dataclass(frozen=True)
class Request:
    """A request head as the server read it: the request line split up, and the fields with
    lower-case names (a repeated name keeps its last value; `all` keeps every one)."""

    method: str
    target: str
    version: str
    fields: dict[str, str]
    all: tuple[tuple[str, str], ...]

    def field(self, name: str) -> str | None:
        return self.fields.get(name.lower())


def parse_request(head: bytes) -> Request:
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ")
    pairs = []
    for line in lines[1:]:
        if line:
            name, value = line.split(":", 1)
            pairs.append((name.strip().lower(), value.strip()))
    return Request(method, target, version, dict(pairs), tuple(pairs))


def response(status: int, body: bytes = b"", headers: Mapping[str, str] | None = None,
             reason: str = "Status") -> bytes:
    """A complete response with a Content-Length, so that the connection stays usable."""
    head = [f"HTTP/1.1 {status} {reason}"]
    for name, value in (headers or {}).items():
        head.append(f"{name}: {value}")
    head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def redirect(status: int, location: str | bytes, body: bytes = b"") -> bytes:
    """A redirect response whose Location field carries `location` byte for byte."""
    raw = location if isinstance(location, bytes) else location.encode("latin-1")
    return (f"HTTP/1.1 {status} Moved\r\nContent-Length: {len(body)}\r\nLocation: ".encode()
            + raw + b"\r\n\r\n" + body)


Route = bytes | Callable[[Request], bytes]


def routing_handler(routes: Mapping[str, Route], host: str | None = None
                    ) -> Callable[[Connection], None]:
    """A handler that answers each request on a connection from `routes`, keyed by request
    target (a value is the response bytes, or a function of the Request giving them); an
    unknown target gets a 404 saying so. With `host` set, a request whose Host field differs
    is answered 421. The connection is closed after MAX_REQUESTS_PER_CONNECTION requests or
    when the client ends it."""

    def handle(conn: Connection) -> None:
        for _ in range(MAX_REQUESTS_PER_CONNECTION):
            request = parse_request(conn.read_head())
            del conn.received[:conn.received.find(b"\r\n\r\n") + 4]
            if host is not None and request.field("host") != host:
                conn.send(response(421, f"wrong host {request.field('host')}".encode()))
                continue
            answer = routes.get(request.target)
            if answer is None:
                conn.send(response(404, f"no route for {request.target}".encode()))
                continue
            conn.send(answer(request) if callable(answer) else answer)
        conn.close()

    return handle


def requests_of(*servers) -> list[Request]:
    """Every request head the servers read, parsed, server by server in order."""
    return [parse_request(head) for server in servers for head in server.requests]


def answer_once(data: bytes, ending: str = "close", pause: float = 0.0
                ) -> Callable[[Connection], None]:
    """A handler that reads the request head, sends `data` and then ends the connection:
    "close" (close_notify and FIN), "drop" (FIN without close_notify), "reset" (RST, once the
    client's TCP has acknowledged `data`, so that the reset cannot overtake it), or "stall"
    (keep it open, silent, until the server stops). `pause` waits between the bytes and the
    ending."""

    def handle(conn: Connection) -> None:
        conn.read_head()
        if data:
            conn.send(data)
        if pause:
            time.sleep(pause)
        if ending == "close":
            conn.close()
        elif ending == "drop":
            conn.drop()
        elif ending == "reset":
            wait_until_acknowledged(conn.sock)
            conn.reset()
        elif ending == "stall":
            conn.stall()
        else:
            raise ValueError(f"unknown ending {ending!r}")

    return handle


def send_in_one_segment(conn: Connection, *pieces: bytes) -> None:
    """Sends each piece with a write of its own (on TLS, a record of its own), held back by
    TCP_CORK until the last, so that all leave in one TCP segment and the client's first read
    can take them all."""
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    try:
        for piece in pieces:
            conn.send(piece)
    finally:
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


# A peer that has not acknowledged a few bytes on loopback within this long is hung.
DELIVERY_BOUND = 10.0


def wait_until_acknowledged(sock: socket.socket) -> None:
    """Returns once the client's TCP has acknowledged every byte sent on `sock`: they are in its
    receive queue, which a reset sent next does not empty, so the client reads them first."""
    deadline = time.monotonic() + DELIVERY_BOUND
    while time.monotonic() < deadline:
        unacknowledged = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4)
        if struct.unpack("i", unacknowledged)[0] == 0:
            return
        time.sleep(0.001)
    raise AssertionError(f"bytes sent still unacknowledged after {DELIVERY_BOUND} s")
