"""Proxies the end-to-end tests put between pagefetch and its servers: the real ones Debian ships
(tinyproxy for HTTP CONNECT and absolute-form requests, microsocks and dante for SOCKS5), each
run in the foreground with a generated configuration, and scripted ones of ours that record
what the client sent and answer as a test says (splice to an origin, refuse, misbehave)."""

from __future__ import annotations

import select
import socket
import ssl
import struct
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from .servers import Connection, _stop_process, wait_for_port

TINYPROXY_BIN = "/usr/bin/tinyproxy"
MICROSOCKS_BIN = "/usr/bin/microsocks"
DANTED_BIN = "/usr/sbin/danted"

# Where the proxies listen: loopback, but not the address the page host maps to.
PROXY_ADDRESS = "127.0.0.2"
# The origin every proxy here forwards to: the page host's server.
ORIGIN = ("127.0.0.1", 443)

# Bounds of the scripted proxies, so that a client that never stops cannot hang a test.
SPLICE_LIMIT = 60.0
SPLICE_POLL = 0.2
CHUNK = 65536


# --- real proxies ---------------------------------------------------------------------------------

@dataclass
class ProxyProcess:
    """A proxy program running in the foreground; `folder` holds its configuration and log."""

    name: str
    popen: subprocess.Popen
    folder: Path
    address: str
    port: int
    log_file: Path

    @property
    def pid(self) -> int:
        return self.popen.pid

    def log(self) -> str:
        text = self.log_file.read_text(errors="replace") if self.log_file.exists() else ""
        output = self.folder / "output.log"
        if output.exists() and output != self.log_file:
            text += output.read_text(errors="replace")
        return text

    def stop(self) -> None:
        _stop_process(self.popen)


def _start(name: str, argv: list[str], folder: Path, address: str, port: int,
           log_file: Path) -> ProxyProcess:
    popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                             stdout=open(folder / "output.log", "wb"),
                             stderr=subprocess.STDOUT, close_fds=True, cwd=folder)
    proxy = ProxyProcess(name, popen, folder, address, port, log_file)
    try:
        wait_for_port(address, port, alive=lambda: popen.poll() is None)
    except RuntimeError as error:
        proxy.stop()
        raise RuntimeError(f"{name}: {error}\n{proxy.log()}") from None
    return proxy


def start_tinyproxy(folder: Path, address: str = PROXY_ADDRESS, port: int = 3128,
                    extra: str = "") -> ProxyProcess:
    """tinyproxy in the foreground (-d), open to 127.0.0.0/8, tunnelling to port 443 only, with
    its own pid and log files; its log names each request it served ("CONNECT example.com:443",
    "GET http://...")."""
    folder.mkdir(parents=True, exist_ok=True)
    log_file = folder / "tinyproxy.log"
    config = folder / "tinyproxy.conf"
    config.write_text(f"""
Port {port}
Listen {address}
Timeout 60
LogFile "{log_file}"
PidFile "{folder / 'tinyproxy.pid'}"
LogLevel Info
MaxClients 16
Allow 127.0.0.0/8
ConnectPort 443
DisableViaHeader Yes
{extra}
""")
    return _start("tinyproxy", [TINYPROXY_BIN, "-d", "-c", str(config)], folder, address, port,
                  log_file)


def start_microsocks(folder: Path, address: str = PROXY_ADDRESS, port: int = 1080,
                     user: str | None = None, password: str | None = None) -> ProxyProcess:
    """microsocks on address:port, with username/password authentication when both are given
    (it logs each client and each target to its standard output)."""
    folder.mkdir(parents=True, exist_ok=True)
    argv = [MICROSOCKS_BIN, "-i", address, "-p", str(port)]
    if user is not None:
        argv += ["-u", user, "-P", password or ""]
    return _start("microsocks", argv, folder, address, port, folder / "output.log")


def start_danted(folder: Path, address: str = "127.0.0.1", port: int = 1081) -> ProxyProcess:
    """dante's SOCKS server in the foreground, one process, no authentication, allowed from and
    to loopback only. It listens only on addresses an interface carries, so on 127.0.0.1 by
    default (a proxy on a loopback address is still used for a target named by a name)."""
    folder.mkdir(parents=True, exist_ok=True)
    log_file = folder / "danted.log"
    config = folder / "danted.conf"
    config.write_text(f"""
logoutput: {log_file}
internal: {address} port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: root
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: connect error
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect error
}}
""")
    return _start("danted", [DANTED_BIN, "-f", str(config), "-p", str(folder / "danted.pid"),
                             "-N", "1"], folder, address, port, log_file)


# --- splicing -------------------------------------------------------------------------------------

def _readable(sockets: list[socket.socket], timeout: float) -> list[socket.socket]:
    # Bytes TLS has already decrypted are invisible to select().
    ready = [s for s in sockets if isinstance(s, ssl.SSLSocket) and s.pending()]
    if ready:
        return ready
    ready, _, _ = select.select(sockets, [], [], timeout)
    return ready


def splice(client: Connection, upstream: socket.socket, limit: float = SPLICE_LIMIT,
           downstream_bytes: int | None = None) -> None:
    """Copies bytes both ways between the client and `upstream` until either side ends its
    stream, the server stops, `limit` seconds pass, or (when given) `downstream_bytes` have gone
    from upstream to the client. Bytes the client sent after the head already read go first."""
    leftover = bytes(client.received[client.received.find(b"\r\n\r\n") + 4:]) \
        if b"\r\n\r\n" in client.received else b""
    if leftover:
        upstream.sendall(leftover)
    peer = {client.sock: upstream, upstream: client.sock}
    client.sock.settimeout(SPLICE_POLL)
    deadline = time.monotonic() + limit
    relayed = 0
    try:
        while time.monotonic() < deadline and not client.server.stopping.is_set():
            for source in _readable([client.sock, upstream], SPLICE_POLL):
                try:
                    data = source.recv(CHUNK)
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                if not data:
                    return
                if source is upstream and downstream_bytes is not None:
                    data = data[:downstream_bytes - relayed]
                    relayed += len(data)
                peer[source].sendall(data)
                if downstream_bytes is not None and relayed >= downstream_bytes:
                    return
    except (ConnectionError, ssl.SSLError, OSError):
        return
    finally:
        upstream.close()


def connect_origin(origin: tuple[str, int] = ORIGIN) -> socket.socket:
    return socket.create_connection(origin, timeout=10)


# --- a scripted HTTP proxy ------------------------------------------------------------------------

Answer = Callable[[Connection, bytes], None]


def connect_proxy(answer: bytes | Answer | None = None, origin: tuple[str, int] = ORIGIN
                  ) -> Callable[[Connection], None]:
    """A handler for raw_tcp_server / raw_tls_server that reads a request head and then, with
    `answer` None, acts as a CONNECT proxy: 200, then the bytes spliced to `origin` (whatever
    the request named, so a test sees what the client asked for in server.requests). `answer`
    as bytes is sent instead and the connection closed; as a function it gets the connection
    and the head and does what it likes."""

    def handle(conn: Connection) -> None:
        head = conn.read_head()
        if callable(answer):
            answer(conn, head)
            return
        if answer is not None:
            conn.send(answer)
            conn.close()
            return
        upstream = connect_origin(origin)
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        splice(conn, upstream)

    return handle


def endless_answer(line_limit: int = 200_000) -> Answer:
    """An answer to CONNECT that never ends its head: a status line, then header lines until the
    client hangs up (at most `line_limit` of them, about 6 MB)."""

    def answer(conn: Connection, _head: bytes) -> None:
        conn.send(b"HTTP/1.1 200 Connection established\r\n")
        for index in range(line_limit):
            if conn.server.stopping.is_set():
                return
            conn.send(b"X-Filler-%06d: %s\r\n" % (index, b"f" * 16))

    return answer


# --- a scripted SOCKS5 proxy ----------------------------------------------------------------------

@dataclass
class Socks5Request:
    """What a client asked a scripted SOCKS5 proxy for (RFC 1928, RFC 1929)."""

    methods: bytes = b""
    user: bytes | None = None
    password: bytes | None = None
    command: int | None = None
    address_type: int | None = None
    host: str | None = None
    port: int | None = None


@dataclass
class Socks5Log:
    requests: list[Socks5Request] = field(default_factory=list)


def _read_exactly(conn: Connection, count: int) -> bytes:
    data = bytearray()
    while len(data) < count:
        chunk = conn.sock.recv(count - len(data))
        if not chunk:
            raise EOFError(f"client closed after {len(data)} of {count} bytes")
        data += chunk
    return bytes(data)


def socks5_proxy(log: Socks5Log, reply: bytes | None = None, method: int = 0x00,
                 credentials: tuple[bytes, bytes] | None = None,
                 greeting_reply: bytes | None = None,
                 origin: tuple[str, int] = ORIGIN) -> Callable[[Connection], None]:
    """A handler for raw_tcp_server speaking the server side of SOCKS5, recording each request
    in `log`. It chooses `method` (0 none, 2 username/password, checked against `credentials`
    when given); `greeting_reply` replaces its answer to the greeting (and ends the exchange);
    `reply` replaces the success reply to the connect request (and ends it). Otherwise the
    connection is spliced to `origin` whatever the client named."""

    def handle(conn: Connection) -> None:
        request = Socks5Request()
        log.requests.append(request)
        version, count = _read_exactly(conn, 2)
        request.methods = _read_exactly(conn, count)
        if greeting_reply is not None:
            conn.send(greeting_reply)
            conn.close()
            return
        conn.send(bytes([5, method]))
        if method == 0x02:
            _, user_length = _read_exactly(conn, 2)
            request.user = _read_exactly(conn, user_length)
            (password_length,) = _read_exactly(conn, 1)
            request.password = _read_exactly(conn, password_length)
            accepted = credentials is None or credentials == (request.user, request.password)
            conn.send(bytes([1, 0 if accepted else 1]))
            if not accepted:
                conn.close()
                return
        _, request.command, _, request.address_type = _read_exactly(conn, 4)
        if request.address_type == 1:
            request.host = socket.inet_ntop(socket.AF_INET, _read_exactly(conn, 4))
        elif request.address_type == 4:
            request.host = socket.inet_ntop(socket.AF_INET6, _read_exactly(conn, 16))
        elif request.address_type == 3:
            (length,) = _read_exactly(conn, 1)
            request.host = _read_exactly(conn, length).decode("latin-1")
        (request.port,) = struct.unpack("!H", _read_exactly(conn, 2))
        if reply is not None:
            conn.send(reply)
            conn.close()
            return
        upstream = connect_origin(origin)
        conn.send(bytes([5, 0, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", origin[1]))
        splice(conn, upstream)

    return handle


# --- a listener that never accepts ----------------------------------------------------------------

class Blackhole:
    """A TCP listener on address:port whose accept queue is full and never drained: the kernel
    drops further SYNs, so a client's connect neither succeeds nor fails until it gives up."""

    FILL_ATTEMPTS = 8

    def __init__(self, address: str, port: int = 443):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(0)
        self.fillers: list[socket.socket] = []
        for _ in range(self.FILL_ATTEMPTS):
            filler = socket.socket(family, socket.SOCK_STREAM)
            filler.setblocking(False)
            self.fillers.append(filler)
            filler.connect_ex((address, port))
            _, writable, _ = select.select([], [filler], [], 0.5)
            if not writable:
                return  # this SYN went unanswered: the queue is full
        raise RuntimeError(f"the accept queue of {address}:{port} did not fill up")

    def stop(self) -> None:
        for s in self.fillers + [self.listener]:
            s.close()
