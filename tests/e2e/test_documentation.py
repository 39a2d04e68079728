"""What the README and the manual pages tell a user, tried as written: every command of the
manual pages' EXAMPLES and of the README's Usage, each error text they show, every cause in the
README's Troubleshooting table, the OpenSSL settings they say apply, and the rendered pages'
line ends (a host name broken by hyphenation is copied wrong)."""

import gzip
import hashlib
import os
import re
import ssl
import subprocess
from pathlib import Path

import pytest

from harness.faults import answer_once
from harness.proxies import (PROXY_ADDRESS, Blackhole, Socks5Log, connect_proxy, socks5_proxy,
                             start_tinyproxy)
from harness.run import expect_body, expect_error_only, expect_partial_then_error

pytestmark = pytest.mark.usefixtures("pagefetch_implemented")

SOURCE = Path(__file__).resolve().parents[2]
PAGE_HOST = "example.com"
BODY = b"<html>the page, as the documentation promises</html>\n"
# A body cut after 10 of its announced 100 bytes, mid-line.
CUT_BODY = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"
CUT_ERROR = "unexpected EOF: connection closed after 10 of 100 body bytes"
# Bounds only a hang reaches; the dial time-out itself is 30 s.
RUN_LIMIT = 90


def man_source(page: str) -> str:
    return (SOURCE / "man" / f"{page}.1.scd").read_text().replace("@PAGEFETCH_PAGE_HOST@",
                                                                   PAGE_HOST)


def section(text: str, heading: str) -> str:
    """The text of a section, from its heading to the next one of the same level."""
    level = heading.split(" ", 1)[0]
    start = text.index(f"\n{heading}\n") + len(heading) + 2
    end = text.find(f"\n{level} ", start)
    return text[start:] if end < 0 else text[start:end]


def code_blocks(text: str) -> list[str]:
    return [block.strip("\n") for block in re.findall(r"```[a-z]*\n(.*?)```", text, re.S)]


def readme() -> str:
    return (SOURCE / "README.md").read_text()


def documented_commands() -> list[tuple[str, str]]:
    """(where, command): each EXAMPLES block of the manual pages, and each line of the README's
    Usage block without its comment."""
    commands = [(f"{page}.1", block) for page in ("pagefetch", "greeter")
                for block in code_blocks(section(man_source(page), "# EXAMPLES"))]
    usage = code_blocks(section(readme(), "## Usage"))[0]
    commands += [("README", line.split("#", 1)[0].strip()) for line in usage.splitlines()]
    return commands


class Shell:
    """Runs a documented command with /bin/sh in a folder of its own, as a user would: PATH
    finds the built programs, and only the variables a case gives are set."""

    def __init__(self, folder: Path, pagefetch_bin: Path, greeter_bin: Path):
        self.folder = folder
        self.path = f"{pagefetch_bin.parent}:{greeter_bin.parent}:{os.environ['PATH']}"

    def run(self, command: str, env=None, shell=("/bin/sh", "-c")):
        return subprocess.run([*shell, command], cwd=self.folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=RUN_LIMIT,
                              env={"PATH": self.path, **(env or {})})


@pytest.fixture
def shell(tmp_path, namespace, pagefetch_bin, greeter_bin):
    folder = tmp_path / "work"
    folder.mkdir()
    return Shell(folder, pagefetch_bin, greeter_bin)


@pytest.fixture
def tinyproxy(namespace, tmp_path):
    started = []

    def start():
        started.append(start_tinyproxy(tmp_path / "tinyproxy"))
        return started[-1]

    yield start
    for proxy in started:
        proxy.stop()


# --- the commands, each checked against what its text says it does ----------------------------

def checksum(shell, command, nginx, trusted, **_):
    nginx(files={"index.html": BODY})
    done = shell.run(command, trusted)
    assert (done.returncode, done.stdout) == (0, hashlib.sha256(BODY).hexdigest().encode()
                                              + b"  -\n"), done


def checksum_status(shell, command, trusted, **_):
    # "the pipeline's status is that of sha256sum unless pipefail is set": nothing serves here.
    assert shell.run(command, trusted).returncode == 0
    assert shell.run(command, trusted, shell=("/bin/bash", "-o", "pipefail", "-c")).returncode == 1


def through_proxy(shell, command, nginx, tinyproxy, trusted, **_):
    nginx(files={"index.html": BODY})
    proxy = tinyproxy()
    done = shell.run(command, trusted)
    assert (done.returncode, done.stdout) == (0, BODY), done
    assert f"CONNECT {PAGE_HOST}:443" in proxy.log(), proxy.log()


def private_ca(shell, command, nginx, pki, **_):
    nginx(files={"index.html": BODY})
    bundle = re.search(r"SSL_CERT_FILE=(\S+)", command).group(1)
    done = shell.run(command.replace(bundle, str(pki.ca_file)))
    assert (done.returncode, done.stdout) == (0, BODY), done
    # Without it the system's roots count, and they do not know the test CA.
    done = shell.run(command.replace(f"SSL_CERT_FILE={bundle} ", ""))
    assert done.returncode == 1 and b"x509: " in done.stdout, done


def to_file(shell, command, nginx, trusted, **_):
    nginx(files={"index.html": BODY})
    done = shell.run(command, trusted)
    assert (done.returncode, done.stdout) == (0, b""), done
    assert (shell.folder / "page.html").read_bytes() == BODY


def whole_or_nothing(shell, command, nginx, raw_tls_server, trusted, **_):
    page = shell.folder / "page.html"
    server = nginx(files={"index.html": BODY})
    done = shell.run(command, trusted)
    assert (done.returncode, done.stderr, page.read_bytes()) == (0, b"", BODY), done
    server.stop()
    raw_tls_server(answer_once(CUT_BODY))
    done = shell.run(command, trusted)
    # The page stays as it was, the part is gone, and the message holds the cause alone.
    assert done.stderr == f"fetch failed: {CUT_ERROR}\n".encode(), done
    assert page.read_bytes() == BODY
    assert sorted(p.name for p in shell.folder.iterdir()) == ["page.html"]


def greeting(shell, command, **_):
    done = shell.run(command)
    assert done.returncode == 0, done
    if ">" in command:
        assert (shell.folder / "greeting.txt").read_bytes() == b"Hello World\n"
    else:
        assert done.stdout == b"Hello World\n"


# Each documented command, by its text, and the checks of what the text around it says.
COMMAND_CHECKS = {
    "pagefetch | sha256sum": [checksum_status, checksum],
    "HTTPS_PROXY=http://proxy.example:3128 NO_PROXY=.internal.example,10.0.0.0/8 pagefetch":
        [through_proxy],
    "HTTPS_PROXY=http://proxy.example:3128 pagefetch": [through_proxy],
    "SSL_CERT_FILE=/etc/myca.pem pagefetch": [private_ca],
    "pagefetch > page.html": [to_file],
    "if pagefetch > page.tmp; then": [whole_or_nothing],
    "greeter > greeting.txt": [greeting],
    "greeter": [greeting],
}


@pytest.mark.parametrize("where, command", documented_commands(),
                         ids=lambda value: value.splitlines()[0][:60])
def test_documented_command_does_what_it_says(where, command, shell, nginx, tinyproxy, pki,
                                              raw_tls_server):
    checks = COMMAND_CHECKS.get(command) or COMMAND_CHECKS.get(command.splitlines()[0])
    assert checks, f"{where} shows a command this file does not try: {command!r}"
    trusted = {"SSL_CERT_FILE": str(pki.ca_file)}
    for check in checks:
        check(shell=shell, command=command, nginx=nginx, tinyproxy=tinyproxy, pki=pki,
              raw_tls_server=raw_tls_server, trusted=trusted)


def test_readme_environment_table_holds_every_variable():
    # A Markdown table ends at its first line that is not a row: a paragraph in the middle
    # leaves the rows after it rendered as text.
    lines = section(readme(), "### Environment variables").strip().splitlines()
    table = lines[:next((i for i, line in enumerate(lines) if not line.startswith("|")),
                        len(lines))]
    named = set(re.findall(r"`([A-Z_a-z]+)`", "".join(row.split(" | ")[0] for row in table)))
    assert named == {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                     "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD", "OPENSSL_CONF"}


def test_readme_way_to_see_the_address_a_run_used(shell, nginx, tinyproxy, pki):
    [command] = re.findall(r"`(strace [^`]*pagefetch[^`]*)`", readme())
    nginx(files={"index.html": BODY})
    tinyproxy()
    done = shell.run(command, {"SSL_CERT_FILE": str(pki.ca_file),
                               "HTTPS_PROXY": "http://proxy.example:3128"})
    assert done.returncode == 0, done
    assert re.search(rb"connect\(.*htons\(3128\).*inet_addr\(\"127\.0\.0\.2\"\)", done.stderr), done


# --- the error texts the documents show --------------------------------------------------------

def ten_redirects(nginx):
    """/ redirects to /1, /1 to /2, ... : the tenth response points at /10, as written."""
    hops = "".join(f"location = /{'' if i == 0 else i} "
                   f"{{ absolute_redirect off; return 302 /{i + 1}; }}"
                   for i in range(10))
    nginx(locations=hops)


def sample_error_lines() -> list[tuple[str, str]]:
    """(where, line): the error lines the manual page's OUTPUT shows in its examples, and those
    the README shows in code spans (a span broken across lines reads with a blank there)."""
    man = [("pagefetch.1", line) for block in code_blocks(section(man_source("pagefetch"),
                                                                  "# OUTPUT"))
           for line in block.splitlines() if line.startswith("Error:")]
    spans = re.findall(r"`(Error:  [^`]+)`", readme())
    forms = {'Error:  Get "URL": cause', "Error:  cause"}  # the two forms, not samples
    return man + [("README", span.replace("\n", " ")) for span in spans if span not in forms]


# What brings each sample about, by the cause it shows, and the body bytes before the line.
SAMPLE_CAUSES = {
    "lookup example.com: no such host": (lambda hosts, **_: hosts.drop(PAGE_HOST), b""),
    "connect: connection refused": (lambda **_: None, b""),
    "stopped after 10 redirects": (lambda nginx, **_: ten_redirects(nginx), b""),
    CUT_ERROR: (lambda raw_tls_server, **_: raw_tls_server(answer_once(CUT_BODY)), b"0123456789"),
    "gzip: invalid compressed data": (lambda raw_tls_server, **_: raw_tls_server(
        answer_gzip(corrupt_gzip())), b""),
}


@pytest.mark.parametrize("where, sample", sample_error_lines(), ids=lambda value: value[:60])
def test_sample_error_line_is_what_pagefetch_prints(where, sample, hosts, nginx, raw_tls_server,
                                                    run_pagefetch):
    causes = [cause for text, cause in SAMPLE_CAUSES.items() if sample.endswith(text)]
    assert len(causes) == 1, f"{where} shows an error line this file does not bring about"
    [(make, partial)] = causes
    make(hosts=hosts, nginx=nginx, raw_tls_server=raw_tls_server)
    result = run_pagefetch()
    expect_partial_then_error(result, partial, "")
    assert result.stdout == partial + sample.encode() + b"\n"


def answer_gzip(data: bytes):
    return answer_once(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                       % len(data) + data)


# Each cause of the README's Troubleshooting table: how to bring it about, and whether it comes
# after the body began (the form without `Get "URL": `).
def cause_lookup(hosts, **_):
    hosts.drop(PAGE_HOST)


def cause_refused(**_):
    pass  # nothing listens


def cause_dial_timeout(stoppers, **_):
    stoppers.append(Blackhole("127.0.0.1", 443))


def cause_handshake_timeout(silent_tcp_server, **_):
    silent_tcp_server()


def cause_x509(nginx, pki, **_):
    nginx(cert=pki.unknown_ca(), files={"index.html": BODY})


def cause_proxy_unreachable(env, **_):
    env["HTTPS_PROXY"] = f"http://{PROXY_ADDRESS}:9"


def cause_proxy_refuses(env, raw_tcp_server, **_):
    raw_tcp_server(connect_proxy(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Content-Length: 0\r\n\r\n"), address=PROXY_ADDRESS, port=3128)
    env["HTTPS_PROXY"] = f"http://{PROXY_ADDRESS}:3128"


def cause_socks_unreachable(env, **_):
    env["HTTPS_PROXY"] = f"socks5://{PROXY_ADDRESS}:9"


def cause_socks_refuses(env, raw_tcp_server, **_):
    # No acceptable authentication method.
    raw_tcp_server(socks5_proxy(Socks5Log(), greeting_reply=b"\x05\xff"), address=PROXY_ADDRESS,
                   port=1080)
    env["HTTPS_PROXY"] = f"socks5://{PROXY_ADDRESS}:1080"


def cause_invalid_proxy(env, **_):
    env["HTTPS_PROXY"] = "http://proxy.example:port"


def cause_invalid_host(raw_tls_server, **_):
    raw_tls_server(answer_once(b"HTTP/1.1 302 Found\r\nLocation: https://%C2%AD/\r\n"
                               b"Content-Length: 0\r\n\r\n"))


def cause_cut_body(raw_tls_server, **_):
    raw_tls_server(answer_once(CUT_BODY))


def corrupt_gzip() -> bytes:
    """A gzip member whose header is sound and whose compressed data is not."""
    data = gzip.compress(BODY, mtime=0)
    return data[:10] + b"\xff" * 8 + data[18:]


def cause_bad_gzip(raw_tls_server, **_):
    raw_tls_server(answer_gzip(corrupt_gzip()))


def cause_transfer_coding(raw_tls_server, **_):
    raw_tls_server(answer_once(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"))


def cause_redirect_loop(nginx, **_):
    ten_redirects(nginx)


CAUSES = {
    "lookup …: no such host": (cause_lookup, False),
    "dial tcp …: connect: connection refused": (cause_refused, False),
    "dial tcp …: i/o timeout": (cause_dial_timeout, False),
    "TLS handshake timeout": (cause_handshake_timeout, False),
    "tls: failed to verify certificate: x509: …": (cause_x509, False),
    "proxyconnect tcp: …": (cause_proxy_unreachable, False),
    "proxy refused CONNECT: …": (cause_proxy_refuses, False),
    'invalid proxy address "…": …': (cause_invalid_proxy, False),
    "socks connect tcp: …": (cause_socks_unreachable, False),
    "socks5: …": (cause_socks_refuses, False),
    'invalid host name "…": …': (cause_invalid_host, False),
    "unexpected EOF: …": (cause_cut_body, True),
    "gzip: …": (cause_bad_gzip, True),
    'unsupported transfer coding "…"': (cause_transfer_coding, False),
    "stopped after 10 redirects": (cause_redirect_loop, False),
}


def troubleshooting_causes() -> list[str]:
    table = section(readme(), "## Troubleshooting")
    rows = [line for line in table.splitlines() if line.startswith("| `")]
    return [cause for row in rows for cause in re.findall(r"`([^`]+)`", row.split(" | ")[0])]


def test_troubleshooting_names_every_cause_it_lists_here():
    assert sorted(troubleshooting_causes()) == sorted(CAUSES)


@pytest.mark.parametrize("cause", sorted(CAUSES))
def test_troubleshooting_cause_is_what_pagefetch_prints(cause, hosts, nginx, pki, raw_tls_server,
                                                        raw_tcp_server, silent_tcp_server,
                                                        run_pagefetch):
    make, after_body_began = CAUSES[cause]
    env, stoppers = {}, []
    try:
        make(hosts=hosts, nginx=nginx, pki=pki, raw_tls_server=raw_tls_server,
             raw_tcp_server=raw_tcp_server, silent_tcp_server=silent_tcp_server, env=env,
             stoppers=stoppers)
        result = run_pagefetch(env=env, timeout=RUN_LIMIT)
    finally:
        for stopper in stoppers:
            stopper.stop()
    pattern = ".+".join(re.escape(part) for part in cause.split("…"))
    if after_body_began:
        text = expect_partial_then_error(result, result.stdout[:result.stdout.index(b"Error:  ")],
                                         "")
        assert re.fullmatch(pattern, text, re.S), text
    else:
        text = expect_error_only(result, "", url=None)
        assert re.fullmatch(r'Get "[^"]*": ' + pattern, text, re.S), text


# --- the OpenSSL configuration ----------------------------------------------------------------

@pytest.mark.parametrize("setting, server_tls12_only, outcome", [
    ("MaxProtocol = TLSv1.2", False, "TLSv1.2"),
    ("MinProtocol = TLSv1.3", False, "TLSv1.3"),
    ("MinProtocol = TLSv1.3", True, None),  # a higher floor than pagefetch's own holds
    ("MinProtocol = TLSv1", True, "TLSv1.2"),  # a lower one does not lower pagefetch's
    ("CipherString = DEFAULT@SECLEVEL=5", False, None),  # no group of pagefetch's is that strong
    ("SignatureAlgorithms = RSA+SHA256", False, None),  # the test certificates are ECDSA
])
def test_openssl_configuration_settings_that_apply(setting, server_tls12_only, outcome,
                                                   raw_tls_server, run_pagefetch, tmp_path):
    versions = []

    def answer(conn):
        versions.append(conn.sock.version())
        conn.read_head()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage")
        conn.close()

    server = raw_tls_server(answer)
    if server_tls12_only:
        server.context.maximum_version = ssl.TLSVersion.TLSv1_2
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                    f"[tls]\n{setting}\n")
    result = run_pagefetch(env={"OPENSSL_CONF": str(conf)})
    if outcome is None:
        expect_error_only(result, "tls: handshake failure")
    else:
        expect_body(result, b"page")
        assert versions == [outcome]


# --- the rendered manual pages ----------------------------------------------------------------

@pytest.mark.parametrize("page", ["pagefetch", "greeter"])
def test_rendered_page_breaks_no_word(page):
    folder = os.environ.get("PAGEFETCH_MAN_DIR")
    rendered_file = Path(folder or "/nonexistent") / f"{page}.1.gz"
    if not rendered_file.exists():
        pytest.skip("the manual pages were not built (scdoc missing)")
    for width in (60, 72, 80, 100, 132):
        rendered = subprocess.run(["man", "-l", str(rendered_file)], capture_output=True,
                                  timeout=60, env={**os.environ, "MANWIDTH": str(width)},
                                  check=True).stdout.decode()
        broken = [line for line in rendered.splitlines() if line.endswith("\u2010")]
        assert not broken, f"hyphenated at {width} columns: {broken}"
        assert "proxy.example:3128" in rendered or page != "pagefetch"
