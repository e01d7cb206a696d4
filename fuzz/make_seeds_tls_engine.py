#!/usr/bin/python3
"""Seeds for the TLS engine's fuzz targets: a server's records in each
state the client target can start in, and protected records for the
record-opening target (keys of zeros, as the targets use)."""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def record(ctype, body, version=b"\x03\x03"):
    return bytes([ctype]) + version + struct.pack(">H", len(body)) + body


def hs(htype, body):
    return bytes([htype]) + struct.pack(">I", len(body))[1:] + body


def vec(width, body):
    return struct.pack(">I", len(body))[4 - width:] + body


def ext(code, body):
    return struct.pack(">H", code) + vec(2, body)


def expand_label(secret, label, context, length):
    info = struct.pack(">H", length) + vec(1, b"tls13 " + label) + vec(1, context)
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(secret, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def seal13(key, iv, seq, ctype, plain):
    inner = plain + bytes([ctype])
    header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
    nonce = bytes(a ^ b for a, b in zip(iv, b"\x00" * 4 + struct.pack(">Q", seq)))
    return header + AESGCM(key).encrypt(nonce, inner, header)


def self_signed():
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.derive_private_key(1234567, ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "example.com")])
    when = datetime.datetime(2024, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(when).not_valid_after(when + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


def server_hello(group, share, retry=False):
    random = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c") if retry else b"r" * 32
    exts = ext(43, b"\x03\x04")
    exts += ext(51, struct.pack(">H", group) + (b"" if retry else vec(2, share)))
    if retry:
        exts += ext(44, vec(2, b"cookie"))
    body = b"\x03\x03" + random + vec(1, b"\x00" * 32) + b"\x13\x01\x00" + vec(2, exts)
    return hs(2, body)


def main():
    t = "tls_server_records"
    write(t, "server_hello", b"\x00" + record(22, server_hello(29, b"k" * 32)))
    write(t, "hello_retry", b"\x00" + record(22, server_hello(23, b"", retry=True)))
    write(t, "tls12_server_hello", b"\x00" + record(22, hs(2, b"\x03\x03" + b"r" * 32 + b"\x00\xc0\x2b\x00")))
    write(t, "alert", b"\x00" + record(21, b"\x02\x28"))
    alpn = ext(16, vec(2, vec(1, b"h2")))
    write(t, "encrypted_extensions", b"\x01" + record(22, hs(8, vec(2, alpn + ext(0, b"")))) + record(20, b"\x01"))
    cert = self_signed()
    certificate = hs(11, vec(1, b"") + vec(3, vec(3, cert) + vec(2, b"")))
    verify = hs(15, b"\x04\x03" + vec(2, b"\x30\x06\x02\x01\x01\x02\x01\x01"))
    write(t, "certificate", b"\x02" + record(22, hs(13, vec(1, b"") + vec(2, b""))) + record(22, certificate + verify))
    write(t, "finished", b"\x02" + record(22, hs(20, b"f" * 32)))
    secret = b"\x00" * 32
    key, iv = expand_label(secret, b"key", b"", 16), expand_label(secret, b"iv", b"", 12)
    ticket = hs(4, struct.pack(">II", 7200, 1) + vec(1, b"n") + vec(2, b"ticket") + vec(2, b""))
    records = seal13(key, iv, 0, 22, ticket) + seal13(key, iv, 1, 23, b"hello") + seal13(key, iv, 2, 22, hs(24, b"\x01"))
    write(t, "application_phase", b"\x03" + records)
    write(t, "close_notify", b"\x03" + seal13(key, iv, 0, 21, b"\x01\x00"))

    t = "tls_record_open"
    zero16, zero32 = b"\x00" * 16, b"\x00" * 32
    write(t, "tls13_aes128", b"\x00" + seal13(zero16, b"\x00" * 12, 0, 23, b"data") + seal13(zero16, b"\x00" * 12, 1, 22, b"x" * 300))
    inner = b"data\x17"
    header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
    write(t, "tls13_chacha", b"\x02" + header + ChaCha20Poly1305(zero32).encrypt(b"\x00" * 12, inner, header))
    explicit = struct.pack(">Q", 0)
    ad = struct.pack(">Q", 0) + b"\x17\x03\x03" + struct.pack(">H", 4)
    body = explicit + AESGCM(zero16).encrypt(b"\x00" * 4 + explicit, b"data", ad)
    write(t, "tls12_aes128", b"\x10" + b"\x17\x03\x03" + struct.pack(">H", len(body)) + body)


if __name__ == "__main__":
    main()
