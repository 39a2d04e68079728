"""Side-by-side runs of pagefetch, curl, wget and the floor program against one local nginx,
inside the test namespace.

Run by bench/run (see bench/README.md); writes every measured run as JSON for bench/report.py.
Each run goes through bench's `launch` helper, which gives the client's wall time, user and
system CPU and peak RSS, and the clients alternate run by run so that drift of the machine
spreads evenly over them. The 1 KiB fetch is also measured against the trust stores users
have: the whole bundle in SSL_CERT_FILE, the system store, and a directory in SSL_CERT_DIR.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gzip
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness.pki import Pki  # noqa: E402
from harness.servers import NGINX_BIN, _stop_process, wait_for_port  # noqa: E402

URL = "https://example.com/"
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SEED = b"pagefetch bench seed 1"
LOG_WAIT_S = 5.0  # for nginx to log a request whose response it has sent


PROTOCOLS = ("http/1.1", "h2")
OUTPUTS = ("null", "pipe")

# Where the clients find the root that signed nginx's certificate.
ONE_ROOT = "one root"  # SSL_CERT_FILE (curl: --cacert) names the test CA alone
BUNDLE = "whole bundle"  # SSL_CERT_FILE names the system bundle with the test CA appended
SYSTEM = "system store"  # neither variable; the system bundle and directory hold the test CA
DIRECTORY = "SSL_CERT_DIR"  # SSL_CERT_DIR (curl: --capath) names a hashed copy of the system
#                              directory holding the test CA; the system bundle does not


@dataclass(frozen=True)
class Case:
    name: str
    size: int  # bytes of the body as the client delivers it (decoded)
    runs: int
    gzip: bool = False
    trust: str = ONE_ROOT
    body: str = ""  # the case whose body this one serves; its own when empty
    protocols: tuple[str, ...] = PROTOCOLS
    outputs: tuple[str, ...] = OUTPUTS
    intermediate: bool = False  # nginx's leaf is signed by an intermediate that nginx sends

    @property
    def body_case(self) -> str:
        return self.body or self.name


# Start-up cost is what a trust store changes: those cases are the 1 KiB fetch, over HTTP/1.1
# (the floor program speaks nothing else) and into /dev/null.
_TRUST_CASE = {"size": KIB, "runs": 100, "body": "1 KiB", "protocols": ("http/1.1",),
               "outputs": ("null",)}
CASES = (
    Case("1 KiB", KIB, 150),
    Case("1 MiB", MIB, 40),
    Case("100 MiB", 100 * MIB, 15),
    Case("1 GiB", GIB, 9),
    Case("100 MiB gzip", 100 * MIB, 15, gzip=True),
    Case("1 KiB whole bundle", trust=BUNDLE, **_TRUST_CASE),
    Case("1 KiB system store", trust=SYSTEM, **_TRUST_CASE),
    # The chain most servers send: the store is asked for the intermediate first, and lacks it.
    Case("1 KiB system store with intermediate", trust=SYSTEM, intermediate=True, **_TRUST_CASE),
    Case("1 KiB SSL_CERT_DIR", trust=DIRECTORY, **_TRUST_CASE),
)
BODY_CASES = tuple(c for c in CASES if not c.body)


# --- the bodies -----------------------------------------------------------------------------------

def _random_stream(size: int, path: Path) -> None:
    """`size` pseudo-random bytes from AES-128-CTR under a fixed key: the same bytes every time."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key = hashlib.sha256(SEED).digest()[:16]
    encryptor = Cipher(algorithms.AES(key), modes.CTR(bytes(16))).encryptor()
    zeros = bytes(16 * MIB)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(left, len(zeros))
            out.write(encryptor.update(zeros[:n]))
            left -= n


def _text_corpus(size: int) -> bytes:
    """The licences and the section-1 manual pages (decompressed), in name order, repeated to
    `size` bytes."""
    parts = []
    for path in sorted(Path("/usr/share/common-licenses").iterdir()):
        if path.is_file():
            parts.append(path.read_bytes())
    man = sorted(Path("/usr/share/man/man1").glob("*.gz"))
    total = sum(len(p) for p in parts)
    for path in man:
        if total > 40 * MIB:
            break
        try:
            data = gzip.decompress(path.read_bytes())
        except (OSError, EOFError):
            continue
        parts.append(data)
        total += len(data)
    unit = b"".join(parts)
    repeats = size // len(unit) + 1
    return (unit * repeats)[:size]


def prepare_data(folder: Path) -> dict[str, dict]:
    """One docroot per case under `folder`, each holding index.html (and index.html.gz for the
    gzip case). Kept between runs; rebuilt when the stamp does not match."""
    folder.mkdir(parents=True, exist_ok=True)
    stamp_path = folder / "stamp.json"
    wanted = {case.name: {"size": case.size, "gzip": case.gzip} for case in BODY_CASES}
    if stamp_path.exists():
        stamp = json.loads(stamp_path.read_text())
        if {k: {"size": v["size"], "gzip": v["gzip"]} for k, v in stamp.items()} == wanted:
            return stamp
    info: dict[str, dict] = {}
    for case in BODY_CASES:
        root = folder / _slug(case.name)
        root.mkdir(parents=True, exist_ok=True)
        page = root / "index.html"
        print(f"bench: writing the {case.name} body", file=sys.stderr, flush=True)
        if case.gzip:
            text = _text_corpus(case.size)
            page.write_bytes(text)
            compressed = gzip.compress(text, compresslevel=6, mtime=0)
            (root / "index.html.gz").write_bytes(compressed)
            digest = hashlib.sha256(text).hexdigest()
            info[case.name] = {"size": case.size, "gzip": True, "sha256": digest,
                               "wire_size": len(compressed)}
        else:
            _random_stream(case.size, page)
            info[case.name] = {"size": case.size, "gzip": False, "sha256": _sha256_file(page),
                               "wire_size": case.size}
    stamp_path.write_text(json.dumps(info, indent=1))
    return info


def _sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            h.update(chunk)
    return h.hexdigest()


def _slug(name: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


# --- nginx ----------------------------------------------------------------------------------------

class Server:
    """nginx, one process, TLS 1.3 on ADDRESS:443 (127.0.0.1 unless told), serving one docroot;
    h2 offered or not. `prefix` goes before nginx's command line, e.g. to start it in another
    network namespace. `cert`: the ServerCert it presents (pki.leaf unless told)."""

    def __init__(self, folder: Path, pki: Pki, root: Path, http2: bool, gzip_static: bool,
                 address: str = "127.0.0.1", prefix: tuple[str, ...] = (), cert=None):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        cert = cert or pki.leaf
        self.access_log = folder / "access.log"
        if self.access_log.exists():
            self.access_log.unlink()
        temp_paths = "\n".join(
            f"  {kind}_temp_path {folder / ('tmp-' + kind)};"
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        h2 = " http2" if http2 else ""
        config = f"""
daemon off;
master_process off;
worker_processes 1;
user root root;
pid {folder / 'nginx.pid'};
error_log {folder / 'error.log'} warn;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  types {{ text/html html; }}
{temp_paths}
  log_format bench "$server_protocol\\t$status\\t$body_bytes_sent\\t$ssl_protocol\\t$ssl_cipher\\t$http_user_agent";
  access_log {self.access_log} bench;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  output_buffers 2 512k;
  ssl_protocols TLSv1.3;
  ssl_buffer_size 16k;
  ssl_session_tickets off;
  http2_chunk_size 16k;
  keepalive_timeout 5;
  gzip off;
  gzip_static {'on' if gzip_static else 'off'};
  server {{
    listen {address}:443 ssl{h2};
    server_name example.com;
    ssl_certificate {cert.cert_file};
    ssl_certificate_key {cert.key_file};
    root {root};
    index index.html;
  }}
}}
"""
        (folder / "nginx.conf").write_text(config)
        self.popen = subprocess.Popen(
            [*prefix, NGINX_BIN, "-p", str(folder), "-e", str(folder / "error.log"),
             "-c", str(folder / "nginx.conf")],
            stdin=subprocess.DEVNULL, stdout=open(folder / "stdout.log", "wb"),
            stderr=subprocess.STDOUT, close_fds=True)
        try:
            wait_for_port(address, 443, alive=lambda: self.popen.poll() is None)
        except RuntimeError:
            self.stop()
            raise

    def requests_logged(self) -> int:
        return len(self._log_lines())

    def last_request(self, after: int = 0) -> dict[str, str]:
        """The last request in the access log, once there are more than `after`: nginx logs a
        request when it has sent the response, which a client may have read and exited on
        first. Empty if none came within LOG_WAIT_S."""
        deadline = time.monotonic() + LOG_WAIT_S
        while len(lines := self._log_lines()) <= after and time.monotonic() < deadline:
            time.sleep(0.01)
        if len(lines) <= after:
            return {}
        fields = ("protocol", "status", "bytes", "tls", "cipher", "agent")
        return dict(zip(fields, lines[-1].split("\t")))

    def _log_lines(self) -> list[str]:
        try:
            return self.access_log.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def stop(self) -> None:
        _stop_process(self.popen)


# --- trust stores ---------------------------------------------------------------------------------

SYSTEM_CERTS = Path("/etc/ssl/certs")
SYSTEM_BUNDLE = SYSTEM_CERTS / "ca-certificates.crt"


class TrustStores:
    """The test CA in each place a user keeps roots, built afresh under `folder` for this PKI:

    - bundle.pem: the system bundle with the test CA appended, as the system's own tool appends
      a local root after the distribution's;
    - certdir/: a copy of the system directory (its links as they are) with the test CA and its
      subject-hash link added, for SSL_CERT_DIR;
    - system-certs/: the same with its bundle replaced by bundle.pem: mounted over the system
      directory for the system-store case only (the mount namespace is the test namespace's
      own), so that the other cases see the system store as it is.
    """

    def __init__(self, folder: Path, ca_file: Path):
        self.folder = folder
        self.ca_file = ca_file
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        # Without the system's bundle there is no store to copy: only one root is measured.
        self.available = SYSTEM_BUNDLE.is_file()
        if not self.available:
            return
        self.bundle = folder / "bundle.pem"
        self.bundle.write_bytes(SYSTEM_BUNDLE.read_bytes().rstrip(b"\n") + b"\n"
                                + ca_file.read_bytes())
        self.directory = folder / "certdir"
        self.system_certs = folder / "system-certs"
        for target in (self.directory, self.system_certs):
            shutil.copytree(SYSTEM_CERTS, target, symlinks=True)
            shutil.copyfile(ca_file, target / "pagefetch-bench-ca.pem")
            _link_by_subject_hash(target, "pagefetch-bench-ca.pem")
        (self.system_certs / SYSTEM_BUNDLE.name).unlink()
        shutil.copyfile(self.bundle, self.system_certs / SYSTEM_BUNDLE.name)

    def environment(self, trust: str) -> dict[str, str]:
        if trust == ONE_ROOT:
            return {"SSL_CERT_FILE": str(self.ca_file)}
        if trust == BUNDLE:
            return {"SSL_CERT_FILE": str(self.bundle)}
        if trust == DIRECTORY:
            return {"SSL_CERT_DIR": str(self.directory)}
        return {}

    def curl_options(self, trust: str) -> list[str]:
        if trust == ONE_ROOT:
            return ["--cacert", str(self.ca_file)]
        if trust == BUNDLE:
            return ["--cacert", str(self.bundle)]
        if trust == DIRECTORY:
            return ["--capath", str(self.directory)]
        return []

    @contextlib.contextmanager
    def in_place(self, trust: str):
        """The system directory as `trust` needs it while the block runs."""
        if trust != SYSTEM:
            yield
            return
        subprocess.run(["mount", "--bind", str(self.system_certs), str(SYSTEM_CERTS)],
                       check=True, timeout=30)
        try:
            yield
        finally:
            subprocess.run(["umount", str(SYSTEM_CERTS)], check=True, timeout=30)


def _link_by_subject_hash(folder: Path, name: str) -> None:
    """HASH.N -> name, N the first number free in `folder`, HASH the one OpenSSL looks up."""
    digest = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in",
                             str(folder / name)], capture_output=True, text=True, check=True,
                            timeout=30).stdout.strip()
    n = 0
    while (folder / f"{digest}.{n}").is_symlink() or (folder / f"{digest}.{n}").exists():
        n += 1
    (folder / f"{digest}.{n}").symlink_to(name)


# --- clients --------------------------------------------------------------------------------------

CURL = "curl"  # as this machine configures it
CURL_X25519 = "curl X25519"  # with --curves X25519: what curl offers on a stock system
FLOOR = "floor"  # a verified TLS 1.3 GET and nothing else (bench/run --floor-source)
REFERENCE = CURL_X25519  # the client every ratio is taken to


@dataclass
class Client:
    name: str
    argv: list[str]


def clients_for(protocol: str, case: Case, pagefetch: str, trust: TrustStores, wget_gzip: bool,
                floor: str | None = None) -> list[Client]:
    result = [Client("pagefetch", [pagefetch])]
    curl = ["/usr/bin/curl", "-q", "-s", "-o", "-", *trust.curl_options(case.trust),
            "--http1.1" if protocol == "http/1.1" else "--http2"]
    if case.gzip:
        curl.append("--compressed")
    result.append(Client(CURL, curl + [URL]))
    result.append(Client(CURL_X25519, curl + ["--curves", "X25519", URL]))
    if protocol == "http/1.1" and case.trust == ONE_ROOT and (not case.gzip or wget_gzip):
        wget = ["/usr/bin/wget", "-q", "-O", "-", f"--ca-certificate={trust.ca_file}"]
        if case.gzip:
            wget.append("--compression=gzip")
        result.append(Client("wget", wget + [URL]))
    # The floor program reads SSL_CERT_FILE only, offers http/1.1 alone and decodes nothing.
    if floor and protocol == "http/1.1" and not case.gzip and case.trust in (ONE_ROOT, BUNDLE):
        result.append(Client(FLOOR, [floor]))
    return result


def count_instructions(client: Client, env: dict[str, str], work: Path) -> int | None:
    """Instructions one run of `client` executes in user space (callgrind's Ir total): unlike
    times, the same on a busy machine as on a quiet one. None without valgrind."""
    valgrind = "/usr/bin/valgrind"
    if not os.access(valgrind, os.X_OK):
        return None
    out = work / f"callgrind-{_slug(client.name)}.out"
    done = subprocess.run([valgrind, "--tool=callgrind", f"--callgrind-out-file={out}"]
                          + client.argv, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    text = out.read_text(errors="replace") if out.exists() else ""
    out.unlink(missing_ok=True)
    totals = re.search(r"^(?:summary|totals): *(\d+)", text, re.MULTILINE)
    if done.returncode != 0 or not totals:
        return None
    return int(totals.group(1))


def count_syscalls(client: Client, env: dict[str, str], work: Path) -> dict | None:
    """System calls of one run of `client` (strace -c), all of them and the opens among them:
    what reading a trust store costs the kernel. None without strace."""
    strace = "/usr/bin/strace"
    if not os.access(strace, os.X_OK):
        return None
    out = work / f"strace-{_slug(client.name)}.txt"
    done = subprocess.run([strace, "-f", "-c", "-o", str(out)] + client.argv, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=300)
    text = out.read_text(errors="replace") if out.exists() else ""
    out.unlink(missing_ok=True)
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], name: the count is the fourth field.
        if len(fields) >= 5 and fields[3].isdigit():
            calls[fields[-1]] = int(fields[3])
    if done.returncode != 0 or "total" not in calls:
        return None
    return {"total": calls["total"],
            "opens": sum(calls.get(name, 0) for name in ("open", "openat", "openat2"))}


def wget_supports_gzip() -> bool:
    out = subprocess.run(["/usr/bin/wget", "--help"], capture_output=True, text=True).stdout
    return "--compression" in out


@dataclass
class Runner:
    launch: str
    env: dict[str, str]
    records: list[dict] = field(default_factory=list)

    def measure(self, argv: list[str], output: str, env: dict[str, str] | None = None) -> dict:
        done = subprocess.run([self.launch, output] + argv, env=env or self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != 5:
            raise RuntimeError(f"launch failed: {done.stderr[-500:]!r}")
        wall_ns, user_us, sys_us, rss_kib, status = (int(x) for x in fields)
        return {"wall": wall_ns / 1e9, "user": user_us / 1e6, "sys": sys_us / 1e6,
                "cpu": (user_us + sys_us) / 1e6, "rss_kib": rss_kib, "status": status,
                "stderr": done.stderr.decode(errors="replace")[-300:]}


def validate(client: Client, env: dict[str, str], server: Server, expected: dict) -> dict:
    """One run whose output is hashed: whether the client delivered the right bytes, and which
    protocol, cipher and how many body bytes nginx logged for it."""
    h = hashlib.sha256()
    size = 0
    logged = server.requests_logged()
    proc = subprocess.Popen(client.argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None
    while chunk := proc.stdout.read(1 * MIB):
        h.update(chunk)
        size += len(chunk)
    _, stderr = proc.communicate(timeout=600)
    served = server.last_request(after=logged)
    ok = proc.returncode == 0 and size == expected["size"] and h.hexdigest() == expected["sha256"]
    note = ""
    if not ok:
        note = (f"exit {proc.returncode}, {size} bytes"
                + (", wrong bytes" if size == expected["size"] else "")
                + (f", stderr {stderr[-200:]!r}" if stderr else ""))
    return {"ok": ok, "note": note, "served_protocol": served.get("protocol", "?"),
            "cipher": served.get("cipher", "?"), "wire_bytes": served.get("bytes", "?")}


def machine() -> dict:
    model = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    def version(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "?"
    return {
        "nproc": os.cpu_count(),
        # The CPUs this run may use (bench/run --cpus pins it), and how busy the machine was.
        "affinity": sorted(os.sched_getaffinity(0)),
        "load": os.getloadavg()[0],
        "cpu": model,
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "curl": version(["/usr/bin/curl", "--version"]),
        "wget": version(["/usr/bin/wget", "--version"]),
        "nginx": subprocess.run([NGINX_BIN, "-v"], capture_output=True, text=True).stderr.strip(),
        "openssl": version(["openssl", "version"]),
    }


def decrypt_rates() -> dict[str, float]:
    """Single-core AES-GCM decryption in bytes per second, 16 KiB blocks (a TLS record): the
    best of three one-second runs, since a shared machine only ever makes it slower."""
    rates: dict[str, float] = {}
    for cipher in ("aes-128-gcm", "aes-256-gcm"):
        for _ in range(3):
            out = subprocess.run(
                ["openssl", "speed", "-evp", cipher, "-decrypt", "-seconds", "1", "-bytes",
                 "16384"], capture_output=True, text=True).stdout
            for line in out.splitlines():
                if line.lower().startswith(cipher):
                    value = line.split()[-1]
                    if value.endswith("k"):
                        rates[cipher] = max(rates.get(cipher, 0.0), float(value[:-1]) * 1000.0)
    return rates


def pipe_floor(runner: Runner, runs: int = 5) -> dict:
    """What writing 1 GiB into the pipe costs at the least: dd writing zeros in 32 KiB blocks
    (pagefetch's copy size) into `cat >/dev/null`, measured as the clients are."""
    samples = [runner.measure(["/bin/dd", "if=/dev/zero", "bs=32k", "count=32768", "status=none"],
                              "pipe") for _ in range(runs)]
    return {"wall": statistics.median(s["wall"] for s in samples),
            "cpu": statistics.median(s["cpu"] for s in samples), "bytes": 32768 * 32768}


def run_greeter(runner: Runner, greeter: str, static_hello: str, runs: int) -> list[dict]:
    programs = [("greeter", greeter), ("static C", static_hello)]
    records = []
    for _ in range(20):  # warm the page cache and the loader
        for _, path in programs:
            runner.measure([path], "null")
    for i in range(runs):
        order = programs if i % 2 == 0 else programs[::-1]
        for name, path in order:
            r = runner.measure([path], "null")
            r.update({"program": name, "run": i})
            records.append(r)
    return records


def measure_case(results: dict, runner: Runner, env: dict[str, str], server: Server, case: Case,
                 protocol: str, clients: list[Client], expected: dict, work: Path,
                 args: argparse.Namespace) -> None:
    """Checks each client's bytes once, counts the small fetch's instructions and system calls,
    then times every client in turn, the order rotating by one each run."""
    where = {"case": case.name, "protocol": protocol}
    for client in clients:
        v = validate(client, env, server, expected)
        v.update({**where, "client": client.name})
        results["validation"].append(v)
        state = "ok" if v["ok"] else f"FAILED ({v['note']})"
        print(f"bench: {protocol} {case.name} {client.name}: {state}, served over "
              f"{v['served_protocol']} {v['cipher']}, {v['wire_bytes']} body bytes",
              file=sys.stderr, flush=True)
    if case.size == KIB:
        for client in clients:
            counts = [count_instructions(client, env, work) for _ in range(args.instruction_runs)]
            results["instructions"].append(
                {**where, "client": client.name, "counts": [c for c in counts if c]})
            if client.name in ("pagefetch", FLOOR):
                results["syscalls"].append(
                    {**where, "client": client.name, **(count_syscalls(client, env, work) or {})})
    runs = max(3, round(case.runs * args.scale))
    for i in range(runs):
        for output in case.outputs:
            k = i % len(clients)
            for client in clients[k:] + clients[:k]:
                r = runner.measure(client.argv, output, env)
                r.update({**where, "output": output, "client": client.name, "run": i})
                results["runs"].append(r)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Release build folder")
    parser.add_argument("--work", required=True, help="folder for bodies, servers, certificates")
    parser.add_argument("--launch", required=True)
    parser.add_argument("--static-hello", required=True)
    parser.add_argument("--out", required=True, help="JSON file of all measured runs")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every run count")
    parser.add_argument("--cases", default="", help="comma-separated case names (default all)")
    parser.add_argument("--protocols", default=",".join(PROTOCOLS))
    parser.add_argument("--greeter-runs", type=int, default=2000)
    parser.add_argument("--instruction-runs", type=int, default=3,
                        help="callgrind runs per client of each 1 KiB case")
    parser.add_argument("--floor", help="the floor program, built (bench/run builds it)")
    parser.add_argument("--floor-source", default="", help="what --floor was built from")
    args = parser.parse_args()

    if os.environ.get("PAGEFETCH_E2E_NAMESPACE") != "1":
        print("bench: not inside the test namespace (tests/e2e/run_in_namespace)", file=sys.stderr)
        return 2

    build = Path(args.build).resolve()
    work = Path(args.work).resolve()
    pagefetch = str(build / "pagefetch" / "pagefetch")
    greeter = str(build / "greeter" / "greeter")
    data = prepare_data(work / "data")
    pki = Pki(work / "pki")
    trust = TrustStores(work / "trust", pki.ca_file)
    home = work / "home"
    home.mkdir(parents=True, exist_ok=True)
    base_env = {"PATH": "/usr/bin:/bin", "HOME": str(home)}
    runner = Runner(args.launch, {**base_env, **trust.environment(ONE_ROOT)})
    wanted_cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = sorted(set(wanted_cases) - {c.name for c in CASES})
    if unknown:
        parser.error(f"no case named {', '.join(unknown)}; the cases are "
                     f"{', '.join(c.name for c in CASES)}")
    cases = [c for c in CASES if not wanted_cases or c.name in wanted_cases]
    if not trust.available and any(c.trust != ONE_ROOT for c in cases):
        print(f"bench: no system bundle at {SYSTEM_BUNDLE}; the trust-store cases are left out",
              file=sys.stderr)
        cases = [c for c in cases if c.trust == ONE_ROOT]
    protocols = [p.strip() for p in args.protocols.split(",") if p.strip()]
    wget_gzip = wget_supports_gzip()
    # nginx's certificate for the cases whose chain has an intermediate, made once.
    chained = pki.with_intermediate() if any(c.intermediate for c in cases) else None

    results: dict = {"machine": machine(), "cases": [], "runs": [], "validation": [],
                     "instructions": [], "syscalls": [], "wget_gzip": wget_gzip,
                     "floor": args.floor_source if args.floor else None,
                     "instruction_runs": args.instruction_runs}
    print("bench: measuring the AES-GCM decryption rate", file=sys.stderr, flush=True)
    results["decrypt"] = decrypt_rates()
    results["pipe_floor"] = pipe_floor(runner)

    started = time.monotonic()
    for protocol in protocols:
        for case in (c for c in cases if protocol in c.protocols):
            env = {**base_env, **trust.environment(case.trust)}
            root = work / "data" / _slug(case.body_case)
            server = Server(work / "nginx" / f"{_slug(protocol)}-{_slug(case.name)}", pki, root,
                            http2=protocol == "h2", gzip_static=case.gzip,
                            cert=chained if case.intermediate else pki.leaf)
            try:
                with trust.in_place(case.trust):
                    measure_case(results, runner, env, server, case, protocol,
                                 clients_for(protocol, case, pagefetch, trust, wget_gzip,
                                             args.floor),
                                 data[case.body_case], work, args)
                print(f"bench: {protocol} {case.name} done "
                      f"({time.monotonic() - started:.0f}s so far)", file=sys.stderr, flush=True)
            finally:
                server.stop()
            results["cases"].append({"name": case.name, "protocol": protocol,
                                     "size": case.size, "gzip": case.gzip, "trust": case.trust,
                                     "intermediate": case.intermediate,
                                     "outputs": list(case.outputs),
                                     "wire_size": data[case.body_case]["wire_size"]})

    print("bench: greeter against the static C program", file=sys.stderr, flush=True)
    results["greeter"] = run_greeter(runner, greeter, args.static_hello, args.greeter_runs)
    results["machine"]["load_end"] = os.getloadavg()[0]
    Path(args.out).write_text(json.dumps(results, indent=0))
    print(f"bench: done in {time.monotonic() - started:.0f}s; runs in {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
