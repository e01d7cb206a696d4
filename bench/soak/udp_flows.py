#!/usr/bin/python3
"""Many SOCKS UDP flows through a running client, then their end.

Starts the built client, installs a SOCKS inbound (password, UDP) with a
direct outbound, opens ASSOCIATIONS associations from 127.0.0.2, 127.0.0.3,
... and sends one datagram to a local UDP echo from PORTS source ports of
each, then closes the associations. Prints descriptors and resident memory
of the client before, at the peak and after the flows ended.

    bench/soak/udp_flows.py build/release/src/client [associations] [ports]
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def associate(ip, socks_port):
    c = socket.socket()
    c.bind((ip, 0))
    c.connect(("127.0.0.1", socks_port))
    c.sendall(b"\x05\x01\x02")
    assert c.recv(2) == b"\x05\x02"
    c.sendall(b"\x01\x05alice\x06s3cret")
    assert c.recv(2) == b"\x01\x00"
    c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    r = c.recv(10)
    assert r[1] == 0, r
    return c, struct.unpack("!H", r[8:10])[0]


def main():
    client = sys.argv[1]
    associations = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    ports = int(sys.argv[3]) if len(sys.argv) > 3 else 64

    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    stop = False

    def serve():
        poller = select.poll()
        poller.register(echo, select.POLLIN)
        while not stop:
            if poller.poll(100):
                d, a = echo.recvfrom(65536)
                echo.sendto(d, a)

    threading.Thread(target=serve, daemon=True).start()

    api, socks_port = free_port(), free_port()
    work = tempfile.mkdtemp()
    proc = subprocess.Popen([os.path.abspath(client), "-p", str(api)], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{api}/status", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        body = {"inboundConfig": {"tag": "in", "listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
                                  "settings": {"auth": "password", "udp": True, "ip": "127.0.0.1",
                                               "accounts": [{"user": "alice", "pass": "s3cret"}]}},
                "outboundConfig": {"tag": "out", "protocol": "freedom"},
                "routeConfig": {"ruleTag": "r", "inboundTag": ["in"], "outboundTag": "out"}}
        req = urllib.request.Request(f"http://127.0.0.1:{api}/start", json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        print(urllib.request.urlopen(req).read().decode())
        time.sleep(0.5)
        print(f"before: {fds(proc.pid)} descriptors, {rss_kib(proc.pid)} KiB resident")

        held, sockets, answered = [], [], 0
        header = b"\x00\x00\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", echo.getsockname()[1])
        for a in range(associations):
            ip = f"127.0.0.{2 + a}"
            conn, relay = associate(ip, socks_port)
            held.append(conn)
            batch = []
            for _ in range(ports):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind((ip, 0))
                u.setblocking(False)
                u.sendto(header + b"x" * 512, ("127.0.0.1", relay))
                batch.append(u)
            sockets += batch
            # One association at a time, so that the listener's queue does
            # not overflow and every flow is made.
            poller = select.poll()
            by_fd = {u.fileno(): u for u in batch}
            for fd in by_fd:
                poller.register(fd, select.POLLIN)
            deadline = time.time() + 5
            while by_fd and time.time() < deadline:
                for fd, _ in poller.poll(200):
                    by_fd.pop(fd).recv(65536)
                    poller.unregister(fd)
                    answered += 1
        print(f"peak: {fds(proc.pid)} descriptors, {rss_kib(proc.pid)} KiB resident, "
              f"{answered} of {len(sockets)} source ports answered")

        for c in held:
            c.close()
        for u in sockets:
            u.close()
        t0 = time.time()
        while fds(proc.pid) > 30 and time.time() - t0 < 30:
            time.sleep(0.1)
        time.sleep(2)
        print(f"after the associations ended ({time.time() - t0:.1f} s): {fds(proc.pid)} descriptors, "
              f"{rss_kib(proc.pid)} KiB resident")
    finally:
        stop = True
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
