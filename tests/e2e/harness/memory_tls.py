"""TLS spoken by a fault server over a plain TCP connection through ssl.MemoryBIO, so that the
test decides where the bytes of each TLS record go: what the client receives may end inside a
record, which no real server does on purpose."""

from __future__ import annotations

import ssl

from .pki import ServerCert
from .servers import Connection

# Rounds of reading before a handshake or a request head counts as stuck.
MAX_ROUNDS = 1000


class MemoryTls:
    """The server side of a TLS session on `conn` (a connection of a raw_tcp_server). The
    handshake runs at construction; afterwards read_head() reads the request, and record(data)
    seals `data` as one application-data record without sending it: the test sends the bytes,
    whole or in part, on conn.sock."""

    def __init__(self, conn: Connection, cert: ServerCert, alpn=("http/1.1",)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert.cert_file, cert.key_file)
        context.set_alpn_protocols(list(alpn))
        # No session tickets: after the handshake only the records the test makes are sent.
        context.num_tickets = 0
        self.conn = conn
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        for _ in range(MAX_ROUNDS):
            try:
                self._tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()
        raise RuntimeError("the TLS handshake did not finish")

    def _flush(self) -> None:
        data = self._outgoing.read()
        if data:
            self.conn.sock.sendall(data)

    def _feed(self) -> None:
        data = self.conn.sock.recv(65536)
        if not data:
            raise EOFError("client closed during TLS")
        self._incoming.write(data)

    def read_head(self) -> bytes:
        """The request head, up to its blank line; recorded in the server's requests."""
        received = b""
        for _ in range(MAX_ROUNDS):
            end = received.find(b"\r\n\r\n")
            if end >= 0:
                head = received[:end + 4]
                self.conn.server.requests.append(head)
                return head
            try:
                received += self._tls.read(65536)
            except ssl.SSLWantReadError:
                self._feed()
        raise RuntimeError("no request head arrived")

    def record(self, data: bytes) -> bytes:
        """`data` (1 byte to 16 KiB) sealed as one TLS record: the bytes to send."""
        assert 0 < len(data) <= 16384
        self._tls.write(data)
        sealed = self._outgoing.read()
        assert len(sealed) == 5 + int.from_bytes(sealed[3:5], "big"), "not one record"
        return sealed

    def close_notify(self) -> bytes:
        """The close_notify alert, sealed: the bytes to send."""
        try:
            self._tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the client's close_notify is not awaited
        return self._outgoing.read()
