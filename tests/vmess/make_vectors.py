#!/usr/bin/env python3
"""Known-answer vectors for the VMess wire computations.

A second, deliberately separate implementation of the key derivation, the
authentication id, the sealed request and response headers and the body
chunk framing, written in Python so that the C++ code is checked against
an independent reading rather than against itself. Every input is fixed, so

    python3 tests/vmess/make_vectors.py > tests/vmess/vectors.inc

always regenerates the same header. Self-checks run first and abort the
generation (non-zero exit, nothing printed) when any of them fails.
"""

import hashlib
import hmac
import struct
import sys
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

# --------------------------------------------------------------------------
# Primitives

CMD_KEY_SALT = b"c48619fe-8f02-49e0-b9e9-edf763e17e21"
KDF_ROOT_KEY = b"VMess AEAD KDF"
KDF_LABELS = [
    b"AES Auth ID Encryption",
    b"VMess Header AEAD Key_Length",
    b"VMess Header AEAD Nonce_Length",
    b"VMess Header AEAD Key",
    b"VMess Header AEAD Nonce",
    b"AEAD Resp Header Len Key",
    b"AEAD Resp Header Len IV",
    b"AEAD Resp Header Key",
    b"AEAD Resp Header IV",
    b"auth_len",
]

OPT_CHUNK_STREAM = 1
OPT_CHUNK_MASKING = 4
OPT_GLOBAL_PADDING = 8
OPT_AUTH_LENGTH = 16

SEC_AES128_GCM = 3
SEC_CHACHA20_POLY1305 = 4
SEC_NONE = 5

CMD_TCP = 1
CMD_UDP = 2
CMD_MUX = 3

ADDR_IPV4 = 1
ADDR_DOMAIN = 2
ADDR_IPV6 = 3

TAG_LEN = 16


def fnv1a32(data: bytes) -> int:
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def command_key(user_id: bytes) -> bytes:
    return hashlib.md5(user_id + CMD_KEY_SALT).digest()


class _Hmac:
    """HMAC over an arbitrary hash factory, so that an HMAC can itself serve
    as the hash of the next HMAC in the chain.

    The block size is 64 at every level: an HMAC hashes its input through its
    underlying hash, so its natural block is the block of that hash, which is
    SHA-256's 64 bytes all the way down. Keys longer than the block are first
    hashed with the underlying hash (for a nested level: the previous HMAC),
    exactly as plain HMAC does.
    """

    BLOCK = 64

    def __init__(self, hash_factory, key: bytes):
        self._factory = hash_factory
        if len(key) > self.BLOCK:
            h = hash_factory()
            h.update(key)
            key = h.digest()
        key = key.ljust(self.BLOCK, b"\0")
        self._okey = bytes(b ^ 0x5C for b in key)
        self._inner = hash_factory()
        self._inner.update(bytes(b ^ 0x36 for b in key))

    def update(self, data: bytes) -> None:
        self._inner.update(data)

    def digest(self) -> bytes:
        outer = self._factory()
        outer.update(self._okey)
        outer.update(self._inner.digest())
        return outer.digest()


def kdf(key: bytes, *path: bytes) -> bytes:
    factory = lambda: _Hmac(hashlib.sha256, KDF_ROOT_KEY)
    for element in path:
        factory = (lambda prev, k: (lambda: _Hmac(prev, k)))(factory, element)
    h = factory()
    h.update(key)
    return h.digest()


def kdf16(key: bytes, *path: bytes) -> bytes:
    return kdf(key, *path)[:16]


def aes_ecb_encrypt(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def aes_ecb_decrypt(key: bytes, block: bytes) -> bytes:
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return dec.update(block) + dec.finalize()


# --------------------------------------------------------------------------
# Authentication id


def auth_id_plaintext(unix_time: int, random4: bytes) -> bytes:
    head = struct.pack(">q", unix_time) + random4
    return head + struct.pack(">I", zlib.crc32(head))


def auth_id(cmd_key: bytes, unix_time: int, random4: bytes) -> bytes:
    return aes_ecb_encrypt(kdf16(cmd_key, b"AES Auth ID Encryption"),
                           auth_id_plaintext(unix_time, random4))


# --------------------------------------------------------------------------
# Request and response headers


def header_plaintext(body_iv, body_key, v, options, security, padding_len,
                     command, port=None, addr_type=None, addr=b""):
    assert 0 <= padding_len < 16
    out = bytearray([1]) + body_iv + body_key
    out += bytes([v, options, (padding_len << 4) | security, 0, command])
    if command in (CMD_TCP, CMD_UDP):
        out += struct.pack(">HB", port, addr_type)
        if addr_type == ADDR_DOMAIN:
            out.append(len(addr))
        out += addr
    out += bytes(padding_len)  # the padding is random on the wire; zero here
    out += struct.pack(">I", fnv1a32(bytes(out)))
    return bytes(out)


def header_keys(cmd_key, aid, nonce):
    return {
        "len_key": kdf16(cmd_key, b"VMess Header AEAD Key_Length", aid, nonce),
        "len_nonce": kdf(cmd_key, b"VMess Header AEAD Nonce_Length", aid, nonce)[:12],
        "key": kdf16(cmd_key, b"VMess Header AEAD Key", aid, nonce),
        "nonce": kdf(cmd_key, b"VMess Header AEAD Nonce", aid, nonce)[:12],
    }


def seal_request_header(cmd_key, aid, nonce, plaintext):
    k = header_keys(cmd_key, aid, nonce)
    sealed_len = AESGCM(k["len_key"]).encrypt(
        k["len_nonce"], struct.pack(">H", len(plaintext)), aid)
    sealed = AESGCM(k["key"]).encrypt(k["nonce"], plaintext, aid)
    return aid + sealed_len + nonce + sealed


def open_request_header(cmd_key, wire):
    """Server-side view, used only to check the sealing round-trips."""
    aid, sealed_len, nonce = wire[:16], wire[16:34], wire[34:42]
    k = header_keys(cmd_key, aid, nonce)
    (length,) = struct.unpack(">H", AESGCM(k["len_key"]).decrypt(
        k["len_nonce"], sealed_len, aid))
    rest = wire[42:]
    assert len(rest) == length + TAG_LEN
    plain = AESGCM(k["key"]).decrypt(k["nonce"], rest, aid)
    assert fnv1a32(plain[:-4]) == struct.unpack(">I", plain[-4:])[0]
    return plain


def response_keys(body_key, body_iv):
    return hashlib.sha256(body_key).digest()[:16], hashlib.sha256(body_iv).digest()[:16]


def seal_response_header(resp_key, resp_iv, plaintext):
    sealed_len = AESGCM(kdf16(resp_key, b"AEAD Resp Header Len Key")).encrypt(
        kdf(resp_iv, b"AEAD Resp Header Len IV")[:12],
        struct.pack(">H", len(plaintext)), None)
    sealed = AESGCM(kdf16(resp_key, b"AEAD Resp Header Key")).encrypt(
        kdf(resp_iv, b"AEAD Resp Header IV")[:12], plaintext, None)
    return sealed_len + sealed


# --------------------------------------------------------------------------
# Body chunks


class _Shake:
    """One continuous SHAKE-128 output stream seeded with the body IV; masks
    and padding lengths are consecutive draws from it."""

    def __init__(self, seed: bytes):
        self._seed = seed
        self._pos = 0

    def next16(self) -> int:
        self._pos += 2
        out = hashlib.shake_128(self._seed).digest(self._pos)
        return struct.unpack(">H", out[-2:])[0]


class _Aead:
    """Chunk sealer with its own counter. Security 5 has no tag and leaves
    the payload as it is."""

    def __init__(self, security, key, iv):
        self._iv_tail = iv[2:12]
        self._count = 0
        if security == SEC_AES128_GCM:
            self._impl = AESGCM(key)
        elif security == SEC_CHACHA20_POLY1305:
            k1 = hashlib.md5(key).digest()
            self._impl = ChaCha20Poly1305(k1 + hashlib.md5(k1).digest())
        else:
            assert security == SEC_NONE
            self._impl = None
        self.overhead = 0 if self._impl is None else TAG_LEN

    def _nonce(self):
        n = struct.pack(">H", self._count & 0xFFFF) + self._iv_tail
        self._count += 1
        return n

    def seal(self, data):
        nonce = self._nonce()
        return data if self._impl is None else self._impl.encrypt(nonce, data, None)

    def open(self, data):
        nonce = self._nonce()
        return data if self._impl is None else self._impl.decrypt(nonce, data, None)


class ChunkWriter:
    def __init__(self, security, options, key, iv):
        assert options & OPT_CHUNK_STREAM
        if options & OPT_GLOBAL_PADDING:
            assert options & OPT_CHUNK_MASKING
        self._options = options
        self._payload = _Aead(security, key, iv)
        self._shake = _Shake(iv)
        self._len = None
        if options & OPT_AUTH_LENGTH:
            assert security != SEC_NONE  # no vector needs a tagless length seal
            self._len = _Aead(security, kdf16(key, b"auth_len"), iv)

    def chunk(self, payload: bytes):
        """Returns (chunk bytes, padding length).

        Both draws come from one SHAKE stream, so their order matters: the
        padding length is taken before the size is encoded, then the mask.
        With authenticated length the size is sealed instead of masked, so
        option 4 no longer touches the size and the stream feeds only the
        padding draws; that is the reading this project follows.
        """
        pad = 0
        if self._options & OPT_GLOBAL_PADDING:
            pad = self._shake.next16() % 64
        sealed = self._payload.seal(payload)
        size = len(sealed) + pad
        if self._len is not None:
            field = self._len.seal(struct.pack(">H", size - self._len.overhead))
        elif self._options & OPT_CHUNK_MASKING:
            field = struct.pack(">H", size ^ self._shake.next16())
        else:
            field = struct.pack(">H", size)
        return field + sealed + bytes(pad), pad


def read_chunks(security, options, key, iv, stream):
    """Reader side of the framing; checks that the writer's output parses
    back into the payloads and ends with the end-of-stream chunk."""
    payload = _Aead(security, key, iv)
    shake = _Shake(iv)
    length = _Aead(security, kdf16(key, b"auth_len"), iv) if options & OPT_AUTH_LENGTH else None
    pos, out = 0, []
    while True:
        pad = shake.next16() % 64 if options & OPT_GLOBAL_PADDING else 0
        if length is not None:
            field = stream[pos:pos + 2 + TAG_LEN]
            pos += len(field)
            size = struct.unpack(">H", length.open(field))[0] + length.overhead
        else:
            size = struct.unpack(">H", stream[pos:pos + 2])[0]
            pos += 2
            if options & OPT_CHUNK_MASKING:
                size ^= shake.next16()
        body = stream[pos:pos + size]
        pos += size
        assert len(body) == size and size >= pad + payload.overhead
        data = payload.open(body[:size - pad])
        if size == pad + payload.overhead:
            assert data == b""
            assert pos == len(stream)
            return out
        out.append(data)


# --------------------------------------------------------------------------
# Fixed inputs

USER_ID_TEXT = "b831381d-6324-4d53-ad4f-8cda48b30811"
USER_ID = uuid.UUID(USER_ID_TEXT).bytes
CMD_KEY = command_key(USER_ID)

AUTH_TIME = 1700000000
AUTH_RANDOM = bytes.fromhex("deadbeef")
CONN_NONCE = bytes(range(1, 9))
BODY_KEY = bytes(range(0x00, 0x10))
BODY_IV = bytes(range(0x10, 0x20))
RESP_V = 0x5A
AUTH_ID = auth_id(CMD_KEY, AUTH_TIME, AUTH_RANDOM)
RESP_KEY, RESP_IV = response_keys(BODY_KEY, BODY_IV)

LONG_ELEMENT = bytes(range(100))  # longer than the 64-byte HMAC block


def self_check():
    # The building blocks against the standard library and known answers.
    assert fnv1a32(b"") == 0x811C9DC5 and fnv1a32(b"a") == 0xE40C292C
    assert fnv1a32(b"foobar") == 0xBF9CF968
    assert zlib.crc32(b"123456789") == 0xCBF43926
    for key in (b"", b"k", bytes(64), bytes(range(65)), LONG_ELEMENT):
        h = _Hmac(hashlib.sha256, key)
        h.update(b"message")
        assert h.digest() == hmac.new(key, b"message", hashlib.sha256).digest()
    assert kdf(CMD_KEY) == hmac.new(KDF_ROOT_KEY, CMD_KEY, hashlib.sha256).digest()
    # One nested level written out by hand: HMAC over H(m) = HMAC-SHA256(root, m).
    h0 = lambda m: hmac.new(KDF_ROOT_KEY, m, hashlib.sha256).digest()
    label = b"auth_len".ljust(64, b"\0")
    inner = h0(bytes(b ^ 0x36 for b in label) + BODY_KEY)
    assert kdf(BODY_KEY, b"auth_len") == h0(bytes(b ^ 0x5C for b in label) + inner)
    # A long first element is replaced by its hash under the root HMAC.
    assert kdf(CMD_KEY, LONG_ELEMENT, b"x") == kdf(CMD_KEY, h0(LONG_ELEMENT), b"x")

    assert USER_ID.hex() == USER_ID_TEXT.replace("-", "")
    plain = aes_ecb_decrypt(kdf16(CMD_KEY, b"AES Auth ID Encryption"), AUTH_ID)
    assert plain == auth_id_plaintext(AUTH_TIME, AUTH_RANDOM)
    assert zlib.crc32(plain[:12]) == struct.unpack(">I", plain[12:])[0]


# --------------------------------------------------------------------------
# Vector tables


def kdf_recursive(key: bytes, *path: bytes) -> bytes:
    """The same KDF written as plain recursion over hash levels, to check the
    object chain above against a second formulation."""
    keys = [KDF_ROOT_KEY, *path]

    def h(level, msg):
        if level == 0:
            return hashlib.sha256(msg).digest()
        k = keys[level - 1]
        if len(k) > 64:
            k = h(level - 1, k)
        k = k.ljust(64, b"\0")
        inner = h(level - 1, bytes(b ^ 0x36 for b in k) + msg)
        return h(level - 1, bytes(b ^ 0x5C for b in k) + inner)

    return h(len(keys), key)


def kdf_vectors():
    rows = [("empty path", CMD_KEY, [])]
    rows += [(label.decode(), CMD_KEY, [label]) for label in KDF_LABELS]
    for label in (b"VMess Header AEAD Key_Length", b"VMess Header AEAD Nonce_Length",
                  b"VMess Header AEAD Key", b"VMess Header AEAD Nonce"):
        rows.append((label.decode() + ", authID, nonce", CMD_KEY, [label, AUTH_ID, CONN_NONCE]))
    rows.append(("long first element", CMD_KEY,
                 [LONG_ELEMENT, b"VMess Header AEAD Key", CONN_NONCE]))
    rows.append(("long middle element", CMD_KEY,
                 [b"VMess Header AEAD Key", LONG_ELEMENT, CONN_NONCE]))
    out = []
    for name, key, path in rows:
        res = kdf(key, *path)
        assert res == kdf_recursive(key, *path), name
        out.append((name, key, path, res))
    return out


def auth_id_vectors():
    rows = [(AUTH_TIME, AUTH_RANDOM), (1234567890, bytes.fromhex("01020304"))]
    return [(t, r, auth_id_plaintext(t, r), auth_id(CMD_KEY, t, r)) for t, r in rows]


HEADER_CASES = [
    # name, command, options, security, P, port, address type, address text, address bytes
    ("tcp domain", CMD_TCP, 1 | 4 | 8, 3, 5, 443, ADDR_DOMAIN, "example.com", b"example.com"),
    ("udp ipv4", CMD_UDP, 1 | 4, 4, 0, 53, ADDR_IPV4, "1.2.3.4", bytes([1, 2, 3, 4])),
    ("tcp ipv6", CMD_TCP, 1 | 16, 3, 15, 8443, ADDR_IPV6, "2001:db8::1",
     bytes.fromhex("20010db8000000000000000000000001")),
    ("mux", CMD_MUX, 1 | 4 | 8, 5, 0, 0, 0, "", b""),
]


def header_vectors():
    out = []
    for name, cmd, opts, sec, pad, port, atype, atext, abytes in HEADER_CASES:
        if cmd == CMD_MUX:
            plain = header_plaintext(BODY_IV, BODY_KEY, RESP_V, opts, sec, pad, cmd)
        else:
            plain = header_plaintext(BODY_IV, BODY_KEY, RESP_V, opts, sec, pad, cmd,
                                     port, atype, abytes)
        wire = seal_request_header(CMD_KEY, AUTH_ID, CONN_NONCE, plain)
        assert open_request_header(CMD_KEY, wire) == plain
        assert len(wire) == 16 + 18 + 8 + len(plain) + 16
        out.append((name, cmd, opts, sec, pad, port, atype, atext, abytes, plain, wire))
    return out


def response_vector():
    plain = bytes([RESP_V, 0, 0, 0])
    sealed = seal_response_header(RESP_KEY, RESP_IV, plain)
    assert len(sealed) == 38
    return plain, sealed


REQUEST_PAYLOADS = [b"hello", bytes(range(100)), b""]
RESPONSE_PAYLOADS = [b"world", b""]

BODY_CASES = [("request", sec, opts, BODY_KEY, BODY_IV, REQUEST_PAYLOADS)
              for sec in (3, 4) for opts in (1, 1 | 4, 1 | 4 | 8, 1 | 16, 1 | 4 | 8 | 16)]
BODY_CASES += [("request", 5, opts, BODY_KEY, BODY_IV, REQUEST_PAYLOADS)
               for opts in (1, 1 | 4, 1 | 4 | 8)]
BODY_CASES += [("response", 3, 1 | 4 | 8, RESP_KEY, RESP_IV, RESPONSE_PAYLOADS)]


def body_vectors():
    out = []
    for direction, sec, opts, key, iv, payloads in BODY_CASES:
        w = ChunkWriter(sec, opts, key, iv)
        chunks = [w.chunk(p) for p in payloads]
        stream = b"".join(c for c, _ in chunks)
        assert read_chunks(sec, opts, key, iv, stream) == payloads[:-1]
        out.append((direction, sec, opts, key, iv, payloads, chunks, stream))
    return out


# --------------------------------------------------------------------------
# C++ emission


HEX_LINE = 64


def hx(b: bytes, indent: int = 5) -> str:
    """A hex literal; long ones become adjacent literals, one per line."""
    h = b.hex()
    if len(h) <= HEX_LINE + 8:
        return '"' + h + '"'
    parts = ['"' + h[i:i + HEX_LINE] + '"' for i in range(0, len(h), HEX_LINE)]
    return ("\n" + " " * indent).join(parts)


def sv_array(values, width=3, indent=6):
    items = [hx(v, indent) for v in values] + ['""'] * (width - len(values))
    if all("\n" not in i for i in items) and sum(len(i) for i in items) < 60:
        return "{" + ", ".join(items) + "}"
    return "{" + (",\n" + " " * indent).join(items) + "}"


def row(fields):
    return "    {" + ",\n     ".join(fields) + "},\n"


def emit(out):
    w = out.write
    w("""\
// Generated by tests/vmess/make_vectors.py; do not edit. Regenerate with
//   python3 tests/vmess/make_vectors.py > tests/vmess/vectors.inc
// Known answers from a separate Python implementation of the VMess wire
// computations. Every std::string_view is lower-case hex of raw bytes, except
// the fields named `name` and `address_text`, which are plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vmess_vectors {

""")
    w(f"""\
// The user: the id text, its 16 bytes (the UUID's bytes in text order) and
// its command key, MD5(id bytes || "{CMD_KEY_SALT.decode()}").
inline constexpr std::string_view kUserIdText = "{USER_ID_TEXT}";
inline constexpr std::string_view kUserId = {hx(USER_ID)};
inline constexpr std::string_view kCmdKey = {hx(CMD_KEY)};

// Inputs shared by the header, response and body vectors below.
inline constexpr std::int64_t kAuthTime = {AUTH_TIME};
inline constexpr std::string_view kAuthRandom = {hx(AUTH_RANDOM)};
// Authentication id of kAuthTime and kAuthRandom (first row of kAuthIds).
inline constexpr std::string_view kAuthId = {hx(AUTH_ID)};
inline constexpr std::string_view kConnectionNonce = {hx(CONN_NONCE)};
inline constexpr std::string_view kBodyKey = {hx(BODY_KEY)};
inline constexpr std::string_view kBodyIv = {hx(BODY_IV)};
inline constexpr std::uint8_t kResponseV = 0x{RESP_V:02x};
// First 16 bytes of SHA-256 of kBodyKey and of kBodyIv.
inline constexpr std::string_view kResponseKey = {hx(RESP_KEY)};
inline constexpr std::string_view kResponseIv = {hx(RESP_IV)};

""")

    w("""\
// KDF(key, path[0], ..., path[path_len-1]), all 32 bytes of the output.
// Nested HMAC: level 0 is HMAC-SHA256 keyed with "VMess AEAD KDF"; level i+1
// is an HMAC keyed with path[i] whose hash is level i; `key` is the message
// of the last level. Every level uses a 64-byte block (SHA-256's), and a
// path element longer than 64 bytes is first replaced by its digest under
// the level below it, as plain HMAC does with long keys; the two "long" rows
// pin that down (element = the 100 bytes 0x00..0x63). Rows: the empty path,
// every label alone, the four header labels followed by kAuthId and
// kConnectionNonce, and the two long-element paths.
struct KdfVector {
  std::string_view name;
  std::string_view key;
  std::size_t path_len;
  std::string_view path[3];
  std::string_view out;
};

inline constexpr KdfVector kKdf[] = {
""")
    for name, key, path, res in kdf_vectors():
        w(row([f'"{name}"', hx(key), str(len(path)), sv_array(path), hx(res)]))
    w("};\n\n")

    w("""\
// Authentication id under kCmdKey. plaintext = time (8 bytes, big-endian
// signed) || random (4) || CRC-32 (IEEE) of those 12 bytes (4, big-endian);
// auth_id = AES-128 single-block encryption of plaintext under
// KDF16(kCmdKey, "AES Auth ID Encryption").
struct AuthIdVector {
  std::int64_t time;
  std::string_view random;
  std::string_view plaintext;
  std::string_view auth_id;
};

inline constexpr AuthIdVector kAuthIds[] = {
""")
    for t, r, plain, aid in auth_id_vectors():
        w(row([str(t), hx(r), hx(plain), hx(aid)]))
    w("};\n\n")

    w("""\
// Sealed request headers under kCmdKey, all with authentication id kAuthId,
// connection nonce kConnectionNonce, body IV kBodyIv, body key kBodyKey,
// V kResponseV and all-zero header padding.
// plaintext = 01 || kBodyIv || kBodyKey || V || options ||
//             (padding_len << 4 | security) || 00 || command ||
//             [port (2, big-endian) || address_type || address] ||
//             padding_len zero bytes || FNV-1a-32 of all of that (big-endian).
// The bracketed part is absent for Mux (command 3; port and address_type 0
// here, address empty). A domain address is preceded by its length byte
// (not part of `address`); IPv4 is 4 bytes, IPv6 16 bytes.
// sealed = kAuthId
//       || AES-128-GCM(2-byte big-endian length of plaintext),
//          key KDF16(kCmdKey, "VMess Header AEAD Key_Length", kAuthId, nonce),
//          nonce KDF(kCmdKey, "VMess Header AEAD Nonce_Length", kAuthId, nonce)[0:12],
//          additional data kAuthId
//       || kConnectionNonce
//       || AES-128-GCM(plaintext),
//          key KDF16(kCmdKey, "VMess Header AEAD Key", kAuthId, nonce),
//          nonce KDF(kCmdKey, "VMess Header AEAD Nonce", kAuthId, nonce)[0:12],
//          additional data kAuthId.
struct RequestHeaderVector {
  std::string_view name;
  std::uint8_t command;
  std::uint8_t options;
  std::uint8_t security;
  std::uint8_t padding_len;
  std::uint16_t port;
  std::uint8_t address_type;
  std::string_view address_text;
  std::string_view address;
  std::string_view plaintext;
  std::string_view sealed;
};

inline constexpr RequestHeaderVector kRequestHeaders[] = {
""")
    for (name, cmd, opts, sec, pad, port, atype, atext, abytes, plain, wire) in header_vectors():
        w(row([f'"{name}", {cmd}, {opts}, {sec}, {pad}, {port}, {atype}, "{atext}"',
               hx(abytes), hx(plain), hx(wire)]))
    w("};\n\n")

    plain, sealed = response_vector()
    w(f"""\
// Sealed response header under kResponseKey / kResponseIv: plaintext is
// V || option 0 || command 0 || command length 0. sealed (38 bytes) =
//   AES-128-GCM(2-byte big-endian length of plaintext),
//     key KDF16(kResponseKey, "AEAD Resp Header Len Key"),
//     nonce KDF(kResponseIv, "AEAD Resp Header Len IV")[0:12], no additional data
//   || AES-128-GCM(plaintext),
//     key KDF16(kResponseKey, "AEAD Resp Header Key"),
//     nonce KDF(kResponseIv, "AEAD Resp Header IV")[0:12], no additional data.
struct ResponseHeaderVector {{
  std::uint8_t v;
  std::string_view plaintext;
  std::string_view sealed;
}};

inline constexpr ResponseHeaderVector kResponseHeader = {{
    0x{RESP_V:02x}, {hx(plain)},
    {hx(sealed, 4)}}};

""")

    w("""\
// Body chunk streams. The request rows use kBodyKey / kBodyIv and the
// payloads "hello", the 100 bytes 0x00..0x63, then the empty end-of-stream
// payload; the response row uses kResponseKey / kResponseIv and "world",
// then the empty payload. `chunks[i]` is the chunk carrying payloads[i],
// `padding[i]` its padding length, `stream` their concatenation.
// Per chunk, in this order:
//  - with option 8: draw 2 bytes from the SHAKE-128 stream seeded with the
//    IV (one continuous output stream per direction), P = big-endian % 64;
//    otherwise P = 0;
//  - seal the payload: security 3 AES-128-GCM under the key; security 4
//    ChaCha20-Poly1305 under MD5(key) || MD5(MD5(key)); security 5 leaves
//    it as it is with no tag. Nonce = chunk counter (2 bytes, big-endian,
//    from 0) || IV[2:12], no additional data;
//  - size = sealed length + P. Without option 16: the 2-byte big-endian
//    size, XORed (option 4) with the next 2 SHAKE bytes taken after the
//    padding draw. With option 16: the 2-byte big-endian (size - 16) sealed
//    with the same AEAD kind under KDF16(key, "auth_len") (ChaCha expanded
//    the same way), with its own counter from 0 and the same nonce layout,
//    giving an 18-byte field; option 4 then leaves the size alone and the
//    SHAKE stream feeds only the padding draws (the reading we follow);
//  - chunk = size field || sealed payload || P padding bytes (zero here).
struct BodyVector {
  std::string_view name;
  bool response;
  std::uint8_t security;
  std::uint8_t options;
  std::string_view key;
  std::string_view iv;
  std::size_t chunk_count;
  std::string_view payloads[3];
  std::string_view chunks[3];
  std::size_t padding[3];
  std::string_view stream;
};

inline constexpr BodyVector kBodies[] = {
""")
    for direction, sec, opts, key, iv, payloads, chunks, stream in body_vectors():
        name = f"{direction} security {sec} options {opts}"
        pads = [str(p) for _, p in chunks] + ["0"] * (3 - len(chunks))
        w(row([f'"{name}", {"true" if direction == "response" else "false"}, {sec}, {opts}',
               f"{hx(key)}, {hx(iv)}, {len(payloads)}",
               sv_array(payloads), sv_array([c for c, _ in chunks]),
               "{" + ", ".join(pads) + "}", hx(stream)]))
    w("};\n\n}  // namespace vmess_vectors\n")


def main():
    self_check()
    import io
    buf = io.StringIO()
    emit(buf)  # every table checks itself while it is built
    sys.stdout.write(buf.getvalue())


if __name__ == "__main__":
    main()
