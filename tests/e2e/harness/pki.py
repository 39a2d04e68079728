"""A throw-away public key infrastructure for one test run: a root CA, server leaves and broken
certificates minted on demand, all written as PEM files into one folder."""

from __future__ import annotations

import datetime
import ipaddress
import itertools
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The names the default leaf is valid for: the page host and the other test names that resolve
# to 127.0.0.1 inside the test namespace.
DEFAULT_DNS_NAMES = ("example.com", "www.example.com", "other.example", "localhost")
DEFAULT_IPS = ("127.0.0.1",)


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _new_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key: ec.EllipticCurvePrivateKey) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


@dataclass(frozen=True)
class Authority:
    """A CA that can sign: its certificate, key and the PEM file holding its certificate."""

    cert: x509.Certificate
    key: ec.EllipticCurvePrivateKey
    cert_file: Path
    # The CA certificates between this CA and its root, nearest first (empty for a root).
    chain: tuple[x509.Certificate, ...] = ()


@dataclass(frozen=True)
class ServerCert:
    """A server certificate for a TLS listener.

    cert_file holds the leaf followed by the intermediates a server sends (what nginx's
    ssl_certificate and Python's load_cert_chain take); key_file holds its private key;
    leaf_file holds the leaf alone."""

    cert_file: Path
    key_file: Path
    leaf_file: Path
    cert: x509.Certificate


class Pki:
    """A root CA and the default server leaf, in `folder`; mints more certificates on demand.

    - ca_file: PEM bundle with the test root alone (what SSL_CERT_FILE points to by default).
    - leaf: ServerCert for example.com, www.example.com, other.example, localhost and IP
      127.0.0.1, signed by the root, valid from an hour ago for a year.
    - unrelated_ca_file: the PEM certificate of a second root that signed nothing a server here
      presents by default: a bundle that must make verification fail.
    """

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self._serial = itertools.count(1000)
        self.root = self.new_authority("pagefetch test root CA")
        self.ca_file = self.root.cert_file
        self.unrelated = self.new_authority("unrelated test root CA")
        self.unrelated_ca_file = self.unrelated.cert_file
        self.leaf = self.issue("leaf")

    # --- building blocks -----------------------------------------------------------------------

    def new_authority(self, common_name: str, issuer: Authority | None = None) -> Authority:
        """A new CA: a self-signed root when `issuer` is None, else an intermediate under it."""
        key = _new_key()
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        now = _now()
        builder = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(issuer.cert.subject if issuer else name)
            .public_key(key.public_key())
            .serial_number(next(self._serial))
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True,
                    crl_sign=True, encipher_only=False, decipher_only=False),
                critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
        )
        if issuer:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                critical=False)
        cert = builder.sign(issuer.key if issuer else key, hashes.SHA256())
        stem = self._stem(common_name)
        cert_file = self.folder / f"{stem}.crt"
        cert_file.write_bytes(_pem(cert))
        chain = ((issuer.cert,) + issuer.chain) if issuer else ()
        return Authority(cert=cert, key=key, cert_file=cert_file, chain=chain)

    def issue(
        self,
        stem: str,
        dns_names: tuple[str, ...] | list[str] = DEFAULT_DNS_NAMES,
        ips: tuple[str, ...] | list[str] = DEFAULT_IPS,
        issuer: Authority | None = None,
        not_before: datetime.datetime | None = None,
        not_after: datetime.datetime | None = None,
        self_signed: bool = False,
        common_name: str | None = None,
    ) -> ServerCert:
        """A server leaf named `stem` (file names only) for the given names.

        issuer: the signing CA (default: the test root); its intermediates go into cert_file.
        self_signed: the leaf signs itself (issuer is then ignored).
        not_before / not_after: validity (default: from an hour ago for a year)."""
        key = _new_key()
        now = _now()
        issuer = issuer or self.root
        subject = x509.Name([x509.NameAttribute(
            NameOID.COMMON_NAME, common_name or (dns_names[0] if dns_names else ips[0]))])
        sans: list[x509.GeneralName] = [x509.DNSName(name) for name in dns_names]
        sans += [x509.IPAddress(ipaddress.ip_address(ip)) for ip in ips]
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(subject if self_signed else issuer.cert.subject)
            .public_key(key.public_key())
            .serial_number(next(self._serial))
            .not_valid_before(not_before or now - datetime.timedelta(hours=1))
            .not_valid_after(not_after or now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
        )
        if sans:
            builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        if not self_signed:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                critical=False)
        cert = builder.sign(key if self_signed else issuer.key, hashes.SHA256())
        stem = self._stem(stem)
        leaf_file = self.folder / f"{stem}.leaf.crt"
        leaf_file.write_bytes(_pem(cert))
        cert_file = self.folder / f"{stem}.crt"
        # A server sends its leaf and the intermediates, not the root: for a leaf signed by an
        # intermediate, that intermediate and any above it except the root.
        chain: tuple[x509.Certificate, ...] = ()
        if not self_signed and issuer.chain:
            chain = (issuer.cert,) + issuer.chain[:-1]
        cert_file.write_bytes(_pem(cert) + b"".join(_pem(c) for c in chain))
        key_file = self.folder / f"{stem}.key"
        key_file.write_bytes(_key_pem(key))
        return ServerCert(cert_file=cert_file, key_file=key_file, leaf_file=leaf_file, cert=cert)

    # --- the broken and unusual certificates tests ask for ---------------------------------------

    def expired(self) -> ServerCert:
        """The default names, signed by the root, expired yesterday."""
        now = _now()
        return self.issue("expired", not_before=now - datetime.timedelta(days=30),
                          not_after=now - datetime.timedelta(days=1))

    def not_yet_valid(self) -> ServerCert:
        """The default names, signed by the root, valid only from tomorrow."""
        now = _now()
        return self.issue("not-yet-valid", not_before=now + datetime.timedelta(days=1),
                          not_after=now + datetime.timedelta(days=30))

    def wrong_name(self) -> ServerCert:
        """Signed by the root, but for other names than the page host (and no IP)."""
        return self.issue("wrong-name", dns_names=("wrong.example", "www.wrong.example"), ips=())

    def self_signed(self) -> ServerCert:
        """The default names, signing itself."""
        return self.issue("self-signed", self_signed=True)

    def unknown_ca(self) -> ServerCert:
        """The default names, signed by a root that no bundle here contains."""
        return self.issue("unknown-ca", issuer=self.new_authority("unknown test root CA"))

    def unrelated_ca_leaf(self) -> ServerCert:
        """The default names, signed by the unrelated root (trusted via unrelated_ca_file)."""
        return self.issue("unrelated-ca-leaf", issuer=self.unrelated)

    def with_intermediate(self) -> ServerCert:
        """The default names, signed by an intermediate under the root; cert_file holds the leaf
        then the intermediate, so a client that trusts the root alone verifies it."""
        intermediate = self.new_authority("pagefetch test intermediate CA", issuer=self.root)
        return self.issue("with-intermediate", issuer=intermediate)

    def ip_only(self, ip: str = "127.0.0.1") -> ServerCert:
        """Signed by the root, with the IP address as its only name."""
        return self.issue("ip-only", dns_names=(), ips=(ip,))

    def _stem(self, stem: str) -> str:
        safe = "".join(c if c.isalnum() or c in "-." else "-" for c in stem.lower())
        return f"{safe}-{next(self._serial)}"
