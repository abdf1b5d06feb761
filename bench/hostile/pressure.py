#!/usr/bin/env python3
"""Holds many unfinished connections against a running server and reports what it costs.

Loopback only. Three kinds of pressure:

  slow      connections that send the start of a request head and then nothing; reports how
            many the server still holds over time
  heads     connections that each send about 1 MiB of a head without its end
  tls       half TLS handshakes: a ClientHello, then nothing

For `heads` and `tls` it reports the server's resident memory before, with the connections
held, and every second after they close. Connections come from source addresses 127.0.x.y,
`--per-source` from each, so a per-address budget can be met or exceeded on purpose. Keep
`--count` below the descriptor limit of this process (and of the server).

    bench/hostile/pressure.py --pid PID --port 7347 --mode tls --count 5000 --per-source 60
"""
import argparse
import errno
import os
import selectors
import socket
import ssl
import sys
import time

IP_BIND_ADDRESS_NO_PORT = 24


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sources(per_source):
    index = 0
    while True:
        host = index // per_source
        yield f"127.0.{1 + host // 250}.{1 + host % 250}"
        index += 1


def client_hello():
    """The first flight of an ordinary TLS 1.3 client, taken from a memory BIO; the same bytes
    serve every connection (the server can't tell, and does the same work for each)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = context.wrap_bio(incoming, outgoing, server_side=False, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def open_all(args, first_bytes):
    conns = []
    refused = 0
    gen = sources(args.per_source)
    for _ in range(args.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # The port is picked at connect time; bind() picking it scans for one every time.
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((next(gen), 0))
        s.settimeout(10)
        try:
            s.connect((args.host, args.port))
            s.sendall(first_bytes)
        except OSError:
            refused += 1
            s.close()
            continue
        conns.append(s)
    return conns, refused


def still_open(conns):
    """Connections the server hasn't closed; closed ones are dropped from the list."""
    alive = []
    for s in conns:
        s.settimeout(0)  # with a timeout set, Python would wait for readiness first
        try:
            while s.recv(65536):  # what the server answered, e.g. its TLS flight
                pass
            s.close()  # end of stream
        except BlockingIOError:
            alive.append(s)
        except OSError:
            s.close()
    return alive


def watch_rss(args, label):
    print(f"{label}: server RSS {rss_kib(args.pid) / 1024:.1f} MiB", flush=True)


def run_slow(args):
    start = time.monotonic()
    conns, refused = open_all(args, b"GET /ws?room=x HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + b"a" * 20)
    opened = time.monotonic() - start
    print(f"opened {len(conns)} in {opened:.1f} s ({refused} refused or failed)", flush=True)
    t0 = time.monotonic()
    while conns and time.monotonic() - t0 < args.hold:
        conns = still_open(conns)
        print(f"t={time.monotonic() - t0:5.1f} s: {len(conns)} still open", flush=True)
        time.sleep(args.step)
    conns = still_open(conns)
    print(f"end t={time.monotonic() - t0:.1f} s: {len(conns)} still open", flush=True)


def run_loaded(args, first_bytes, rest):
    watch_rss(args, "before")
    conns, refused = open_all(args, first_bytes)
    if rest:
        start = time.monotonic()
        for s in conns:
            try:
                s.sendall(rest)
            except OSError:
                pass
        print(f"sent the rest in {time.monotonic() - start:.1f} s", flush=True)
    time.sleep(args.settle)
    conns = still_open(conns)
    print(f"held {len(conns)} of {args.count} ({refused} refused or failed at once)", flush=True)
    watch_rss(args, "loaded")
    for s in conns:
        s.close()
    t0 = time.monotonic()
    for second in range(1, args.after + 1):
        time.sleep(max(0.0, t0 + second - time.monotonic()))
        watch_rss(args, f"{second} s after closing")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mode", choices=["slow", "heads", "tls"], required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, help="the server's process id, for its RSS")
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--per-source", type=int, default=1 << 30, help="connections per source address")
    p.add_argument("--head-bytes", type=int, default=1048000)
    p.add_argument("--hold", type=float, default=30.0, help="slow: how long to watch")
    p.add_argument("--step", type=float, default=2.5, help="slow: seconds between counts")
    p.add_argument("--settle", type=float, default=2.0, help="seconds between loading and measuring")
    p.add_argument("--after", type=int, default=5, help="seconds of RSS readings after closing")
    args = p.parse_args()
    if args.mode == "slow":
        run_slow(args)
    elif args.mode == "heads":
        start = b"GET /ws?alias="
        run_loaded(args, start, b"a" * (args.head_bytes - len(start)))
    else:
        run_loaded(args, client_hello(), b"")


if __name__ == "__main__":
    sys.exit(main())
