"""Runs one command against the benchmark's nginx for one case, for profiling.

    tests/e2e/run_in_namespace python3 bench/profile.py --case "1 KiB" --protocol h2 -- \\
        valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out build-bench/pagefetch/pagefetch

The command sees the trust store of its case (for the plain cases SSL_CERT_FILE set to the test
CA; the system-store case mounts the system directory with the test CA added while it runs), the
test CA's file also in BENCH_CA for a peer's options, HOME set to an empty folder and PATH; its
standard output goes to /dev/null unless --stdout names a file. Uses the bodies and certificates
of bench/run's work folder (run bench/run once first).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import driver  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=str(driver.ROOT / "build-bench" / "bench-work"))
    parser.add_argument("--case", required=True, choices=[c.name for c in driver.CASES])
    parser.add_argument("--protocol", default="http/1.1", choices=driver.PROTOCOLS)
    parser.add_argument("--stdout", default="/dev/null")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    if os.environ.get("PAGEFETCH_E2E_NAMESPACE") != "1":
        print("profile: run me through tests/e2e/run_in_namespace", file=sys.stderr)
        return 2
    work = Path(args.work).resolve()
    case = next(c for c in driver.CASES if c.name == args.case)
    driver.prepare_data(work / "data")
    pki = driver.Pki(work / "pki-profile")
    trust = driver.TrustStores(work / "trust-profile", pki.ca_file)
    if case.trust != driver.ONE_ROOT and not trust.available:
        print(f"profile: no system bundle at {driver.SYSTEM_BUNDLE} to build {case.name} from",
              file=sys.stderr)
        return 2
    home = work / "home"
    home.mkdir(parents=True, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update({"HOME": str(home), "BENCH_CA": str(pki.ca_file),
                **trust.environment(case.trust)})
    server = driver.Server(work / "nginx" / "profile", pki,
                           work / "data" / driver._slug(case.body_case),
                           http2=args.protocol == "h2", gzip_static=case.gzip,
                           cert=pki.with_intermediate() if case.intermediate else pki.leaf)
    status = 0
    try:
        with trust.in_place(case.trust):
            for _ in range(max(1, args.repeat)):
                with open(args.stdout, "wb") as out:
                    status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                            stdout=out).returncode
                if status != 0:
                    break
        print(f"profile: last request: {server.last_request()}", file=sys.stderr)
    finally:
        server.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
