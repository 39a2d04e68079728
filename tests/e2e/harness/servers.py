"""Servers the end-to-end tests run on loopback: Debian's nginx with a generated configuration,
a scripted raw TLS/TCP server for fault injection, and a TCP server that never answers."""

from __future__ import annotations

import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Mapping, Sequence

from .pki import ServerCert

NGINX_BIN = "/usr/sbin/nginx"

# Bounds of every wait here, so that a broken server cannot hang a test.
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0
HEAD_LIMIT = 1 << 20


def wait_for_port(host: str, port: int, timeout: float = START_TIMEOUT,
                  alive: Callable[[], bool] = lambda: True) -> None:
    """Returns once a TCP connection to host:port succeeds; raises after `timeout` seconds or as
    soon as `alive()` says the server has ended."""
    deadline = time.monotonic() + timeout
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.settimeout(0.5)
            try:
                probe.connect((host, port))
                return
            except OSError:
                pass
        if not alive():
            raise RuntimeError(f"server for {host}:{port} ended before it accepted connections")
        if time.monotonic() > deadline:
            raise RuntimeError(f"nothing accepts connections on {host}:{port} after {timeout}s")
        time.sleep(0.05)


def _stop_process(popen: subprocess.Popen) -> None:
    if popen.poll() is None:
        popen.send_signal(signal.SIGTERM)
        try:
            popen.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            popen.kill()
            popen.wait(timeout=STOP_TIMEOUT)


LINGER_TIMEOUT = 2.0


def lingering_close(sock: socket.socket) -> None:
    """Sends FIN, then reads and discards what the client still sends until it closes (at most
    LINGER_TIMEOUT seconds), as real servers do: a close with unread bytes sends a TCP reset in place
    of the FIN, and the kernel then throws away what it has not sent yet."""
    try:
        sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + LINGER_TIMEOUT
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            if not sock.recv(65536):
                return
    except (OSError, ValueError):
        pass


# --- nginx ----------------------------------------------------------------------------------------

# Bounds the wait for nginx to have logged what it served.
REQUEST_LOG_TIMEOUT = 30.0


def _sleeping(pid: int) -> bool:
    """Whether process `pid` is asleep (state S) or gone, as opposed to running or runnable."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] in "SZX"

# What the access log records of each request, tab-separated, one line per request.
ACCESS_LOG_FIELDS = ("request", "server_protocol", "status", "http_host", "http_user_agent",
                     "http_accept_encoding", "http_referer", "http_authorization", "ssl_server_name",
                     "sent_http_content_encoding", "body_bytes_sent")


@dataclass
class Nginx:
    """A running nginx. `folder` holds nginx.conf, the docroot (`root`), error.log and
    access.log; `requests()` parses the access log."""

    popen: subprocess.Popen
    folder: Path
    root: Path
    address: str
    port: int
    plain_port: int | None

    @property
    def pid(self) -> int:
        return self.popen.pid

    def error_log(self) -> str:
        path = self.folder / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def requests(self) -> list[dict[str, str]]:
        """One dict per logged request, keyed by ACCESS_LOG_FIELDS ("-" for an absent value;
        server_protocol is "HTTP/2.0" for a request over h2)."""
        # nginx logs a request just after it has written the response, so the client may be
        # done first. Once nginx sleeps (in its event wait: it runs one process, one thread)
        # with the log unchanged across that look, it has logged all it was given. Bounded.
        path = self.folder / "access.log"

        def log_text() -> str:
            return path.read_text(errors="replace") if path.exists() else ""

        deadline = time.monotonic() + REQUEST_LOG_TIMEOUT
        while True:
            before = log_text()
            idle = _sleeping(self.pid)
            text = log_text()
            if (idle and text == before) or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        return [dict(zip(ACCESS_LOG_FIELDS, line.split("\t"))) for line in text.splitlines()]

    def stop(self) -> None:
        _stop_process(self.popen)


def start_nginx(folder: Path, cert: ServerCert, files: Mapping[str, bytes] | None = None,
                http2: bool = False, gzip: bool = False, locations: str = "",
                server_extra: str = "", http_extra: str = "", address: str = "127.0.0.1",
                port: int | None = 443, plain_port: int | None = None,
                also_ipv6: bool = False) -> Nginx:
    """Starts nginx (single process, in the foreground) and returns once it accepts
    connections. See the `nginx` fixture for the parameters."""
    folder = Path(folder)
    root = folder / "root"
    root.mkdir(parents=True, exist_ok=True)
    for name, content in (files or {}).items():
        target = root / name.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
    listens = []
    if port is not None:
        h2 = " http2" if http2 else ""
        listens.append(f"listen {address}:{port} ssl{h2};")
        if also_ipv6:
            listens.append(f"listen [::1]:{port} ssl{h2};")
    if plain_port is not None:
        listens.append(f"listen {address}:{plain_port};")
        if also_ipv6:
            listens.append(f"listen [::1]:{plain_port};")
    log_format = "\\t".join(f"${name}" for name in ACCESS_LOG_FIELDS)
    gzip_block = "gzip on; gzip_types *; gzip_min_length 1; gzip_proxied any;" if gzip else ""
    temp_paths = "\n".join(
        f"  {kind}_temp_path {folder / ('tmp-' + kind)};"
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    config = f"""
daemon off;
master_process off;
user root root;
pid {folder / 'nginx.pid'};
error_log {folder / 'error.log'} info;
events {{ worker_connections 256; }}
http {{
  default_type application/octet-stream;
  types {{ text/html html; text/plain txt; }}
{temp_paths}
  log_format e2e "{log_format}";
  access_log {folder / 'access.log'} e2e;
  sendfile off;
  {gzip_block}
  {http_extra}
  server {{
    {' '.join(listens)}
    server_name _;
    ssl_certificate {cert.cert_file};
    ssl_certificate_key {cert.key_file};
    root {root};
    index index.html;
    {locations}
    {server_extra}
  }}
}}
"""
    (folder / "nginx.conf").write_text(config)
    popen = subprocess.Popen(
        [NGINX_BIN, "-p", str(folder), "-e", str(folder / "error.log"),
         "-c", str(folder / "nginx.conf")],
        stdin=subprocess.DEVNULL, stdout=open(folder / "stdout.log", "wb"),
        stderr=subprocess.STDOUT, close_fds=True)
    server = Nginx(popen=popen, folder=folder, root=root, address=address, port=port or 0,
                   plain_port=plain_port)
    try:
        for probe_port in (port, plain_port):
            if probe_port is not None:
                wait_for_port(address, probe_port, alive=lambda: popen.poll() is None)
    except RuntimeError as error:
        server.stop()
        output = (folder / "stdout.log").read_text(errors="replace")
        raise RuntimeError(f"{error}\nnginx said: {output}\n{server.error_log()}") from None
    return server


# --- the scripted raw server ----------------------------------------------------------------------

class Connection:
    """One accepted connection of a RawServer, handed to the test's handler.

    `sock` is the (TLS-wrapped, if the server speaks TLS) socket. The helpers below never block
    longer than the server's lifetime: stop() closes the socket, which ends any read."""

    def __init__(self, server: "RawServer", sock: socket.socket, raw: socket.socket,
                 index: int):
        self.server = server
        self.sock = sock
        self.raw = raw
        self.index = index  # 0 for the first connection the server accepted
        self.received = bytearray()  # every byte read from the client so far
        self.server_name: str | None = None  # SNI sent by the client (TLS only)
        self.alpn: str | None = None  # the protocol selected by ALPN (TLS only)

    def read_some(self, limit: int = 65536) -> bytes:
        """Whatever arrives next (b"" at the client's end of stream)."""
        data = self.sock.recv(limit)
        self.received += data
        return data

    def read_head(self) -> bytes:
        """Reads up to and including the blank line that ends a request head, and returns the
        head. Bytes that came after it stay in `received`. Raises EOFError if the client ends
        the stream first."""
        while True:
            end = self.received.find(b"\r\n\r\n")
            if end >= 0:
                head = bytes(self.received[:end + 4])
                self.server.requests.append(head)
                return head
            if len(self.received) > HEAD_LIMIT:
                raise ValueError("request head too large")
            if not self.read_some():
                raise EOFError(f"client closed after {len(self.received)} bytes")

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        """A clean close: close_notify (TLS), then FIN."""
        try:
            if isinstance(self.sock, ssl.SSLSocket):
                self.sock = self.sock.unwrap()
        except (OSError, ValueError):
            pass
        lingering_close(self.sock)
        self._close_sockets()

    def drop(self) -> None:
        """Closes the TCP connection without TLS close_notify (FIN only)."""
        lingering_close(self.sock)
        self._close_sockets()

    def reset(self) -> None:
        """Closes with SO_LINGER 0: the client sees a TCP reset."""
        # Wrapping a socket in TLS detaches `raw` from the descriptor, which then belongs to
        # `sock`: set the option on whichever still holds it.
        for s in (self.sock, self.raw):
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self._close_sockets()

    def stall(self, seconds: float | None = None) -> None:
        """Sends nothing for `seconds` (default: until the server stops)."""
        self.server.stopping.wait(seconds)

    def _close_sockets(self) -> None:
        for s in (self.sock, self.raw):
            try:
                s.close()
            except OSError:
                pass


Handler = Callable[[Connection], None]


def _remember_server_name(tls_socket, name, _context) -> None:
    tls_socket.e2e_server_name = name


class RawServer:
    """A threaded server on address:port whose every connection is handed to `handler` in a
    thread of its own, after the TLS handshake when tls is on. The connection is closed (FIN)
    when the handler returns, unless the handler closed it itself.

    Attributes a test reads afterwards:
      requests: request heads read by Connection.read_head(), in order;
      connections: the Connection objects, in accept order (each with `received` bytes);
      handshake_errors: text of each failed TLS handshake (a client rejecting the certificate
        shows here);
      handler_errors: exceptions the handler raised (other than the client going away)."""

    def __init__(self, handler: Handler, cert: ServerCert | None, tls: bool = True,
                 alpn: Sequence[str] | None = ("http/1.1",), address: str = "127.0.0.1",
                 port: int = 443, handshake_timeout: float = 10.0, ciphers: str | None = None):
        self.handler = handler
        self.tls = tls
        self.address = address
        self.context: ssl.SSLContext | None = None
        if tls:
            assert cert is not None, "a TLS server needs a certificate"
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            if ciphers:
                # Before the certificate: "DEFAULT:@SECLEVEL=0" lets a weak key be loaded.
                self.context.set_ciphers(ciphers)
            self.context.load_cert_chain(cert.cert_file, cert.key_file)
            if alpn:
                self.context.set_alpn_protocols(list(alpn))
            self.context.sni_callback = _remember_server_name
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.handshake_timeout = handshake_timeout
        self.requests: list[bytes] = []
        self.connections: list[Connection] = []
        self.handshake_errors: list[str] = []
        self.handler_errors: list[BaseException] = []
        self.stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

    def _accept_loop(self) -> None:
        while not self.stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            if self.stopping.is_set():
                raw.close()
                return
            thread = threading.Thread(target=self._serve, args=(raw,), daemon=True)
            with self._lock:
                self._threads.append(thread)
            thread.start()

    def _serve(self, raw: socket.socket) -> None:
        sock = raw
        if self.context is not None:
            raw.settimeout(self.handshake_timeout)
            sock = self.context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            try:
                sock.do_handshake()
            except (OSError, ssl.SSLError) as error:
                self.handshake_errors.append(str(error))
                lingering_close(sock)
                sock.close()
                return
            sock.settimeout(None)
        with self._lock:
            connection = Connection(self, sock, raw, len(self.connections))
            self.connections.append(connection)
        if isinstance(sock, ssl.SSLSocket):
            connection.server_name = getattr(sock, "e2e_server_name", None)
            connection.alpn = sock.selected_alpn_protocol()
        try:
            self.handler(connection)
        except (EOFError, ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            pass
        except OSError as error:
            if not self.stopping.is_set():
                self.handler_errors.append(error)
        except BaseException as error:  # noqa: BLE001 - reported to the test
            self.handler_errors.append(error)
        finally:
            connection.drop()

    def settle(self, timeout: float = STOP_TIMEOUT) -> None:
        """Waits until the handling of each connection accepted so far has ended (at most
        `timeout` seconds each), so that what the server records of them is complete: a client
        that has seen the server's alert may be done before the server has noted the failed
        handshake. For handlers that end once the client has gone."""
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(timeout)

    def stop(self) -> None:
        self.stopping.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self._lock:
            connections = list(self.connections)
        for connection in connections:
            try:
                connection.raw.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._accepter.join(STOP_TIMEOUT)
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(STOP_TIMEOUT)


class SilentTcpServer:
    """Accepts TCP connections on address:port and never sends a byte; holds them open until
    stop(). `accepted` counts the connections."""

    def __init__(self, address: str = "127.0.0.1", port: int = 443):
        self._server = RawServer(lambda connection: connection.stall(), cert=None, tls=False,
                                 address=address, port=port)
        self.port = self._server.port

    @property
    def accepted(self) -> int:
        return len(self._server.connections)

    def stop(self) -> None:
        self._server.stop()


def free_ports(count: int, address: str = "127.0.0.1") -> list[int]:
    """`count` distinct TCP ports on `address` that nothing listens on at the moment of the call
    (held together while they are picked, so that no number comes twice)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    held = [socket.socket(family, socket.SOCK_STREAM) for _ in range(count)]
    try:
        for s in held:
            s.bind((address, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def free_port(address: str = "127.0.0.1") -> int:
    """A TCP port on `address` that nothing listens on at the moment of the call."""
    return free_ports(1, address)[0]
