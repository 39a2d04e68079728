"""Turns the runs that bench/driver.py measured into docs/benchmarks.md and docs/benchmarks.png,
and those of bench/long_path.py into the long-path section of docs/benchmarks.md. Either part is
written from its own runs; a part whose runs are not given is kept as the markdown has it.

Every ratio is the median over the rounds of one client's run over the reference's run in the
same round (driver.REFERENCE: curl with --curves X25519), shown with the p25–p75 of those
per-round ratios. A verdict is met when even p75 is within the target, missed when even p25 is
not, and borderline when the target lies within that run-to-run spread."""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import tempfile
import textwrap
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path

MIB = 1024 * 1024
GIB = 1024 * MIB

# What pagefetch must reach, as ratios of its median to curl's median for the same case.
PIPE_1G_WALL = 0.8
PIPE_1G_CPU = 0.8
NULL_1G_CPU = 0.7
NULL_1G_DECRYPT = 2.0  # pagefetch CPU over the cost of decrypting the body on one core
SMALL_WALL = 0.6
SMALL_CPU = 0.5
GZIP_WALL = 0.5
RSS = 0.5
RSS_GROWTH_KIB = 1024  # 1 GiB fetch over 1 MiB fetch
GREETER = 1.1
LONG_PATH_H2_WALL = 1.05  # pagefetch over curl, HTTP/2, each round trip
# The 1 KiB fetch with each trust store: wall and CPU over the reference's, or over the floor
# program's; instructions in millions.
SYSTEM_STORE_WALL = 0.18
SYSTEM_STORE_CPU = 0.16
CERT_DIR_WALL = 0.21
CERT_DIR_CPU = 0.19
FLOOR_WALL = 1.08
FLOOR_CPU = 1.10
STORE_INSTRUCTIONS_M = 24  # the system store, or a directory
BUNDLE_INSTRUCTIONS_M = 28  # SSL_CERT_FILE naming a whole bundle, which must be read

REFERENCE = "curl X25519"
FLOOR = "floor"
# Targets show one digit more than they are set in, so that a verdict never seems to contradict
# the figures it rests on.
FIGURE_DIGITS = 3
CLIENT_ORDER = ("pagefetch", "curl", REFERENCE, "wget", FLOOR)

LONG_PATH_BEGIN = "<!-- long-path section: bench/run --long-path -->"
LINK_CPU_NOTE = textwrap.wrap(
    "The link is only as fast as the CPU left free allows: wirefilter moves every packet through "
    "user space, so on a busy machine the rates fall below what the delay alone gives, for every "
    "client of a run alike. Compare the ratios, not the rates, across runs.", width=95,
    break_on_hyphens=False)
LONG_PATH_END = "<!-- end of the long-path section -->"

CIPHERS = {"TLS_AES_128_GCM_SHA256": "aes-128-gcm", "TLS_AES_256_GCM_SHA384": "aes-256-gcm"}
PROTOCOL_LABEL = {"http/1.1": "HTTP/1.1", "h2": "HTTP/2"}
OUTPUT_LABEL = {"null": "/dev/null", "pipe": "pipe"}


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def quartiles(values: list[float]) -> tuple[float, float, float]:
    if len(values) == 1:
        return values[0], values[0], values[0]
    p25, p50, p75 = statistics.quantiles(values, n=4, method="inclusive")
    return p25, p50, p75


@dataclass(frozen=True)
class Spread:
    """A figure across rounds: its median and the p25–p75 around it (or the least and the most,
    for the few callgrind runs), and how many rounds it comes from."""
    median: float
    low: float
    high: float
    rounds: int

    @staticmethod
    def of(values: list[float]) -> "Spread | None":
        if not values:
            return None
        p25, p50, p75 = quartiles(sorted(values))
        return Spread(p50, p25, p75, len(values))

    @staticmethod
    def extremes(values: list[float]) -> "Spread | None":
        if not values:
            return None
        return Spread(statistics.median(values), min(values), max(values), len(values))

    def scaled(self, factor: float) -> "Spread":
        return Spread(self.median * factor, self.low * factor, self.high * factor, self.rounds)


MET, BORDERLINE, MISSED = "met", "borderline", "missed"


def judge(figure: Spread | None, limit: float) -> str | None:
    """Met when the whole spread is within `limit`, missed when none of it is, else borderline:
    a run on another day could go either way."""
    if figure is None:
        return None
    if figure.high <= limit:
        return MET
    if figure.low > limit:
        return MISSED
    return BORDERLINE


def worst(*states: str | None) -> str | None:
    if any(s is None for s in states):
        return None
    for state in (MISSED, BORDERLINE):
        if state in states:
            return state
    return MET


def verdict(state: str | None) -> str:
    if state is None:
        return "–"
    return "borderline" if state == BORDERLINE else f"**{state}**"


def fmt(value, digits=2):
    if value is None:
        return "–"
    return f"{value:.{digits}f}"


def fmt_spread(s: Spread | None, digits=2) -> str:
    return "–" if s is None else f"{s.low:.{digits}f}–{s.high:.{digits}f}"


def cpu_list(cpus: list[int]) -> str:
    """[0, 1, 2, 5] as "0-2,5", the form taskset takes."""
    parts: list[str] = []
    start = prev = None
    for cpu in sorted(cpus):
        if prev is not None and cpu == prev + 1:
            prev = cpu
            continue
        if start is not None:
            parts.append(f"{start}-{prev}" if prev != start else f"{start}")
        start = prev = cpu
    if start is not None:
        parts.append(f"{start}-{prev}" if prev != start else f"{start}")
    return ",".join(parts)


def affinity_text(m: dict) -> str:
    cpus = m.get("affinity")
    if not cpus:
        return f"{m.get('nproc', '?')} CPUs (affinity not recorded)"
    if len(cpus) == m.get("nproc"):
        return f"all {len(cpus)} CPUs ({cpu_list(cpus)}), not pinned"
    return f"{len(cpus)} of {m.get('nproc', '?')} CPUs ({cpu_list(cpus)}), pinned"


class Results:
    def __init__(self, raw: dict):
        self.raw = raw
        self.groups: dict[tuple, list[dict]] = defaultdict(list)
        for r in raw["runs"]:
            self.groups[(r["case"], r["protocol"], r["output"], r["client"])].append(r)
        self.validation = {(v["case"], v["protocol"], v["client"]): v for v in raw["validation"]}
        self.cases = raw["cases"]
        self.cpus = affinity_text(raw["machine"])

    def stat(self, case, protocol, output, client, key):
        runs = self.groups.get((case, protocol, output, client))
        if not runs:
            return None
        return median(r[key] for r in runs)

    def values(self, case, protocol, output, client, key) -> list[float]:
        return [r[key] for r in self.groups.get((case, protocol, output, client), [])]

    def ratio(self, case, protocol, output, client, key, base=REFERENCE) -> Spread | None:
        """`client` over `base`, round by round (the same run index: the two ran back to back)."""
        mine = {r["run"]: r[key] for r in self.groups.get((case, protocol, output, client), [])}
        theirs = {r["run"]: r[key]
                  for r in self.groups.get((case, protocol, output, base), []) if r[key]}
        return Spread.of([mine[i] / theirs[i] for i in sorted(set(mine) & set(theirs))])

    def rounds(self, case, protocol, output, client) -> int:
        return len(self.groups.get((case, protocol, output, client), []))

    def clients(self, case, protocol):
        return [c for c in CLIENT_ORDER if any((case, protocol, o, c) in self.groups
                                               for o in ("null", "pipe"))]

    def outputs(self, case: dict) -> list[str]:
        return list(case.get("outputs", ("null", "pipe")))

    def statuses(self, case, protocol, output, client):
        return sorted({r["status"] for r in self.groups.get((case, protocol, output, client), [])})

    def instructions(self, case, protocol, client) -> Spread | None:
        for r in self.raw.get("instructions", []):
            if (r.get("case", "1 KiB"), r["protocol"], r["client"]) == (case, protocol, client):
                counts = r.get("counts") or ([r["instructions"]] if r.get("instructions") else [])
                return Spread.extremes([c / 1e6 for c in counts])
        return None

    def syscalls(self, case, protocol, client) -> dict:
        for r in self.raw.get("syscalls", []):
            if (r["case"], r["protocol"], r["client"]) == (case, protocol, client):
                return r
        return {}

    def trust_cases(self) -> list[dict]:
        """The 1 KiB HTTP/1.1 cases, one per trust store, the one-root case first."""
        return [c for c in self.cases if c["size"] == 1024 and c["protocol"] == "http/1.1"]


def ratio_cell(s: Spread | None) -> str:
    return "–" if s is None else f"{s.median:.2f} ({s.low:.2f}–{s.high:.2f})"


def table(res: Results) -> list[str]:
    lines = [f"| Case | Protocol | Output | Client | Runs | Wall ms | ×{REFERENCE} (p25–p75) | "
             f"CPU ms | ×{REFERENCE} (p25–p75) | Peak RSS MiB | ×{REFERENCE} | MB/s | Served as |",
             "|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for c in res.cases:
        for output in res.outputs(c):
            for client in res.clients(c["name"], c["protocol"]):
                key = (c["name"], c["protocol"], output, client)
                wall = res.stat(*key, "wall")
                if wall is None:
                    continue
                cpu = res.stat(*key, "cpu")
                rss = res.stat(*key, "rss_kib")
                v = res.validation.get((c["name"], c["protocol"], client), {})
                served = f"{v.get('served_protocol', '?')}, {v.get('cipher', '?')}"
                if not v.get("ok", False):
                    served += f"; WRONG OUTPUT ({v.get('note', '')})"
                bad = [s for s in res.statuses(*key) if s != 0]
                if bad:
                    served += f"; exit status {bad}"
                mbps = c["size"] / wall / 1e6 if wall else None
                rss_ratio = res.ratio(*key, "rss_kib")
                lines.append(
                    f"| {c['name']} | {PROTOCOL_LABEL[c['protocol']]} | {OUTPUT_LABEL[output]} | "
                    f"{client} | {res.rounds(*key)} | {fmt(wall * 1e3, 1)} | "
                    f"{ratio_cell(res.ratio(*key, 'wall'))} | {fmt(cpu * 1e3, 1)} | "
                    f"{ratio_cell(res.ratio(*key, 'cpu'))} | {fmt(rss / 1024, 1)} | "
                    f"{fmt(rss_ratio.median if rss_ratio else None)} | "
                    f"{fmt(mbps, 0 if mbps and mbps >= 10 else 2)} | {served} |")
    return lines


def targets(res: Results) -> list[str]:
    rows = ["| Target | Case | Figure (median) | p25–p75 | Rounds, CPUs | Verdict |",
            "|---|---|---|---|---|---|"]
    decrypt = res.raw.get("decrypt", {})

    def row(name, where, figure, spread, rounds, state):
        rows.append(f"| {name} | {where} | {figure} | {spread} | {rounds} · {res.cpus} | "
                    f"{verdict(state)} |")

    def pair_row(name, where, case, protocol, output, limits, base=REFERENCE):
        """A target on wall and CPU together: met only when both are."""
        wall, cpu = (res.ratio(case, protocol, output, "pagefetch", k, base) for k in ("wall", "cpu"))
        if wall is None or cpu is None:
            return
        row(name, where, f"wall {fmt(wall.median, FIGURE_DIGITS)}, CPU {fmt(cpu.median, FIGURE_DIGITS)}",
            f"wall {fmt_spread(wall, FIGURE_DIGITS)}, CPU {fmt_spread(cpu, FIGURE_DIGITS)}", min(wall.rounds, cpu.rounds),
            worst(judge(wall, limits[0]), judge(cpu, limits[1])))

    protocols = sorted({c["protocol"] for c in res.cases}, key=lambda p: p != "http/1.1")
    names = {c["name"] for c in res.cases}
    ref = f"of {REFERENCE}"
    for p in protocols:
        label = PROTOCOL_LABEL[p]
        if "1 GiB" in names:
            pair_row(f"1 GiB pipe: wall ≤ {PIPE_1G_WALL}, CPU ≤ {PIPE_1G_CPU} {ref}", label,
                     "1 GiB", p, "pipe", (PIPE_1G_WALL, PIPE_1G_CPU))
            cpu = res.ratio("1 GiB", p, "null", "pagefetch", "cpu")
            if cpu is not None:
                row(f"1 GiB /dev/null: CPU ≤ {NULL_1G_CPU} {ref}", label, f"CPU {fmt(cpu.median, FIGURE_DIGITS)}",
                    fmt_spread(cpu, FIGURE_DIGITS), cpu.rounds, judge(cpu, NULL_1G_CPU))
            mine = Spread.of(res.values("1 GiB", p, "null", "pagefetch", "cpu"))
            cipher = CIPHERS.get(res.validation.get(("1 GiB", p, "pagefetch"), {}).get("cipher"))
            rate = decrypt.get(cipher) if cipher else None
            if mine is not None and rate:
                floor = GIB / rate
                over = mine.scaled(1 / floor)
                row(f"1 GiB /dev/null: CPU ≤ {NULL_1G_DECRYPT}× one core's {cipher} decryption",
                    label, f"{fmt(mine.median * 1e3, 0)} ms against {fmt(floor * 1e3, 0)} ms: "
                    f"{fmt(over.median, FIGURE_DIGITS)}×", f"{fmt_spread(over, FIGURE_DIGITS)}×", over.rounds,
                    judge(over, NULL_1G_DECRYPT))
        if "1 KiB" in names:
            for output in ("null", "pipe"):
                pair_row(f"1 KiB: wall ≤ {SMALL_WALL}, CPU ≤ {SMALL_CPU} {ref}",
                         f"{label}, {OUTPUT_LABEL[output]}", "1 KiB", p, output,
                         (SMALL_WALL, SMALL_CPU))
        if "100 MiB gzip" in names:
            for output in ("null", "pipe"):
                wall = res.ratio("100 MiB gzip", p, output, "pagefetch", "wall")
                if wall is not None:
                    row(f"100 MiB gzip: wall ≤ {GZIP_WALL} {ref}", f"{label}, {OUTPUT_LABEL[output]}",
                        f"wall {fmt(wall.median, FIGURE_DIGITS)}", fmt_spread(wall, FIGURE_DIGITS), wall.rounds,
                        judge(wall, GZIP_WALL))
    trust_targets(res, row, pair_row)
    worst_rss = None
    for c in res.cases:
        for output in res.outputs(c):
            r = res.ratio(c["name"], c["protocol"], output, "pagefetch", "rss_kib")
            if r is not None and (worst_rss is None or r.median > worst_rss[0].median):
                worst_rss = (r, f"{c['name']}, {PROTOCOL_LABEL[c['protocol']]}, "
                             f"{OUTPUT_LABEL[output]}")
    if worst_rss:
        r, where = worst_rss
        row(f"Peak RSS ≤ {RSS} {ref}, every case", f"worst: {where}", fmt(r.median, FIGURE_DIGITS),
            fmt_spread(r, FIGURE_DIGITS), r.rounds, judge(r, RSS))
    for p in protocols:
        for output in ("null", "pipe"):
            big = Spread.of(res.values("1 GiB", p, output, "pagefetch", "rss_kib"))
            small = Spread.of(res.values("1 MiB", p, output, "pagefetch", "rss_kib"))
            if big is not None and small is not None:
                growth = Spread(big.median - small.median, big.low - small.high,
                                big.high - small.low, min(big.rounds, small.rounds))
                row(f"Peak RSS of 1 GiB ≤ that of 1 MiB + {RSS_GROWTH_KIB // 1024} MiB",
                    f"{PROTOCOL_LABEL[p]}, {OUTPUT_LABEL[output]}",
                    f"{fmt(big.median / 1024, 1)} MiB against {fmt(small.median / 1024, 1)} MiB "
                    f"({growth.median:+.0f} KiB)", f"{growth.low:+.0f}–{growth.high:+.0f} KiB",
                    growth.rounds, judge(growth, RSS_GROWTH_KIB))
    g = greeter_ratio(res.raw)
    if g:
        row(f"greeter: wall ≤ {GREETER}× the static C program", "/dev/null", f"{fmt(g.median, FIGURE_DIGITS)}×",
            f"{fmt_spread(g, FIGURE_DIGITS)}×", g.rounds, judge(g, GREETER))
    return rows


def trust_targets(res: Results, row, pair_row) -> None:
    """The 1 KiB fetch with the trust stores users have, as rows of the targets table."""
    by_trust = {c.get("trust", "one root"): c["name"] for c in res.trust_cases()
                if not c.get("intermediate")}
    ref = f"of {REFERENCE}"
    h1 = "http/1.1"
    if "system store" in by_trust:
        pair_row(f"System store: wall ≤ {SYSTEM_STORE_WALL}, CPU ≤ {SYSTEM_STORE_CPU} {ref}",
                 f"{by_trust['system store']}, HTTP/1.1", by_trust["system store"], h1, "null",
                 (SYSTEM_STORE_WALL, SYSTEM_STORE_CPU))
    if "SSL_CERT_DIR" in by_trust:
        pair_row(f"SSL_CERT_DIR: wall ≤ {CERT_DIR_WALL}, CPU ≤ {CERT_DIR_CPU} {ref}",
                 f"{by_trust['SSL_CERT_DIR']}, HTTP/1.1", by_trust["SSL_CERT_DIR"], h1, "null",
                 (CERT_DIR_WALL, CERT_DIR_CPU))
    if "one root" in by_trust:
        pair_row(f"One root: wall ≤ {FLOOR_WALL:.2f}×, CPU ≤ {FLOOR_CPU:.2f}× the floor program's",
                 f"{by_trust['one root']}, HTTP/1.1", by_trust["one root"], h1, "null",
                 (FLOOR_WALL, FLOOR_CPU), base=FLOOR)
    for trust, limit in (("system store", STORE_INSTRUCTIONS_M),
                         ("SSL_CERT_DIR", STORE_INSTRUCTIONS_M),
                         ("whole bundle", BUNDLE_INSTRUCTIONS_M)):
        if trust not in by_trust:
            continue
        count = res.instructions(by_trust[trust], h1, "pagefetch")
        if count is not None:
            runs = res.raw.get("instruction_runs", count.rounds)
            row(f"Instructions ≤ {limit} M: {trust}", f"{by_trust[trust]}, HTTP/1.1",
                f"{fmt(count.median, 2)} M", f"{fmt_spread(count, 2)} M (least–most)",
                f"{count.rounds} of {runs} callgrind runs", judge(count, limit))


def greeter_ratio(raw: dict) -> Spread | None:
    """greeter's wall time over the static program's, pairing the two runs of each round."""
    by: dict[str, dict[int, float]] = defaultdict(dict)
    for r in raw.get("greeter", []):
        by[r["program"]][r["run"]] = r["wall"]
    mine, theirs = by.get("greeter", {}), by.get("static C", {})
    return Spread.of([mine[i] / theirs[i] for i in sorted(set(mine) & set(theirs)) if theirs[i]])


def greeter_stats(raw: dict) -> dict:
    by: dict[str, list[dict]] = defaultdict(list)
    for r in raw.get("greeter", []):
        by[r["program"]].append(r)
    return {name: {"wall": median(r["wall"] for r in runs), "cpu": median(r["cpu"] for r in runs),
                   "rss_kib": median(r["rss_kib"] for r in runs), "runs": len(runs)}
            for name, runs in by.items()}


def greeter_table(raw: dict) -> list[str]:
    g = greeter_stats(raw)
    if not g:
        return []
    base = g.get("static C")
    lines = ["| Program | Runs | Wall µs | ×static | CPU µs | ×static | Peak RSS KiB |",
             "|---|--:|--:|--:|--:|--:|--:|"]
    for name in ("greeter", "static C"):
        s = g.get(name)
        if not s:
            continue
        lines.append(f"| {name} | {s['runs']} | {fmt(s['wall'] * 1e6, 0)} | "
                     f"{fmt(s['wall'] / base['wall'])} | {fmt(s['cpu'] * 1e6, 0)} | "
                     f"{fmt(s['cpu'] / base['cpu']) if base['cpu'] else '–'} | "
                     f"{s['rss_kib']:.0f} |")
    return lines


TRUST_DESCRIPTION = {
    "one root": "`SSL_CERT_FILE` names the test CA alone (curl: `--cacert`)",
    "whole bundle": "`SSL_CERT_FILE` names the system bundle with the test CA appended "
                    "(curl: `--cacert`)",
    "system store": "neither variable: the system bundle and its hashed directory, "
                    "`/etc/ssl/certs`, both holding the test CA (curl: its built-in defaults, "
                    "the same two)",
    "SSL_CERT_DIR": "`SSL_CERT_DIR` names a hashed copy of the system directory holding the "
                    "test CA, which the system bundle does not hold (curl: `--capath`)",
}


def trust_section(res: Results) -> list[str]:
    cases = res.trust_cases()
    if not cases:
        return []
    out = ["## Trust stores", "",
           *textwrap.wrap(
               "The 1 KiB fetch over HTTP/1.1 into /dev/null, with the root that signed nginx's "
               "certificate in each place users keep roots. The test CA is appended to the "
               "system's roots in a copy, and the copy of the system directory is mounted over "
               "it (in the test namespace's own mount namespace) for the system-store case "
               "only. The floor program (`" + (res.raw.get("floor") or "floor_tls.c") + "`) is "
               "the least a verified TLS 1.3 GET costs with the same shared OpenSSL and system "
               "configuration: resolve, connect, handshake, one GET, the body to standard "
               "output, `_exit`; it reads `SSL_CERT_FILE` only, so it runs where that names "
               "the roots. Ratios are per round, to " + REFERENCE + " and to the floor, with "
               "their p25–p75; instructions are the median of the callgrind runs with the "
               f"least and the most; on {res.cpus}.", width=95, break_on_hyphens=False),
           ""]
    for c in cases:
        chain = "; nginx's leaf is signed by an intermediate it sends" if c.get("intermediate") \
            else ""
        out.append(f"- {c['name']}: {TRUST_DESCRIPTION.get(c.get('trust', 'one root'), '?')}"
                   f"{chain}.")
    out += ["", f"| Case | Client | Runs | Wall ms | ×{REFERENCE} | ×floor | CPU ms | "
            f"×{REFERENCE} | ×floor | Instructions M (least–most) | ×{REFERENCE} | "
            "System calls | Opens |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for c in cases:
        name = c["name"]
        for client in res.clients(name, "http/1.1"):
            key = (name, "http/1.1", "null", client)
            wall, cpu = res.stat(*key, "wall"), res.stat(*key, "cpu")
            if wall is None:
                continue
            has_floor = (name, "http/1.1", "null", FLOOR) in res.groups
            count = res.instructions(name, "http/1.1", client)
            ref_count = res.instructions(name, "http/1.1", REFERENCE)
            calls = res.syscalls(name, "http/1.1", client)
            out.append(
                f"| {name} | {client} | {res.rounds(*key)} | {fmt(wall * 1e3, 1)} | "
                f"{ratio_cell(res.ratio(*key, 'wall'))} | "
                f"{ratio_cell(res.ratio(*key, 'wall', FLOOR)) if has_floor else '–'} | "
                f"{fmt(cpu * 1e3, 1)} | {ratio_cell(res.ratio(*key, 'cpu'))} | "
                f"{ratio_cell(res.ratio(*key, 'cpu', FLOOR)) if has_floor else '–'} | "
                + (f"{count.median:.1f} ({count.low:.1f}–{count.high:.1f}) | " if count else "– | ")
                + (f"{count.median / ref_count.median:.2f} | " if count and ref_count else "– | ")
                + f"{calls.get('total', '–')} | {calls.get('opens', '–')} |")
    return out


def instructions_table(res: Results) -> list[str]:
    rows = [(c, client) for c in res.cases if c["size"] == 1024 and c.get("trust", "one root") ==
            "one root" for client in res.clients(c["name"], c["protocol"])]
    rows = [(c, client, res.instructions(c["name"], c["protocol"], client)) for c, client in rows]
    rows = [r for r in rows if r[2] is not None]
    if not rows:
        return []
    out = ["", "## Instructions for the 1 KiB fetch", "",
           *textwrap.wrap(
               "User-space instructions under valgrind's callgrind (its Ir total), the median "
               f"of {res.raw.get('instruction_runs', 1)} runs with the least and the most: a "
               "figure that machine load does not move, unlike the times above. One root in "
               "`SSL_CERT_FILE`; the other trust stores are in the section above.", width=95,
               break_on_hyphens=False), "",
           f"| Protocol | Client | Instructions (millions) | least–most | ×{REFERENCE} |",
           "|---|---|--:|--:|--:|"]
    for c, client, count in rows:
        base = res.instructions(c["name"], c["protocol"], REFERENCE)
        out.append(f"| {PROTOCOL_LABEL[c['protocol']]} | {client} | {count.median:.1f} | "
                   f"{fmt_spread(count, 1)} | "
                   f"{fmt(count.median / base.median) if base else '–'} |")
    return out


def runs_line(res: Results) -> str:
    counts = {}
    for c in res.cases:
        counts[c["name"]] = res.rounds(c["name"], c["protocol"], "null", "pagefetch")
    return ", ".join(f"{name}: {n}" for name, n in counts.items())


def long_path_section(raw: dict) -> list[str]:
    runs: dict[tuple, dict[int, float]] = defaultdict(dict)
    for r in raw["runs"]:
        if r["status"] == 0:
            runs[(r["round_trip_ms"], r["protocol"], r["client"])][r["run"]] = r["wall"]
    failed = [v for v in raw["validation"] if not v["ok"]]
    bad_runs = sum(1 for r in raw["runs"] if r["status"] != 0)
    counts = sorted({len(v) for v in runs.values()})
    m = raw["machine"]
    size = raw["size"]
    rmem = raw.get("client_tcp_rmem", ["?"] * 3)
    intro = (
        f"Run of {m['date']} (`bench/run --long-path`, `bench/long_path.py`). The {raw['case']} "
        "body over an emulated link: two network namespaces, each with a tap device, joined by "
        "`vde_switch --hub` and `wirefilter`, which delays each direction by half the round trip "
        "± a tenth of that; static ARP entries. nginx as above (TLS 1.3) in the server's "
        "namespace, with the largest TCP send buffer raised to "
        f"{raw['server_send_buffer_max'] // MIB} MiB; the client's `net.ipv4.tcp_rmem` is "
        f"{' '.join(rmem)}. pagefetch and `curl --http2|--http1.1`, output to /dev/null, every "
        "client and protocol in a fresh random order each run "
        f"({', '.join(str(c) for c in counts)} runs each). The ratio is pagefetch's wall time "
        "over curl's in the same run and protocol: the median, and p25–p75 across the runs.")
    intro += (
        f" On {affinity_text(m)}. curl is curl as configured here: the few milliseconds its "
        "key exchange costs are lost in these seconds.")
    out = [
        LONG_PATH_BEGIN,
        "## Long paths",
        "",
        *textwrap.wrap(intro, width=95, break_on_hyphens=False),
        "",
        *LINK_CPU_NOTE,
        "",
        "| Round trip | Protocol | pagefetch ms | curl ms | pagefetch MB/s | curl MB/s "
        "| pagefetch ÷ curl | p25–p75 |",
        "|---|---|--:|--:|--:|--:|--:|--:|",
    ]
    verdicts = []
    for path in raw["paths"]:
        rtt = path["round_trip_ms"]
        for protocol in ("h2", "http/1.1"):
            mine = runs.get((rtt, protocol, "pagefetch"), {})
            curl = runs.get((rtt, protocol, "curl"), {})
            paired = sorted(set(mine) & set(curl))
            if not paired:
                continue
            ratios = [mine[i] / curl[i] for i in paired]
            spread = Spread.of(ratios)
            p25, p50, p75 = spread.low, spread.median, spread.high
            wall_mine = median(mine.values())
            wall_curl = median(curl.values())
            out.append(
                f"| {rtt} ms | {PROTOCOL_LABEL[protocol]} | {wall_mine * 1e3:.0f} | "
                f"{wall_curl * 1e3:.0f} | {size / wall_mine / 1e6:.1f} | "
                f"{size / wall_curl / 1e6:.1f} | {p50:.2f} | {p25:.2f}–{p75:.2f} |")
            if protocol == "h2":
                verdicts.append(f"{rtt} ms: {p50:.2f} "
                                f"{verdict(judge(spread, LONG_PATH_H2_WALL))}")
    out += ["", f"Target: pagefetch over HTTP/2 within {LONG_PATH_H2_WALL} of curl over HTTP/2 "
            f"at each round trip — {'; '.join(verdicts) or '–'}."]
    connects = ", ".join(f"{p['round_trip_ms']} ms: {p['measured_connect_ms']:.1f} ms"
                         for p in raw["paths"])
    out += ["", f"A TCP connect across the link took (median of 5) {connects}."]
    if failed or bad_runs:
        notes = "; ".join(f"{v['round_trip_ms']} ms {v['protocol']} {v['client']}: {v['note']}"
                          for v in failed)
        out += ["", f"**Failures:** {len(failed)} validation runs wrong"
                + (f" ({notes})" if notes else "") + f", {bad_runs} timed runs not exit 0."]
    out.append(LONG_PATH_END)
    return out


def kept_long_path_section(markdown_text: str) -> list[str]:
    begin = markdown_text.find(LONG_PATH_BEGIN)
    end = markdown_text.find(LONG_PATH_END, begin)
    if begin < 0 or end < 0:
        return []
    return markdown_text[begin:end + len(LONG_PATH_END)].split("\n")


def with_link_cpu_note(section: list[str]) -> list[str]:
    """A kept section written before it said what the link's rate depends on, with that said
    before its table."""
    if not section or LINK_CPU_NOTE[0] in section:
        return section
    table = next((i for i, line in enumerate(section) if line.startswith("| Round trip")), None)
    if table is None:
        return section
    return section[:table] + LINK_CPU_NOTE + [""] + section[table:]


def markdown(res: Results, plot_name: str, long_path: list[str]) -> str:
    m = res.raw["machine"]
    decrypt = res.raw.get("decrypt", {})
    out = [
        "# Benchmarks",
        "",
        "Generated by `bench/run` (see `bench/README.md`); do not edit by hand.",
        "",
        f"Machine: {m['cpu']}, Linux {m['kernel']}; this run on {res.cpus}, load average "
        f"{fmt(m.get('load'), 1)} as it began"
        + (f" and {fmt(m['load_end'], 1)} as it ended" if "load_end" in m else "")
        + f"; run of {m['date']}.  ",
        f"Peers: {m['curl'].split(' (')[0]} (as configured, and with `--curves X25519`), "
        f"{m['wget'].split(' built')[0]}"
        f"{', the floor program' if res.raw.get('floor') else ''}; server "
        f"{m['nginx'].replace('nginx version: ', '')}; {m['openssl'].split(' (')[0]}.",
        "",
        *textwrap.wrap(
            "Every client fetches `https://example.com/` from one nginx process on loopback "
            "inside the test namespace, TLS 1.3 with an ECDSA P-256 certificate, over HTTP/1.1 "
            "(h2 not offered) and over HTTP/2. Bodies are random bytes from a fixed seed; the "
            "gzip case is 100 MiB of licence and manual-page text served pre-compressed at "
            "level 6 (`gzip_static`), so nginx does no compression while it is timed; every "
            "client asks for gzip and decodes it. Output goes to /dev/null or through a pipe "
            "into `cat >/dev/null`. The clients take turns, the order rotating by one each "
            "round. Wall time runs from fork to the end of the client (and of `cat`); CPU is "
            "user + system of the client alone; peak RSS is the client's `ru_maxrss`; each is "
            "the median over the rounds.", width=95, break_on_hyphens=False),
        "",
        *textwrap.wrap(
            "curl runs twice: as configured (`curl`), and with `--curves X25519` (`curl "
            "X25519`). This machine's system OpenSSL configuration lists P-384 first among "
            "key-exchange groups, and curl follows it; with X25519 it does what it does on a "
            "stock system, and pagefetch offers X25519 first too. Every ratio, ×curl X25519, "
            "is to the latter: the median over the rounds of the client's run over curl "
            "X25519's run of the same round, with the p25–p75 of those ratios beside it. A "
            "verdict is met when the whole p25–p75 is within the target, missed when none of "
            "it is, and borderline when the target lies within that spread.", width=95,
            break_on_hyphens=False),
        "",
        f"Rounds per case (each client once per output a round): {runs_line(res)}.",
        "",
        "## Targets",
        "",
        *targets(res),
        "",
        *[*trust_section(res), ""][:None if res.trust_cases() else 0],
        "## All cases",
        "",
        *table(res),
        "",
        *([*long_path, ""] if long_path else []),
        "## The physical reference",
        "",
        "One core decrypting AES-GCM in 16 KiB blocks (`openssl speed -evp CIPHER -decrypt "
        "-bytes 16384`), the cost a TLS client cannot avoid:",
        "",
        "| Cipher | Rate MB/s | 1 GiB costs ms |",
        "|---|--:|--:|",
    ]
    for cipher, rate in sorted(decrypt.items()):
        out.append(f"| {cipher} | {rate / 1e6:.0f} | {GIB / rate * 1e3:.0f} |")
    ciphers = sorted({v.get("cipher", "?") for v in res.raw["validation"]
                      if v["client"] == "pagefetch"})
    peers = sorted({v.get("cipher", "?") for v in res.raw["validation"]
                    if v["client"] != "pagefetch"})
    out += ["", f"nginx logged {', '.join(ciphers)} for pagefetch and {', '.join(peers)} for "
            "the others (each client's own preference order)."]
    floor = res.raw.get("pipe_floor")
    if floor:
        out += ["", "Writing into the pipe has its own floor: `dd if=/dev/zero bs=32k` writing "
                f"1 GiB into `cat >/dev/null` takes {floor['wall'] * 1e3:.0f} ms wall and "
                f"{floor['cpu'] * 1e3:.0f} ms CPU (median of 5), before any network or TLS work."]
    out += instructions_table(res)
    out += [
        "",
        "## greeter",
        "",
        "greeter against a statically linked C program that writes the same twelve bytes with",
        "one write(2) (`bench/hello.c`, built with `gcc -static -O2`), output to /dev/null,",
        "alternating.",
        "",
        *greeter_table(res.raw),
        "",
        f"![Ratios to {REFERENCE} per case]({plot_name})",
        "",
    ]
    return "\n".join(out)


def plot(res: Results, path: Path) -> None:
    if not shutil.which("gnuplot"):
        print("report: gnuplot not found; no plot written")
        return
    panels = []  # (title, data file, last label)
    with tempfile.TemporaryDirectory() as tmp:
        for client, title in (("pagefetch", "pagefetch"), ("wget", "wget (HTTP/1.1 only)")):
            lines = []
            for c in res.cases:
                for output in res.outputs(c):
                    ratios = [res.ratio(c["name"], c["protocol"], output, client, key)
                              for key in ("wall", "cpu", "rss_kib")]
                    if all(r is None for r in ratios):
                        continue
                    label = f"{c['name']} {PROTOCOL_LABEL[c['protocol']]} {OUTPUT_LABEL[output]}"
                    lines.append(f'"{label}" ' + " ".join(
                        "NaN" if r is None else f"{r.median:.4f}" for r in ratios))
            if lines:
                data = Path(tmp) / f"{client}.dat"
                data.write_text("\n".join(lines) + "\n")
                highest = max(float(v) for line in lines for v in line.split('" ')[1].split()
                              if v != "NaN")
                panels.append((title, data, lines[-1].split('"')[1], highest))
        if not panels:
            return
        plots = []
        for title, data, last, highest in panels:
            # The x labels slant down to the right from their bars: the last one needs room
            # beyond the plot's right edge (in characters of the 10-point font). The y axis
            # always reaches past 1, so that the line there is inside the plot.
            plots.append(f"""
set title "{title}" noenhanced
set rmargin {round(len(last) * 0.75) + 2}
set yrange [0:{max(1.1, highest * 1.08):.2f}]
plot "{data}" using 2:xtic(1) title "wall" lc rgb "#1f77b4", \\
     "" using 3 title "CPU" lc rgb "#ff7f0e", \\
     "" using 4 title "peak RSS" lc rgb "#2ca02c"
""")
        script = f"""
set terminal pngcairo size 1600,{560 * len(panels)} font "sans,10"
set output "{path}"
set multiplot layout {len(panels)},1 title "Median per-round ratio to {REFERENCE} (below 1: less than it)" noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by -35 scale 0 font ",9" noenhanced
# Above the plot, where no bar and not the 1.0 line can be.
set key outside top center horizontal
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "black" dt 2 front
{"".join(plots)}
unset multiplot
"""
        (Path(tmp) / "plot.gp").write_text(script)
        subprocess.run(["gnuplot", str(Path(tmp) / "plot.gp")], check=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--results", help="bench/driver.py's runs")
    parser.add_argument("--plot", help="the plot to write with --results")
    parser.add_argument("--long-path-results", help="bench/long_path.py's runs")
    parser.add_argument("--markdown", required=True)
    args = parser.parse_args()
    if bool(args.results) != bool(args.plot):
        parser.error("--results and --plot go together")
    markdown_path = Path(args.markdown)
    existing = markdown_path.read_text() if markdown_path.exists() else ""
    if args.long_path_results:
        long_path = long_path_section(json.loads(Path(args.long_path_results).read_text()))
    else:
        long_path = with_link_cpu_note(kept_long_path_section(existing))
    if args.results:
        res = Results(json.loads(Path(args.results).read_text()))
        plot_path = Path(args.plot)
        markdown_path.write_text(markdown(res, plot_path.name, long_path))
        plot(res, plot_path.resolve())
        print(f"report: wrote {args.markdown} and {args.plot}")
        return 0
    if not long_path:
        parser.error("nothing to write: neither --results nor --long-path-results")
    kept = kept_long_path_section(existing)
    if kept:
        text = existing.replace("\n".join(kept), "\n".join(long_path))
    else:
        # Before the reference section, where a full report puts it.
        anchor = "## The physical reference"
        block = "\n".join(long_path) + "\n\n"
        text = (existing.replace(anchor, block + anchor, 1) if anchor in existing
                else existing + "\n" + block)
    markdown_path.write_text(text)
    print(f"report: wrote the long-path section of {args.markdown}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
