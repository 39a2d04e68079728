"""Turns the runs that bench/driver.py measured into docs/benchmarks.md and docs/benchmarks.png,
and those of bench/long_path.py into the long-path section of docs/benchmarks.md. Either part is
written from its own runs; a part whose runs are not given is kept as the markdown has it."""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import tempfile
import textwrap
from collections import defaultdict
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

LONG_PATH_BEGIN = "<!-- long-path section: bench/run --long-path -->"
LONG_PATH_END = "<!-- end of the long-path section -->"

CIPHERS = {"TLS_AES_128_GCM_SHA256": "aes-128-gcm", "TLS_AES_256_GCM_SHA384": "aes-256-gcm"}
PROTOCOL_LABEL = {"http/1.1": "HTTP/1.1", "h2": "HTTP/2"}
OUTPUT_LABEL = {"null": "/dev/null", "pipe": "pipe"}


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


class Results:
    def __init__(self, raw: dict):
        self.raw = raw
        self.groups: dict[tuple, list[dict]] = defaultdict(list)
        for r in raw["runs"]:
            self.groups[(r["case"], r["protocol"], r["output"], r["client"])].append(r)
        self.validation = {(v["case"], v["protocol"], v["client"]): v for v in raw["validation"]}
        self.cases = raw["cases"]

    def stat(self, case, protocol, output, client, key):
        runs = self.groups.get((case, protocol, output, client))
        if not runs:
            return None
        return median(r[key] for r in runs)

    def ratio(self, case, protocol, output, client, key):
        mine = self.stat(case, protocol, output, client, key)
        curl = self.stat(case, protocol, output, "curl", key)
        if mine is None or not curl:
            return None
        return mine / curl

    def clients(self, case, protocol):
        order = ("pagefetch", "curl", "wget")
        return [c for c in order if (case, protocol, "null", c) in self.groups]

    def statuses(self, case, protocol, output, client):
        return sorted({r["status"] for r in self.groups.get((case, protocol, output, client), [])})


def fmt(value, digits=2):
    if value is None:
        return "–"
    return f"{value:.{digits}f}"


def verdict(ok: bool | None) -> str:
    return "–" if ok is None else ("**met**" if ok else "**missed**")


def table(res: Results) -> list[str]:
    lines = ["| Case | Protocol | Output | Client | Wall ms | ×curl | CPU ms | ×curl | "
             "Peak RSS MiB | ×curl | MB/s | Served as |",
             "|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|---|"]
    for c in res.cases:
        for output in ("null", "pipe"):
            for client in res.clients(c["name"], c["protocol"]):
                key = (c["name"], c["protocol"], output, client)
                wall = res.stat(*key, "wall")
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
                lines.append(
                    f"| {c['name']} | {PROTOCOL_LABEL[c['protocol']]} | {OUTPUT_LABEL[output]} | "
                    f"{client} | {fmt(wall * 1e3, 1)} | {fmt(res.ratio(*key, 'wall'))} | "
                    f"{fmt(cpu * 1e3, 1)} | {fmt(res.ratio(*key, 'cpu'))} | "
                    f"{fmt(rss / 1024, 1)} | {fmt(res.ratio(*key, 'rss_kib'))} | "
                    f"{fmt(mbps, 0 if mbps and mbps >= 10 else 2)} | {served} |")
    return lines


def targets(res: Results) -> list[str]:
    rows = ["| Target | Case | Figure | Verdict |", "|---|---|---|---|"]
    decrypt = res.raw.get("decrypt", {})

    def row(name, where, figure, ok):
        rows.append(f"| {name} | {where} | {figure} | {verdict(ok)} |")

    def ratios(case, protocol, output, keys):
        return [res.ratio(case, protocol, output, "pagefetch", k) for k in keys]

    protocols = sorted({c["protocol"] for c in res.cases}, key=lambda p: p != "http/1.1")
    names = {c["name"] for c in res.cases}
    for p in protocols:
        label = PROTOCOL_LABEL[p]
        if "1 GiB" in names:
            wall, cpu = ratios("1 GiB", p, "pipe", ("wall", "cpu"))
            if wall is not None:
                row(f"1 GiB pipe: wall ≤ {PIPE_1G_WALL}, CPU ≤ {PIPE_1G_CPU} of curl",
                    label, f"wall {fmt(wall)}, CPU {fmt(cpu)}",
                    wall <= PIPE_1G_WALL and cpu <= PIPE_1G_CPU)
            (cpu,) = ratios("1 GiB", p, "null", ("cpu",))
            mine = res.stat("1 GiB", p, "null", "pagefetch", "cpu")
            cipher = CIPHERS.get(res.validation.get(("1 GiB", p, "pagefetch"), {}).get("cipher"))
            rate = decrypt.get(cipher) if cipher else None
            if cpu is not None:
                row(f"1 GiB /dev/null: CPU ≤ {NULL_1G_CPU} of curl", label, f"CPU {fmt(cpu)}",
                    cpu <= NULL_1G_CPU)
            if mine is not None and rate:
                floor = GIB / rate
                row(f"1 GiB /dev/null: CPU ≤ {NULL_1G_DECRYPT}× one core's {cipher} decryption",
                    label, f"{fmt(mine * 1e3, 0)} ms against {fmt(floor * 1e3, 0)} ms: "
                    f"{fmt(mine / floor)}×", mine / floor <= NULL_1G_DECRYPT)
        if "1 KiB" in names:
            for output in ("null", "pipe"):
                wall, cpu = ratios("1 KiB", p, output, ("wall", "cpu"))
                if wall is not None:
                    row(f"1 KiB: wall ≤ {SMALL_WALL}, CPU ≤ {SMALL_CPU} of curl",
                        f"{label}, {OUTPUT_LABEL[output]}", f"wall {fmt(wall)}, CPU {fmt(cpu)}",
                        wall <= SMALL_WALL and cpu <= SMALL_CPU)
        if "100 MiB gzip" in names:
            for output in ("null", "pipe"):
                (wall,) = ratios("100 MiB gzip", p, output, ("wall",))
                if wall is not None:
                    row(f"100 MiB gzip: wall ≤ {GZIP_WALL} of curl",
                        f"{label}, {OUTPUT_LABEL[output]}", f"wall {fmt(wall)}",
                        wall <= GZIP_WALL)
    worst = None
    for c in res.cases:
        for output in ("null", "pipe"):
            r = res.ratio(c["name"], c["protocol"], output, "pagefetch", "rss_kib")
            if r is not None and (worst is None or r > worst[0]):
                worst = (r, f"{c['name']}, {PROTOCOL_LABEL[c['protocol']]}, {OUTPUT_LABEL[output]}")
    if worst:
        row(f"Peak RSS ≤ {RSS} of curl, every case", f"worst: {worst[1]}", f"{fmt(worst[0])}",
            worst[0] <= RSS)
    for p in protocols:
        for output in ("null", "pipe"):
            big = res.stat("1 GiB", p, output, "pagefetch", "rss_kib")
            small = res.stat("1 MiB", p, output, "pagefetch", "rss_kib")
            if big is not None and small is not None:
                growth = big - small
                row(f"Peak RSS of 1 GiB ≤ that of 1 MiB + {RSS_GROWTH_KIB // 1024} MiB",
                    f"{PROTOCOL_LABEL[p]}, {OUTPUT_LABEL[output]}",
                    f"{fmt(big / 1024, 1)} MiB against {fmt(small / 1024, 1)} MiB "
                    f"({growth:+.0f} KiB)", growth <= RSS_GROWTH_KIB)
    g = greeter_stats(res.raw)
    if g:
        r = g["greeter"]["wall"] / g["static C"]["wall"]
        row(f"greeter: wall ≤ {GREETER}× the static C program", "/dev/null", f"{fmt(r)}×",
            r <= GREETER)
    return rows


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


def instructions_table(raw: dict) -> list[str]:
    rows = [r for r in raw.get("instructions", []) if r.get("instructions")]
    if not rows:
        return []
    curl = {r["protocol"]: r["instructions"] for r in rows if r["client"] == "curl"}
    out = ["", "## Instructions for the 1 KiB fetch", "",
           "User-space instructions of one run under valgrind's callgrind (its Ir total): a figure "
           "that machine load does not move, unlike the times above.", "",
           "| Protocol | Client | Instructions (millions) | ×curl |", "|---|---|--:|--:|"]
    for r in rows:
        base = curl.get(r["protocol"])
        ratio = fmt(r["instructions"] / base) if base else "–"
        name = "HTTP/2" if r["protocol"] == "h2" else "HTTP/1.1"
        out.append(f"| {name} | {r['client']} | {r['instructions'] / 1e6:.1f} | {ratio} |")
    return out


def runs_line(res: Results) -> str:
    counts = {}
    for c in res.cases:
        runs = res.groups.get((c["name"], c["protocol"], "null", "pagefetch"), [])
        counts[c["name"]] = len(runs)
    return ", ".join(f"{name}: {n}" for name, n in counts.items())


def quartiles(values: list[float]) -> tuple[float, float, float]:
    if len(values) == 1:
        return values[0], values[0], values[0]
    p25, p50, p75 = statistics.quantiles(values, n=4, method="inclusive")
    return p25, p50, p75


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
    out = [
        LONG_PATH_BEGIN,
        "## Long paths",
        "",
        *textwrap.wrap(intro, width=95, break_on_hyphens=False),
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
            p25, p50, p75 = quartiles(ratios)
            wall_mine = median(mine.values())
            wall_curl = median(curl.values())
            out.append(
                f"| {rtt} ms | {PROTOCOL_LABEL[protocol]} | {wall_mine * 1e3:.0f} | "
                f"{wall_curl * 1e3:.0f} | {size / wall_mine / 1e6:.1f} | "
                f"{size / wall_curl / 1e6:.1f} | {p50:.2f} | {p25:.2f}–{p75:.2f} |")
            if protocol == "h2":
                verdicts.append(f"{rtt} ms: {p50:.2f} {verdict(p50 <= LONG_PATH_H2_WALL)}")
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


def markdown(res: Results, plot_name: str, long_path: list[str]) -> str:
    m = res.raw["machine"]
    decrypt = res.raw.get("decrypt", {})
    out = [
        "# Benchmarks",
        "",
        "Generated by `bench/run` (see `bench/README.md`); do not edit by hand.",
        "",
        f"Machine: {m['nproc']} CPUs, {m['cpu']}, Linux {m['kernel']}; run of {m['date']}.  ",
        f"Peers: {m['curl'].split(' (')[0]}, {m['wget'].split(' built')[0]}; server "
        f"{m['nginx'].replace('nginx version: ', '')}; {m['openssl'].split(' (')[0]}.",
        "",
        "Every client fetches `https://example.com/` from one nginx process on loopback inside the",
        "test namespace, TLS 1.3 with an ECDSA P-256 certificate, over HTTP/1.1 (h2 not offered)",
        "and over HTTP/2. Bodies are random bytes from a fixed seed; the gzip case is 100 MiB of",
        "licence and manual-page text served pre-compressed at level 6 (`gzip_static`), so nginx",
        "does no compression while it is timed; every client asks for gzip and decodes it.",
        "Output goes to /dev/null or through a pipe into `cat >/dev/null`. The clients alternate",
        "run by run. Each figure is the median over the runs; wall time runs from fork to the",
        "end of the client (and of `cat`); CPU is user + system of the client alone; peak RSS is",
        "the client's `ru_maxrss`. ×curl is the ratio to curl's median in the same case.",
        f"Runs per client and output: {runs_line(res)}.",
        "",
        "## Targets",
        "",
        *targets(res),
        "",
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
            "curl and wget (each client's own preference order)."]
    floor = res.raw.get("pipe_floor")
    if floor:
        out += ["", "Writing into the pipe has its own floor: `dd if=/dev/zero bs=32k` writing "
                f"1 GiB into `cat >/dev/null` takes {floor['wall'] * 1e3:.0f} ms wall and "
                f"{floor['cpu'] * 1e3:.0f} ms CPU (median of 5), before any network or TLS work."]
    out += instructions_table(res.raw)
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
        f"![Ratios to curl per case]({plot_name})",
        "",
    ]
    return "\n".join(out)


def plot(res: Results, path: Path) -> None:
    if not shutil.which("gnuplot"):
        print("report: gnuplot not found; no plot written")
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "ratios.dat"
        lines = []
        for c in res.cases:
            for output in ("null", "pipe"):
                label = f"{c['name']} {PROTOCOL_LABEL[c['protocol']]} {OUTPUT_LABEL[output]}"
                values = []
                for client in ("pagefetch", "wget"):
                    for key in ("wall", "cpu", "rss_kib"):
                        r = res.ratio(c["name"], c["protocol"], output, client, key)
                        values.append("NaN" if r is None else f"{r:.4f}")
                lines.append(f'"{label}" ' + " ".join(values))
        data.write_text("\n".join(lines) + "\n")
        script = f"""
set terminal pngcairo size 1600,1000 font "sans,10"
set output "{path}"
set multiplot layout 2,1 title "Median ratio to curl (below 1: better than curl)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set xtics rotate by -35 scale 0 font ",9"
set key top right
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "black" dt 2 front
set title "pagefetch"
plot "{data}" using 2:xtic(1) title "wall" lc rgb "#1f77b4", \\
     "" using 3 title "CPU" lc rgb "#ff7f0e", \\
     "" using 4 title "peak RSS" lc rgb "#2ca02c"
set title "wget (HTTP/1.1 only)"
plot "{data}" using 5:xtic(1) title "wall" lc rgb "#1f77b4", \\
     "" using 6 title "CPU" lc rgb "#ff7f0e", \\
     "" using 7 title "peak RSS" lc rgb "#2ca02c"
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
        long_path = kept_long_path_section(existing)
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
