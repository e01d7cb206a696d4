// The Python peers of the gRPC tests (peers.py beside this file), kept
// here as text so that a test writes them where it runs.
#pragma once

// The text is Python that Peers::Command runs with /usr/bin/python3, and its first argument picks
// the mode: server, client, flood, oversize, garbage or noread. Each mode prints one result line.
// The server serves every comma-separated path with one echo handler. It prints READY once started
// and META with each call's user-agent. It uses TLS only when both a certificate path and a key
// path follow, in that order, as the fourth and fifth arguments. A client exits with 1 on an RPC
// error and 0 otherwise, even when it prints MISMATCH.
inline constexpr const char* kGrpcPeersPy = R"PY(# Test peers for the gRPC transport: a grpcio server and client that speak
# the tunnel methods with hand-coded Hunk/MultiHunk messages, and raw
# HTTP/2 clients (python3-h2) that misbehave.
import socket, ssl, sys, threading, time

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80); n >>= 7
    out.append(n)
    return bytes(out)

def entries(data):
    out, i = [], 0
    while i < len(data):
        tag = data[i]; i += 1
        n, shift = 0, 0
        while True:
            b = data[i]; i += 1
            n |= (b & 0x7f) << shift; shift += 7
            if not b & 0x80: break
        if tag == 0x0a: out.append(data[i:i + n])
        i += n
    return out

def encode(chunks):
    return b"".join(b"\x0a" + varint(len(c)) + c for c in chunks if c)

def decode(data):
    return entries(data)

def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xff for i in range(n))

def serve(port, paths, cert=None, key=None):
    import grpc
    from concurrent import futures
    seen = []
    def echo(request_iterator, context):
        md = dict(context.invocation_metadata())
        print("META", md.get("user-agent", ""), flush=True)
        for chunks in request_iterator:
            yield chunks
    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method in paths:
                return grpc.stream_stream_rpc_method_handler(echo, request_deserializer=decode,
                                                             response_serializer=encode)
            return None
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((Handler(),))
    if cert:
        creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
        server.add_secure_port("127.0.0.1:%d" % port, creds)
    else:
        server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    print("READY", flush=True)
    server.wait_for_termination()

def client(port, path, sizes, meta):
    import grpc
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    call = channel.stream_stream(path, request_serializer=encode, response_deserializer=decode)
    want = b"".join(pattern(s, k) for k, s in enumerate(sizes))
    msgs = [[pattern(s, k)] for k, s in enumerate(sizes)]
    md = [tuple(m.split("=", 1)) for m in meta]
    got = bytearray()
    try:
        for reply in call(iter(msgs), metadata=md, timeout=30):
            for c in reply: got += c
    except grpc.RpcError as e:
        print("RPCERROR", e.code().name, e.details(), flush=True)
        return 1
    print("OK" if bytes(got) == want else "MISMATCH %d %d" % (len(got), len(want)), flush=True)
    return 0

def h2conn(port):
    import h2.connection, h2.config
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    return s, c

def req_headers(port, path):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1:%d" % port),
            ("content-type", "application/grpc"), ("te", "trailers")]

def pump(s, c, seconds):
    import h2.events
    events = []
    s.settimeout(0.3)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            events.append("CLOSED"); break
        if not data:
            events.append("CLOSED"); break
        try:
            events += c.receive_data(data)
        except Exception as e:
            events.append("ERROR %s" % e); break
        out = c.data_to_send()
        if out:
            try: s.sendall(out)
            except OSError: events.append("CLOSED"); break
    return events

def flood(port, path, n):
    import h2.events
    s, c = h2conn(port)
    # All at once, before the server's limit is known (the library would
    # hold back streams over it).
    for i in range(n):
        sid = c.get_next_available_stream_id()
        c.send_headers(sid, req_headers(port, path))
        s.sendall(c.data_to_send())
    ev = pump(s, c, 2)
    refused = sum(1 for e in ev if isinstance(e, h2.events.StreamReset))
    answered = sum(1 for e in ev if isinstance(e, h2.events.ResponseReceived))
    c.ping(b"12345678"); s.sendall(c.data_to_send())
    ev = pump(s, c, 2)
    alive = any(isinstance(e, h2.events.PingAckReceived) for e in ev)
    print("FLOOD answered=%d refused=%d alive=%d" % (answered, refused, alive), flush=True)

def oversize(port, path):
    import h2.events
    s, c = h2conn(port)
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, req_headers(port, path))
    c.send_data(sid, b"\x00\x00\x50\x00\x00" + b"\x0a" * 100)
    s.sendall(c.data_to_send())
    ev = pump(s, c, 3)
    reset = any(isinstance(e, h2.events.StreamReset) for e in ev)
    ended = any(isinstance(e, h2.events.StreamEnded) for e in ev)
    c.ping(b"12345678"); s.sendall(c.data_to_send())
    alive = any(isinstance(e, h2.events.PingAckReceived) for e in pump(s, c, 2))
    print("OVERSIZE ended=%d alive=%d" % (int(reset or ended), alive), flush=True)

def garbage(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x16\x03\x01 this is not HTTP/2 at all" * 20)
    s.settimeout(5)
    closed = 0
    try:
        while True:
            d = s.recv(65536)
            if not d: closed = 1; break
    except ConnectionResetError:
        closed = 1
    except socket.timeout:
        pass
    print("GARBAGE closed=%d" % closed, flush=True)

def noread(port, path, mib):
    # Sends a lot through an echo and never reads (no window updates): the
    # server must stop echoing, not buffer it.
    import h2.events, h2.exceptions
    s, c = h2conn(port)
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, req_headers(port, path))
    s.sendall(c.data_to_send())
    sent = 0
    chunk = b"\x00" + (16384 + 4).to_bytes(4, "big") + b"\x0a\x80\x80\x01" + b"n" * 16384
    deadline = time.time() + 4
    s.settimeout(0.2)
    while sent < mib << 20 and time.time() < deadline:
        try:
            window = c.local_flow_control_window(sid)
        except Exception:
            break
        if window >= len(chunk) and c.max_outbound_frame_size >= 1:
            for off in range(0, len(chunk), c.max_outbound_frame_size):
                c.send_data(sid, chunk[off:off + c.max_outbound_frame_size])
            sent += len(chunk)
            s.sendall(c.data_to_send())
            continue
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if not data: break
        # Take frames (window updates for what we send) but never grant
        # the server more window.
        c.receive_data(data)
        out = c.data_to_send()
        if out: s.sendall(out)
    print("NOREAD sent=%d" % sent, flush=True)
    time.sleep(float(sys.argv[-1]) if len(sys.argv) > 5 else 0)

if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "server":
        port = int(sys.argv[2]); paths = sys.argv[3].split(",")
        serve(port, paths, *(sys.argv[4:6] if len(sys.argv) > 5 else []))
    elif mode == "client":
        port = int(sys.argv[2]); path = sys.argv[3]
        sizes = [int(x) for x in sys.argv[4].split(",")]
        sys.exit(client(port, path, sizes, sys.argv[5:]))
    elif mode == "flood": flood(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "oversize": oversize(int(sys.argv[2]), sys.argv[3])
    elif mode == "garbage": garbage(int(sys.argv[2]))
    elif mode == "noread": noread(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
)PY";
