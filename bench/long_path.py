"""pagefetch and curl over an emulated long path: the same 100 MiB fetched across a link with a
round trip of 50 ms and of 150 ms, over HTTP/2 and over HTTP/1.1.

Run by `bench/run --long-path` (see bench/README.md), inside the test namespace, as root there:
that namespace is the client's side. The link is built here, and taken down again, for each
round trip:

    client namespace                                server namespace (unshare --net)
    tap pfbc0 ── wirefilter -d MS+JITTER ── vde_switch --hub ── tap pfbs0
    10.250.0.2                                      10.250.0.1 (HTTP/2), 10.250.0.3 (HTTP/1.1)

wirefilter delays both directions by MS ± JITTER; ARP entries are static, and the server's
largest TCP send buffer (net.ipv4.tcp_wmem) is 32 MiB, so that the client's receive side, not
the server's buffer, is what limits. Two nginx processes serve the body, one offering h2 and
one without it; pagefetch always fetches https://example.com/, so the hosts file names the
address of the protocol each run is for, and every run interleaves all clients and protocols.
Every process started here (the namespace holder, vde_switch, wirefilter, nginx) is ended by
its pid.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import driver  # noqa: E402

CASE = next(c for c in driver.CASES if c.name == "100 MiB")
ROUND_TRIPS_MS = (50, 150)
CLIENT_TAP = "pfbc0"
SERVER_TAP = "pfbs0"
CLIENT_ADDRESS = "10.250.0.2"
SERVER_ADDRESSES = {"h2": "10.250.0.1", "http/1.1": "10.250.0.3"}
SERVER_SEND_BUFFER_MAX = 32 * driver.MIB
START_LIMIT_S = 10.0
STOP_LIMIT_S = 5.0


def run(argv: list[str]) -> str:
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def wait_until(what: str, ready, limit: float = START_LIMIT_S) -> None:
    deadline = time.monotonic() + limit
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError(f"long path: {what} not ready after {limit:.0f} s")
        time.sleep(0.05)


def end_process(pid: int) -> None:
    """SIGTERM to `pid`, SIGKILL if it is still there after STOP_LIMIT_S. For processes that
    are not our children (vde_switch daemonizes), 'gone' means /proc no longer lists it, or it
    is a zombie waiting for its new parent."""
    def gone() -> bool:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return True
        return state == "Z"

    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_LIMIT_S
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.05)
        if gone():
            return


class Link:
    """The emulated path for one round trip; a context manager that takes it all down again."""

    def __init__(self, work: Path, round_trip_ms: int):
        self.work = work
        self.one_way_ms = round_trip_ms / 2
        self.jitter_ms = self.one_way_ms / 10
        self.pids: list[int] = []  # ended in reverse order
        self.popens: list[subprocess.Popen] = []
        self.holder: subprocess.Popen | None = None
        self.folder = Path(tempfile.mkdtemp(prefix="long-path-", dir=work))

    @property
    def server_side(self) -> tuple[str, ...]:
        assert self.holder is not None
        return ("nsenter", f"--net=/proc/{self.holder.pid}/ns/net", "--")

    def __enter__(self) -> "Link":
        try:
            self._build()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _build(self) -> None:
        # The server's namespace lives as long as this sleep does.
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        self.popens.append(self.holder)
        wait_until("the server namespace",
                   lambda: _netns_of(self.holder.pid) not in (None, own))
        server = list(self.server_side)

        switch_socket = self.folder / "switch"
        pidfile = self.folder / "vde_switch.pid"
        run(server + ["vde_switch", "--daemon", "--hub", "--tap", SERVER_TAP,
                      "--sock", str(switch_socket), "--pidfile", str(pidfile)])
        wait_until("vde_switch", lambda: pidfile.exists() and pidfile.read_text().strip())
        self.pids.append(int(pidfile.read_text().strip()))
        wait_until("the switch's socket", lambda: (switch_socket / "ctl").exists())

        # wirefilter reads commands on standard input and ends at its end: the pipe stays open
        # for as long as the link lives. Its own session keeps it away from our terminal.
        delay = f"{self.one_way_ms:g}+{self.jitter_ms:g}"
        log = open(self.folder / "wirefilter.log", "wb")
        wirefilter = subprocess.Popen(
            ["wirefilter", "-v", f"{switch_socket}:tap://{CLIENT_TAP}", "-d", delay],
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.popens.append(wirefilter)

        wait_until(f"tap {SERVER_TAP}", lambda: _has_link(server, SERVER_TAP))
        wait_until(f"tap {CLIENT_TAP}", lambda: _has_link([], CLIENT_TAP))
        for prefix in (server, []):
            run(prefix + ["sysctl", "-q", "-w", "net.ipv4.tcp_no_metrics_save=1"])
        run(server + ["sysctl", "-q", "-w",
                      f"net.ipv4.tcp_wmem=4096 16384 {SERVER_SEND_BUFFER_MAX}"])
        run(server + ["ip", "link", "set", "lo", "up"])
        for address in SERVER_ADDRESSES.values():
            run(server + ["ip", "addr", "add", f"{address}/24", "dev", SERVER_TAP])
        run(["ip", "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", CLIENT_TAP])
        run(server + ["ip", "link", "set", SERVER_TAP, "up"])
        run(["ip", "link", "set", CLIENT_TAP, "up"])
        server_mac = _mac(server, SERVER_TAP)
        client_mac = _mac([], CLIENT_TAP)
        for address in SERVER_ADDRESSES.values():
            run(["ip", "neigh", "replace", address, "lladdr", server_mac, "dev", CLIENT_TAP,
                 "nud", "permanent"])
        run(server + ["ip", "neigh", "replace", CLIENT_ADDRESS, "lladdr", client_mac, "dev",
                      SERVER_TAP, "nud", "permanent"])

    def __exit__(self, *exc) -> None:
        for pid in reversed(self.pids):
            end_process(pid)
        for popen in reversed(self.popens):
            if popen.stdin:
                popen.stdin.close()
            driver._stop_process(popen)
        shutil.rmtree(self.folder, ignore_errors=True)


def _root_outside() -> bool:
    """Whether our user id 0 is root outside the test namespace's user namespace too."""
    try:
        lines = Path("/proc/self/uid_map").read_text().splitlines()
    except OSError:
        return False
    for line in lines:
        inside, outside, count = (int(x) for x in line.split())
        if inside <= 0 < inside + count:
            return outside - inside == 0
    return False


def _netns_of(pid: int) -> str | None:
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def _has_link(prefix: list[str], name: str) -> bool:
    return subprocess.run(prefix + ["ip", "link", "show", "dev", name], capture_output=True,
                          timeout=30).returncode == 0


def _mac(prefix: list[str], name: str) -> str:
    fields = run(prefix + ["ip", "-br", "link", "show", "dev", name]).split()
    return fields[2]


def measure_round_trip() -> float:
    """Median of five TCP connects to the server's port 443, in ms: the round trip the link
    really gives."""
    samples = []
    for _ in range(5):
        start = time.monotonic()
        with socket.create_connection((SERVER_ADDRESSES["h2"], 443), timeout=10):
            samples.append((time.monotonic() - start) * 1e3)
    return sorted(samples)[len(samples) // 2]


@dataclass
class Hosts:
    """The namespace's hosts file, rewritten in place so that example.com names one server."""
    path: Path

    def point_at(self, address: str) -> None:
        self.path.write_text(f"127.0.0.1 localhost\n{address} example.com\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the Release build folder")
    parser.add_argument("--work", required=True, help="folder for bodies, servers, certificates")
    parser.add_argument("--launch", required=True)
    parser.add_argument("--pagefetch", help="another pagefetch binary to measure (default: the "
                        "build folder's), e.g. an older one for comparison")
    parser.add_argument("--out", required=True, help="JSON file of all measured runs")
    parser.add_argument("--runs", type=int, default=9, help="runs per client, protocol and path")
    parser.add_argument("--round-trips", default=",".join(str(r) for r in ROUND_TRIPS_MS),
                        help="comma-separated round trips in ms")
    args = parser.parse_args()

    if os.environ.get("PAGEFETCH_E2E_NAMESPACE") != "1" or os.geteuid() != 0:
        print("long path: run me as root inside the test namespace (tests/e2e/run_in_namespace)",
              file=sys.stderr)
        return 2
    if not _root_outside():
        print("long path: needs root: an ordinary user's namespace may not make tap devices or "
              "set the TCP sysctls the link needs; run bench/run --long-path as root",
              file=sys.stderr)
        return 2
    missing = [tool for tool in ("vde_switch", "wirefilter", "unshare", "nsenter", "ip")
               if not shutil.which(tool)]
    if missing:
        print(f"long path: missing {', '.join(missing)} (scripts/bootstrap installs vde2)",
              file=sys.stderr)
        return 2

    build = Path(args.build).resolve()
    work = Path(args.work).resolve()
    pagefetch = str(Path(args.pagefetch).resolve() if args.pagefetch
                    else build / "pagefetch" / "pagefetch")
    data = driver.prepare_data(work / "data")
    expected = data[CASE.name]
    pki = driver.Pki(work / "pki")
    trust = driver.TrustStores(work / "trust", pki.ca_file)
    home = work / "home"
    home.mkdir(parents=True, exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "SSL_CERT_FILE": str(pki.ca_file)}
    runner = driver.Runner(args.launch, env)
    hosts = Hosts(Path(os.environ["PAGEFETCH_E2E_HOSTS"]))
    default_hosts = Path(os.environ["PAGEFETCH_E2E_HOSTS_DEFAULT"]).read_text()
    round_trips = [int(r) for r in args.round_trips.split(",") if r.strip()]
    order = random.Random(1)

    results: dict = {"machine": driver.machine(), "pagefetch": pagefetch,
                     "case": CASE.name, "size": CASE.size,
                     "server_send_buffer_max": SERVER_SEND_BUFFER_MAX,
                     "client_tcp_rmem": Path("/proc/sys/net/ipv4/tcp_rmem").read_text().split(),
                     "paths": [], "runs": [], "validation": []}
    started = time.monotonic()
    try:
        for round_trip in round_trips:
            with Link(work, round_trip) as link:
                servers = {}
                try:
                    for protocol, address in SERVER_ADDRESSES.items():
                        servers[protocol] = driver.Server(
                            work / "nginx" / f"long-path-{driver._slug(protocol)}", pki,
                            work / "data" / driver._slug(CASE.name), http2=protocol == "h2",
                            gzip_static=False, address=address, prefix=link.server_side)
                    measured = measure_round_trip()
                    results["paths"].append({"round_trip_ms": round_trip,
                                             "one_way": f"{link.one_way_ms:g}+{link.jitter_ms:g}",
                                             "measured_connect_ms": measured})
                    print(f"long path: {round_trip} ms round trip built ({measured:.1f} ms per "
                          "connect)", file=sys.stderr, flush=True)
                    pairs = [(protocol, client)
                             for protocol in SERVER_ADDRESSES
                             for client in driver.clients_for(protocol, CASE, pagefetch, trust,
                                                              wget_gzip=False)
                             if client.name in ("pagefetch", driver.CURL)]
                    for protocol, client in pairs:
                        hosts.point_at(SERVER_ADDRESSES[protocol])
                        v = driver.validate(client, env, servers[protocol], expected)
                        v.update({"round_trip_ms": round_trip, "protocol": protocol,
                                  "client": client.name})
                        results["validation"].append(v)
                        state = "ok" if v["ok"] else f"FAILED ({v['note']})"
                        print(f"long path: {round_trip} ms {protocol} {client.name}: {state}, "
                              f"served over {v['served_protocol']}", file=sys.stderr, flush=True)
                    for i in range(args.runs):
                        # A fresh order each run: no client or protocol always goes first.
                        for protocol, client in order.sample(pairs, len(pairs)):
                            hosts.point_at(SERVER_ADDRESSES[protocol])
                            r = runner.measure(client.argv, "null")
                            r.update({"round_trip_ms": round_trip, "protocol": protocol,
                                      "client": client.name, "run": i})
                            results["runs"].append(r)
                        print(f"long path: {round_trip} ms: run {i + 1} of {args.runs} "
                              f"({time.monotonic() - started:.0f}s so far)", file=sys.stderr,
                              flush=True)
                finally:
                    for server in servers.values():
                        server.stop()
    finally:
        hosts.path.write_text(default_hosts)
    Path(args.out).write_text(json.dumps(results, indent=0))
    print(f"long path: done in {time.monotonic() - started:.0f}s; runs in {args.out}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError, subprocess.SubprocessError) as failure:
        # A step of building the link or a server failed: say which, in one line.
        print(f"long path: {failure}", file=sys.stderr)
        sys.exit(1)
