"""A test PKI made at test time: root CA, intermediate CA, server and client certificates.

Independent of the worker's code (Python `cryptography`), so that the end-to-end tests check the
worker's TLS and pinning against certificates it did not make.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import ipaddress
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

UTC = datetime.timezone.utc


def now() -> datetime.datetime:
    return datetime.datetime.now(UTC).replace(microsecond=0)


def make_key(kind: str = "ec"):
    """A fresh private key: "ec" (P-256, fast) or "rsa" (2048 bits, like the worker's own keys)."""
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def key_pem(key) -> str:
    """PKCS#8 "PRIVATE KEY" PEM."""
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode()


def cert_pem(cert: x509.Certificate) -> str:
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def spki_pin(cert: x509.Certificate) -> str:
    """base64url without padding of SHA-256 over the DER SubjectPublicKeyInfo (43 characters)."""
    spki = cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return base64.urlsafe_b64encode(hashlib.sha256(spki).digest()).rstrip(b"=").decode()


@dataclass
class Issued:
    key: object
    cert: x509.Certificate

    @property
    def key_pem(self) -> str:
        return key_pem(self.key)

    @property
    def cert_pem(self) -> str:
        return cert_pem(self.cert)

    @property
    def pin(self) -> str:
        return spki_pin(self.cert)


def issue(
    common_name: str,
    public_key,
    issuer: Optional[Issued],
    signing_key,
    *,
    ca: bool = False,
    path_len: Optional[int] = None,
    dns_names: Iterable[str] = (),
    ip_addresses: Iterable[str] = (),
    not_before: Optional[datetime.datetime] = None,
    not_after: Optional[datetime.datetime] = None,
    usages: Iterable[x509.ObjectIdentifier] = (
        ExtendedKeyUsageOID.SERVER_AUTH,
        ExtendedKeyUsageOID.CLIENT_AUTH,
    ),
) -> x509.Certificate:
    """Issues a certificate for `public_key`. `issuer` names the issuer (None: self-issued);
    `signing_key` signs it and need not be the issuer's own key."""
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    issuer_name = issuer.cert.subject if issuer else subject
    start = not_before or now() - datetime.timedelta(hours=1)
    end = not_after or now() + datetime.timedelta(days=1)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_name)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=path_len if ca else None), True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), False)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            True,
        )
    else:
        usages = list(usages)
        if usages:
            builder = builder.add_extension(x509.ExtendedKeyUsage(usages), False)
    sans = [x509.DNSName(n) for n in dns_names]
    sans += [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), False)
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.cert.public_key()), False
        )
    return builder.sign(signing_key, hashes.SHA256())


def self_signed_ca(common_name: str = "Test Controller Root CA", kind: str = "ec") -> Issued:
    key = make_key(kind)
    return Issued(key, issue(common_name, key.public_key(), None, key, ca=True))


@dataclass
class Pki:
    """root -> intermediate; servers and clients are issued by the intermediate."""

    root: Issued
    intermediate: Issued
    kind: str = "ec"
    issued: list = field(default_factory=list)

    @classmethod
    def create(cls, kind: str = "ec") -> "Pki":
        root = self_signed_ca(kind=kind)
        inter_key = make_key(kind)
        inter = Issued(
            inter_key,
            issue("Test Controller Intermediate CA", inter_key.public_key(), root, root.key,
                  ca=True, path_len=0),
        )
        return cls(root, inter, kind)

    def server(self, dns_names=("localhost",), ip_addresses=("127.0.0.1",), **kw) -> Issued:
        key = make_key(self.kind)
        cert = issue(dns_names[0] if dns_names else "server", key.public_key(),
                     self.intermediate, self.intermediate.key, dns_names=dns_names,
                     ip_addresses=ip_addresses, **kw)
        return Issued(key, cert)

    def client(self, common_name: str, **kw) -> Issued:
        key = make_key(self.kind)
        cert = issue(common_name, key.public_key(), self.intermediate, self.intermediate.key,
                     usages=(ExtendedKeyUsageOID.CLIENT_AUTH,), **kw)
        return Issued(key, cert)

    def sign_csr(self, csr_pem: str, not_after: datetime.datetime,
                 common_name: Optional[str] = None) -> str:
        """A client certificate for the key of a CSR (enrollment and /renew); PEM."""
        csr = x509.load_pem_x509_csr(csr_pem.encode())
        if not csr.is_signature_valid:
            raise ValueError("CSR signature does not verify")
        cert = issue(common_name or "worker", csr.public_key(), self.intermediate,
                     self.intermediate.key, not_after=not_after,
                     usages=(ExtendedKeyUsageOID.CLIENT_AUTH,))
        return cert_pem(cert)

    def served_chain_pem(self, server: Issued, with_root: bool = True) -> str:
        """What a server presents: leaf, intermediate and (by default) the root."""
        return server.cert_pem + self.intermediate.cert_pem + (
            self.root.cert_pem if with_root else "")

    def write_server_files(self, directory: Path, server: Issued,
                           with_root: bool = True) -> tuple[Path, Path]:
        """chain.pem and key.pem for ssl.SSLContext.load_cert_chain."""
        directory.mkdir(parents=True, exist_ok=True)
        chain = directory / "chain.pem"
        key = directory / "key.pem"
        chain.write_text(self.served_chain_pem(server, with_root))
        key.write_text(server.key_pem)
        key.chmod(0o600)
        return chain, key


def expiry_text(when: datetime.datetime, millis: bool = False) -> str:
    """The controller's expiry form: "YYYY-MM-DDTHH:MM:SS[.SSS]Z"."""
    when = when.astimezone(UTC)
    text = when.strftime("%Y-%m-%dT%H:%M:%S")
    if millis:
        text += ".%03d" % (when.microsecond // 1000)
    return text + "Z"
