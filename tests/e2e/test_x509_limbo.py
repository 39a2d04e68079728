"""Certificate path validation against the external x509-limbo cases whose peer name is
example.com, the page host: each case's leaf and intermediates are served on 127.0.0.1:443 and
its roots are the whole trust store (SSL_CERT_FILE).

Tier "gate": the outcome is settled for a client of the web PKI, and pagefetch must reach it:
SUCCESS is the served body and exit status 0, FAILURE the error line alone, with no request
sent. Tier "informative": verifiers legitimately differ; the cases run and their outcomes are
listed in the terminal summary, never failing. Tier "skip" is not run.

A case with a validation time runs pagefetch on a frozen wall clock (Debian's libfaketime,
preloaded as `faketime -f '<time>'` would, with an absolute time) while the monotonic clock
stays real, so that the client's time limits still run."""

from __future__ import annotations

import datetime
import shutil
import socket
import ssl
import time
from pathlib import Path

import pytest

from harness.pki import ServerCert
from harness.run import expect_body, expect_error_only
from harness.servers import START_TIMEOUT
from harness.testdata import OutcomeReport, load_json, missing_param, skip_module_unless_present

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

LIBFAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
# The weak-key cases need the server to accept its own weak keys; the client keeps its defaults.
SERVER_CIPHERS = "DEFAULT:@SECLEVEL=0"
# A chain built to make path building explode must still be settled promptly.
PATHOLOGICAL_BOUND = 5.0

_TIERS = load_json("x509-limbo/tiers.json")
_LIMBO = load_json("x509-limbo/limbo.json")
skip_module_unless_present(_LIMBO if _TIERS is not None else None,
                           "x509-limbo/tiers.json and limbo.json")


# Gate cases where the library is known to decide otherwise, with the reason.
KNOWN_DISAGREEMENTS: dict[str, str] = {}


def _cases(tier: str):
    if _TIERS is None or _LIMBO is None:
        return [missing_param("x509-limbo/tiers.json and limbo.json")]
    by_id = {case["id"]: case for case in _LIMBO["testcases"]}
    params = []
    for entry in _TIERS["cases"]:
        if entry["tier"] != tier:
            continue
        reason = KNOWN_DISAGREEMENTS.get(entry["id"]) if tier == "gate" else None
        marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
        params.append(pytest.param((entry, by_id[entry["id"]]), id=entry["id"], marks=marks))
    return params


def _faketime(validation_time: str | None) -> dict[str, str]:
    """The environment that freezes the wall clock at `validation_time` (ISO 8601)."""
    if validation_time is None:
        return {}
    moment = datetime.datetime.fromisoformat(validation_time).astimezone(datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%d %H:%M:%S")
    if moment.microsecond:
        text += f".{moment.microsecond:06d}".rstrip("0")
    return {"LD_PRELOAD": str(LIBFAKETIME), "FAKETIME": text, "TZ": "UTC",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def _loads_in_python(chain: Path, key: Path) -> bool:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.set_ciphers(SERVER_CIPHERS)
    try:
        context.load_cert_chain(chain, key)
    except ssl.SSLError:
        return False
    return True


def _start_s_server(launcher, case, folder: Path, key: Path) -> None:
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is not installed, and Python's ssl module cannot load this leaf")
    leaf = folder / "leaf.pem"
    leaf.write_text(case["peer_certificate"])
    argv = [openssl, "s_server", "-quiet", "-accept", "127.0.0.1:443", "-cert", leaf,
            "-key", key, "-cipher", SERVER_CIPHERS, "-www"]
    if case["untrusted_intermediates"]:
        intermediates = folder / "intermediates.pem"
        intermediates.write_text("".join(case["untrusted_intermediates"]))
        argv += ["-cert_chain", intermediates]
    process = launcher(argv)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline and process.running():
        try:
            socket.create_connection(("127.0.0.1", 443), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"openssl s_server did not start: {process.kill().describe()}")


@pytest.fixture(scope="module")
def informative_report(request):
    return OutcomeReport(request.config, "x509-limbo informative tier (reported, never failing)")


@pytest.fixture
def serve_case(raw_tls_server, run_pagefetch, launcher, tmp_path):
    """serve_case(case) serves the case's chain with a body naming the case, runs pagefetch
    trusting the case's roots (on the case's clock), and returns (result, server, body).

    A leaf that Python's ssl module refuses to load (a malformed extension) is served by
    `openssl s_server -www` instead; server is then None and the body is s_server's own page,
    which only matters to a case that expects success."""

    def serve(case):
        if case["validation_time"] is not None and not LIBFAKETIME.exists():
            pytest.skip(f"{LIBFAKETIME} (Debian package libfaketime) is not installed")
        chain = tmp_path / "chain.pem"
        chain.write_text(case["peer_certificate"] + "".join(case["untrusted_intermediates"]))
        key = tmp_path / "leaf.key"
        key.write_text(case["peer_certificate_key"])
        roots = tmp_path / "roots.pem"
        roots.write_text("".join(case["trusted_certs"]))
        body = f"limbo case {case['id']}\n".encode()

        def answer(conn):
            conn.read_head()
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            conn.close()

        if _loads_in_python(chain, key):
            server = raw_tls_server(
                answer, cert=ServerCert(cert_file=chain, key_file=key, leaf_file=chain,
                                        cert=None),
                ciphers=SERVER_CIPHERS)
        else:
            server = None
            _start_s_server(launcher, case, tmp_path, key)
        env = {"SSL_CERT_FILE": str(roots), **_faketime(case["validation_time"])}
        return run_pagefetch(env=env, timeout=30), server, body

    return serve


@pytest.mark.parametrize("entry_case", _cases("gate"))
def test_gate(serve_case, entry_case):
    entry, case = entry_case
    assert case["expected_peer_name"] == {"kind": "DNS", "value": "example.com"}, case["id"]
    result, server, body = serve_case(case)
    if "denial-of-service" in entry["features"]:
        assert result.elapsed < PATHOLOGICAL_BOUND, result.describe()
    if case["expected_result"] == "SUCCESS":
        assert server is not None, "only Python's server sends a known body"
        expect_body(result, body)
        assert len(server.requests) == 1
    else:
        expect_error_only(result, "certificate")
        if server is not None:
            assert server.requests == [], "a request went out over a rejected chain"


@pytest.mark.parametrize("entry_case", _cases("informative"))
def test_informative(serve_case, informative_report, entry_case):
    entry, case = entry_case
    result, server, body = serve_case(case)
    result.checked_elsewhere("an informative case: its outcome is reported, not judged")
    if result.status == 0 and result.stdout == body:
        observed, detail = "SUCCESS", ""
    elif (result.status == 1 and result.stdout.startswith(b"Error:  ")
          and result.stdout.count(b"\n") == 1 and not (server and server.requests)):
        observed = "FAILURE"
        detail = result.stdout[len(b"Error:  "):].decode("utf-8", "backslashreplace").strip()
    else:
        observed, detail = "OTHER", result.describe()
    informative_report.add(case["id"], case["expected_result"], observed, detail,
                           listed=observed == case["expected_result"])
