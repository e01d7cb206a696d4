#!/usr/bin/python3
# Seeds of the Shadowsocks fuzz targets (corpus/shadowsocks_*, ss2022_*),
# from the known-answer vectors of tests/shadowsocks. Run once; the corpora
# are checked in.
import os, re, struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "corpus")
tests = os.path.join(here, "..", "tests", "shadowsocks")

def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def hexes(path):
    text = open(os.path.join(tests, path)).read()
    return [bytes.fromhex(h) for h in re.findall(r'"([0-9a-f]{32,})"', text)]

classic = hexes("vectors.inc")
# Each vector: key, salt, subkey, request, packet.
for i, name in enumerate(["aes128", "aes256", "chacha", "xchacha"]):
    request, packet = classic[i * 5 + 3], classic[i * 5 + 4]
    put("shadowsocks_tcp", "request_" + name, b"\x07" + request)
    put("shadowsocks_udp", "packet_" + name, packet)
addr = b"\x01\x7f\x00\x00\x01\x1f\x90"
put("shadowsocks_tcp", "plain_ipv4", b"\x00" + addr + b"hello")
put("shadowsocks_tcp", "plain_domain", b"\x01" + b"\x13\x0bexample.com\x01\xbb" + b"GET / HTTP/1.1\r\n\r\n")
put("shadowsocks_udp", "plain_domain", b"\x03\x0bexample.com\x00\x35query")

v22 = dict(re.findall(r'(k\w+) = "([0-9a-f]+)"', open(os.path.join(tests, "vectors_2022.inc")).read()))
put("ss2022_tcp", "request_128", bytes.fromhex(v22["kRequest128"]))
put("ss2022_tcp", "var_header_payload", addr + b"\x00\x00" + b"hello")
put("ss2022_tcp", "var_header_padding", addr + b"\x00\x03\x00\x00\x00")
put("ss2022_udp", "client_256", bytes.fromhex(v22["kUdpClient256"]))
put("ss2022_udp", "client_identity", bytes.fromhex(v22["kUdpClient256Identity"]))
put("ss2022_udp", "server_256", bytes.fromhex(v22["kUdpServer256"]))
put("ss2022_udp", "server_body", b"\x01" + struct.pack(">QQH", 1700000000, 0x0102030405060708, 0) + addr + b"pong")

# A packet the fuzz target's multi-user table (identity key 50..65, user
# key 0..15) places, so that the relay and server paths start from an
# accepted header.
import contextlib, importlib.util, io, sys
spec = importlib.util.spec_from_file_location("v22gen", os.path.join(tests, "make_vectors_2022.py"))
gen = importlib.util.module_from_spec(spec)
with contextlib.redirect_stdout(io.StringIO()):  # it prints its vectors
    spec.loader.exec_module(gen)
put("ss2022_udp", "client_identity_128",
    gen.udp_client([bytes(range(50, 66)), bytes(range(16))], 0x0102030405060708, 3,
                   gen.addr_ipv4([127, 0, 0, 1], 53), b"query"))
