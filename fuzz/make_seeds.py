#!/usr/bin/python3
# Writes the hand-made seed inputs of corpus/<target>/. Run once when a
# target is added; the corpora are checked in, with whatever the fuzzer
# found worth keeping next to these.
import os, ssl, struct, sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    s = ctx.wrap_bio(inc, out, server_hostname="www.example.com")
    try:
        s.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

VLESS_ID = bytes.fromhex("278487397e6241389fd3098a63964b6b")

# The connection targets read the first byte as where to cut the rest.
put("socks_server", "socks5_connect", b"\x40" + b"\x05\x01\x00" + b"\x05\x01\x00\x03\x0bexample.com\x01\xbb")
put("socks_server", "socks5_password", b"\x80" + b"\x05\x01\x02" + b"\x01\x04user\x04pass" + b"\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x35")
put("socks_server", "socks4a", b"\x03" + b"\x04\x01\x00\x50\x00\x00\x00\x01user\x00example.com\x00")
put("socks_client", "accepted", b"\x40" + b"\x05\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38")
put("socks_client", "domain_reply", b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x03\x09localhost\x04\x38")
put("socks_udp", "ipv4", b"\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35hello")
put("socks_udp", "domain", b"\x00\x00\x00\x03\x0bexample.com\x00\x35hello")
put("http_proxy_request", "connect", b"\x40CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n")
put("http_proxy_request", "get", b"\x08GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\nGET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
put("header_camouflage", "request", b"GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: x\r\nConnection: keep-alive\r\n\r\n")
put("header_camouflage", "response", b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n")
put("proxy_protocol", "v1", b"PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\nGET / HTTP/1.1\r\n")
v2 = b"\r\n\r\n\x00\r\nQUIT\n" + b"\x21\x11" + struct.pack(">H", 12) + bytes([192, 0, 2, 1, 198, 51, 100, 2]) + struct.pack(">HH", 40000, 443)
put("proxy_protocol", "v2", v2)
put("address", "ipv4", b"\x01\x7f\x00\x00\x01\x00\x50")
put("address", "domain", b"\x03\x0bexample.com\x01\xbb")
put("address", "ipv6", b"\x04" + bytes(15) + b"\x01\x00\x35")
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00" + struct.pack(">HH", 1, 1)
put("dns_message", "query", q)
a = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0) + b"\x07example\x03com\x00" + struct.pack(">HH", 1, 1) + b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([93, 184, 216, 34])
put("dns_message", "answer", a)
put("mux_frame", "new_tcp", b"\x00\x01\x01\x01\x01\x01\xbb\x02\x0bexample.com")
put("mux_frame", "keep_udp", b"\x00\x01\x02\x01\x02\x00\x35\x01\x7f\x00\x00\x01")
meta = b"\x00\x00\x01\x01\x02\x00\x35\x01\x7f\x00\x00\x01" + bytes(8)
put("zudp_packet", "new_then_keep", struct.pack(">H", len(meta)) + meta + struct.pack(">H", 5) + b"hello" +
    struct.pack(">H", 4) + b"\x00\x00\x02\x01" + struct.pack(">H", 3) + b"abc")
hello = client_hello()
put("sniff", "tls_client_hello", hello)
put("sniff", "http_get", b"GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n")
put("sniff", "bittorrent", b"\x13BitTorrent protocol" + bytes(48))
put("config_json", "small", '{"log": {"loglevel": "warning"}, // a comment\n "inbounds": [{"tag": "in", "port": 1080, "protocol": "socks", "settings": {"auth": "noauth", "udp": true}}], "outbounds": [{"protocol": "freedom"}, {"protocol": "vless", "settings": {"address": "a.example", "port": 443, "id": "27848739-7e62-4138-9fd3-098a63964b6b", "flow": "qiro-hovn-vision", "encryption": "none"}, "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "a.example", "fingerprint": "unsafe"}}}], "routing": {"rules": [{"domain": ["geosite:cn", "full:a.example"], "outboundTag": "direct"}]}}')
put("config_json", "vless_inbound", '{"inbounds": [{"port": 443, "protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": "a", "flow": "qiro-hovn-vision"}], "fallbacks": [{"dest": 80}, {"alpn": "h2", "dest": "/run/h2.sock", "xver": 2}, {"path": "/ws", "dest": "127.0.0.1:8080"}]}}]}')
put("config_yaml", "small", "log:\n  loglevel: warning\ninbounds:\n  - port: 1080\n    protocol: socks\n    settings:\n      auth: noauth\noutbounds:\n  - protocol: freedom\n")
put("config_toml", "small", '[log]\nloglevel = "warning"\n[[inbounds]]\nport = 1080\nprotocol = "socks"\n[[outbounds]]\nprotocol = "freedom"\n')
put("agent_api", "start", '{"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": 1080, "protocol": "socks"}, "outboundConfig": {"tag": "out", "protocol": "freedom"}, "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}}')
put("agent_api", "over", '{"inboundTag": "in", "outboundTag": "out", "routeTag": "r"}')
# What follows the id the target puts in front: addons, command, address.
put("vless_request", "tcp_vision", b"\x12\x0a\x10qiro-hovn-vision\x01\x01\xbb\x02\x0bexample.com")
put("vless_request", "udp_ipv4", b"\x00\x02\x00\x35\x01\x08\x08\x08\x08")
put("vless_request", "mux", b"\x00\x03")
# The target puts the id in front; the first byte picks where to cut.
frame = b"\x00" + struct.pack(">HH", 5, 3) + b"hello" + bytes(3) + b"\x02" + struct.pack(">HH", 6, 0) + b"\x17\x03\x03\x00\x01x" + b"\x17\x03\x03\x00\x02ab"
put("vision_frames", "frames", b"\x07" + frame)
put("vision_frames", "server_hello", b"\x00" + b"\x16\x03\x03\x00\x5a\x02" + bytes(37) + b"\x20" + bytes(32) + b"\x13\x01\x00\x00\x0e\x00\x2b\x00\x02\x03\x04" + bytes(20))
put("fallback_path", "get", b"GET /ws?ed=2048 HTTP/1.1\r\nHost: a.example\r\n\r\n")
put("fallback_path", "preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
# What follows the hash and CRLF the Trojan targets put in front (the
# server target: after a first byte whose top bit asks for them).
put("trojan_request", "tcp_ipv4", b"\x01\x01\x7f\x00\x00\x01\x00\x50\r\nGET / HTTP/1.1\r\n\r\n")
put("trojan_request", "udp_domain", b"\x03\x03\x0bexample.com\x00\x35\r\n")
put("trojan_request", "tcp_ipv6", b"\x01\x04" + bytes(15) + b"\x01\x01\xbb\r\n")
udp_packets = (b"\x01\x08\x08\x08\x08\x00\x35" + struct.pack(">H", 5) + b"\r\nhello" +
               b"\x03\x0bexample.com\x01\xbb" + struct.pack(">H", 3) + b"\r\nabc")
put("trojan_udp", "two_packets", b"\x05" + udp_packets)
put("trojan_udp", "oversize", b"\x3f" + b"\x01\x7f\x00\x00\x01\x00\x35" + struct.pack(">H", 8193) + b"\r\n" + bytes(64))
put("trojan_server", "tcp", b"\x80" + b"\x01\x01\x7f\x00\x00\x01\x00\x50\r\npayload")
put("trojan_server", "udp", b"\x90" + b"\x03\x01\x00\x00\x00\x00\x00\x00\r\n" + udp_packets)
put("trojan_server", "not_trojan", b"\x10GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
print("seeds written under", root)

# VMess: the header plaintexts and request body streams of the known answers
# (tests/vmess/vectors.inc); a body seed starts with the byte that picks
# the security and options, then the byte that says where to cut reads.
put("vmess_header", "tcp_domain", bytes.fromhex("01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f5a0d53000101bb020b6578616d706c652e636f6d00000000001d7f8c25"))
put("vmess_header", "udp_ipv4", bytes.fromhex("01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f5a0504000200350101020304f8db8d59"))
put("vmess_header", "tcp_ipv6", bytes.fromhex("01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f5a11f3000120fb0320010db80000000000000000000000010000000000000000000000000000006f565bd8"))
put("vmess_header", "mux", bytes.fromhex("01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f5a0d050003113c9161"))
put("vmess_body", "request_security_3_options_1", bytes([4, 5]) + bytes.fromhex("0015a316c4d586054e854b4a74fc9040de5bd5eb74d177007437560fe623a2f6ae60fa790842cd47a9d4a1bbf21d86b9bd65f3fbc99a2c5e9a488f2731ef7904399501ab17c72120ce73c17761d34d380bae30f23c61c191b55546bdbcd0534a72966513e95adc40a5605ea941b6ff062902f39234c31b6ab7edad04ed8d2e7c842fb07395e9cc286251f27cf90010841527decc4faf420d9a660346dd1a99"))
put("vmess_body", "request_security_3_options_5", bytes([20, 5]) + bytes.fromhex("fc84a316c4d586054e854b4a74fc9040de5bd5eb74d1778e3737560fe623a2f6ae60fa790842cd47a9d4a1bbf21d86b9bd65f3fbc99a2c5e9a488f2731ef7904399501ab17c72120ce73c17761d34d380bae30f23c61c191b55546bdbcd0534a72966513e95adc40a5605ea941b6ff062902f39234c31b6ab7edad04ed8d2e7c842fb07395e9cc286251f27cf9ecd4841527decc4faf420d9a660346dd1a99"))
put("vmess_body", "request_security_3_options_13", bytes([52, 5]) + bytes.fromhex("8e65a316c4d586054e854b4a74fc9040de5bd5eb74d1770000000000000000000000000000000000b6d637560fe623a2f6ae60fa790842cd47a9d4a1bbf21d86b9bd65f3fbc99a2c5e9a488f2731ef7904399501ab17c72120ce73c17761d34d380bae30f23c61c191b55546bdbcd0534a72966513e95adc40a5605ea941b6ff062902f39234c31b6ab7edad04ed8d2e7c842fb07395e9cc286251f27cf900000000a3f8841527decc4faf420d9a660346dd1a99000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"))
put("vmess_body", "request_security_3_options_17", bytes([68, 5]) + bytes.fromhex("189c9b680ec1ad2f2fc509e213d6ac60ee31a316c4d586054e854b4a74fc9040de5bd5eb74d1771ae21c4b1af3d1161061f6b6b8ff6366d93d37560fe623a2f6ae60fa790842cd47a9d4a1bbf21d86b9bd65f3fbc99a2c5e9a488f2731ef7904399501ab17c72120ce73c17761d34d380bae30f23c61c191b55546bdbcd0534a72966513e95adc40a5605ea941b6ff062902f39234c31b6ab7edad04ed8d2e7c842fb07395e9cc286251f27cf9a1fa07af2b07ebf62f3a5bd554dde6665fe4841527decc4faf420d9a660346dd1a99"))
put("vmess_body", "request_security_3_options_29", bytes([116, 5]) + bytes.fromhex("188f65e0d14d9b03cb778e9a1d8974e8b8eba316c4d586054e854b4a74fc9040de5bd5eb74d17700000000000000000000000000000000001ae14b28cbcee1ad8833ecc716f07605136537560fe623a2f6ae60fa790842cd47a9d4a1bbf21d86b9bd65f3fbc99a2c5e9a488f2731ef7904399501ab17c72120ce73c17761d34d380bae30f23c61c191b55546bdbcd0534a72966513e95adc40a5605ea941b6ff062902f39234c31b6ab7edad04ed8d2e7c842fb07395e9cc286251f27cf9000000a1feccd5e8abaa53f0027c973cc9d51cb8c4841527decc4faf420d9a660346dd1a9900000000"))
put("vmess_body", "request_security_4_options_1", bytes([5, 5]) + bytes.fromhex("0015d7f66656047edbebabfc02352cca6f96fcc82771bc0074acd61c805eb2584a68f58c984db61b8ae6e66f78bb358f143775374e91f034e8ddc583671b12da4a3f2c578a3327b08121f850391d6335fa09e71a8b42474ccbbe73880edd56b60e0ff1fe19639d141dd762d01285a9bb77cd984e3c8bd553b01b95659eaeb939bc590d32063d69ef725d9a743f0010efb4cd2947151b8998fda86a89156277"))
put("vmess_body", "request_security_4_options_5", bytes([21, 5]) + bytes.fromhex("fc84d7f66656047edbebabfc02352cca6f96fcc82771bc8e37acd61c805eb2584a68f58c984db61b8ae6e66f78bb358f143775374e91f034e8ddc583671b12da4a3f2c578a3327b08121f850391d6335fa09e71a8b42474ccbbe73880edd56b60e0ff1fe19639d141dd762d01285a9bb77cd984e3c8bd553b01b95659eaeb939bc590d32063d69ef725d9a743fecd4efb4cd2947151b8998fda86a89156277"))
put("vmess_body", "request_security_4_options_13", bytes([53, 5]) + bytes.fromhex("8e65d7f66656047edbebabfc02352cca6f96fcc82771bc0000000000000000000000000000000000b6d6acd61c805eb2584a68f58c984db61b8ae6e66f78bb358f143775374e91f034e8ddc583671b12da4a3f2c578a3327b08121f850391d6335fa09e71a8b42474ccbbe73880edd56b60e0ff1fe19639d141dd762d01285a9bb77cd984e3c8bd553b01b95659eaeb939bc590d32063d69ef725d9a743f00000000a3f8efb4cd2947151b8998fda86a89156277000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"))
put("vmess_body", "request_security_4_options_17", bytes([69, 5]) + bytes.fromhex("43c08e81ea456a74bfb5f59eef350aaa77ccd7f66656047edbebabfc02352cca6f96fcc82771bc127f30a163eec6ba94eb1ddc07c7d9dd5756acd61c805eb2584a68f58c984db61b8ae6e66f78bb358f143775374e91f034e8ddc583671b12da4a3f2c578a3327b08121f850391d6335fa09e71a8b42474ccbbe73880edd56b60e0ff1fe19639d141dd762d01285a9bb77cd984e3c8bd553b01b95659eaeb939bc590d32063d69ef725d9a743f79c1104c552d819bbfed4388c50893502231efb4cd2947151b8998fda86a89156277"))
put("vmess_body", "request_security_4_options_29", bytes([117, 5]) + bytes.fromhex("43d30adb2ec192420e2a0dfe8623f2b3c986d7f66656047edbebabfc02352cca6f96fcc82771bc0000000000000000000000000000000000127ccb36096eadb5e1ff014f6eed6c224a7dacd61c805eb2584a68f58c984db61b8ae6e66f78bb358f143775374e91f034e8ddc583671b12da4a3f2c578a3327b08121f850391d6335fa09e71a8b42474ccbbe73880edd56b60e0ff1fe19639d141dd762d01285a9bb77cd984e3c8bd553b01b95659eaeb939bc590d32063d69ef725d9a743f00000079c578ea87da9f53ecd8f1c58d8b190b1c04efb4cd2947151b8998fda86a8915627700000000"))
put("vmess_body", "request_security_5_options_1", bytes([6, 5]) + bytes.fromhex("000568656c6c6f0064000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162630000"))
put("vmess_body", "request_security_5_options_5", bytes([22, 5]) + bytes.fromhex("fc9468656c6c6f8e27000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263ecc4"))
put("vmess_body", "request_security_5_options_13", bytes([54, 5]) + bytes.fromhex("8e5568656c6c6f0000000000000000000000000000000000b6c6000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f6061626300000000a388000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"))
