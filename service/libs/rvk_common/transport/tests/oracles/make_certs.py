"""Test certificates made with python3-cryptography (code no one here wrote), written as PEM files into DIR:

  ca.pem                      a test CA (its key is not kept)
  good.pem, good.key          signed by the CA for localhost, 127.0.0.1 and ::1
  wrong-name.pem, .key        signed by the CA for other.example only
  expired.pem, .key           signed by the CA for localhost and 127.0.0.1, valid until yesterday
  self-signed.pem, .key       its own issuer, for localhost and 127.0.0.1
  stranger-ca.pem             another CA that signed nothing here

usage: make_certs.py DIR"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write(file, data):
    with open(os.path.join(out, file), "wb") as f:
        f.write(data)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(common):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(common)).issuer_name(name(common))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def leaf(file, issuer_key, issuer_cert, names, before, after, self_signed=False):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = name(names[0])
    alt = [x509.IPAddress(ipaddress.ip_address(n)) if n[0].isdigit() or ":" in n else x509.DNSName(n) for n in names]
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(subject if self_signed else issuer_cert.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(before).not_valid_after(after)
               .add_extension(x509.SubjectAlternativeName(alt), critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if not self_signed:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_cert.public_key()), critical=False)
    cert = builder.sign(key if self_signed else issuer_key, hashes.SHA256())
    write(file + ".pem", cert.public_bytes(serialization.Encoding.PEM))
    write(file + ".key", key_pem(key))


ca_key, ca_cert = make_ca("Velmora Test CA")
write("ca.pem", ca_cert.public_bytes(serialization.Encoding.PEM))
_, stranger = make_ca("Stranger Test CA")
write("stranger-ca.pem", stranger.public_bytes(serialization.Encoding.PEM))
month = datetime.timedelta(days=30)
leaf("good", ca_key, ca_cert, ["localhost", "127.0.0.1", "::1"], now - datetime.timedelta(days=1), now + month)
leaf("wrong-name", ca_key, ca_cert, ["other.example"], now - datetime.timedelta(days=1), now + month)
leaf("expired", ca_key, ca_cert, ["localhost", "127.0.0.1"], now - datetime.timedelta(days=10),
     now - datetime.timedelta(days=1))
leaf("self-signed", None, None, ["localhost", "127.0.0.1"], now - datetime.timedelta(days=1), now + month,
     self_signed=True)
print("OK")
