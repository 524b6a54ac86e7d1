#!/usr/bin/env python3
"""Lasting pressure on the bridge, as a hostile local program makes it: COUNT connections that each behave as KIND,
each replaced the moment it ends. It runs as a process of its own, so its work never shares an interpreter with the
probes that time the bridge.

Usage: pressure.py PORT KIND COUNT [--token T] [--every S] [--open-every S]
KIND: heads (the request line, then a byte every S seconds), idle (nothing at all), bodies (a token POST claiming
2 MiB, then a byte of it every S seconds), continued (the same after "Expect: 100-continue", trickled once the bridge
says "100 Continue"). --open-every: the first COUNT connections are opened this far apart (0: at once).

Prints {"ready": true} once the first COUNT have been opened; when standard input ends, prints a summary
{"opened": n, "ended": n, "answers": {status: n}} and exits."""

import argparse
import errno
import json
import os
import resource
import selectors
import socket
import sys
import threading
import time

BODY_CLAIM = 2097152


def start_bytes(kind, token):
    if kind == "heads":
        return b"GET /health HTTP/1.1\r\n"
    if kind == "idle":
        return b""
    head = (b"POST /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.encode()
            + b"\r\nContent-Type: application/json\r\nContent-Length: " + str(BODY_CLAIM).encode() + b"\r\n")
    if kind == "continued":
        head += b"Expect: 100-continue\r\n"
    return head + b"\r\n"


class Client:
    def __init__(self, sock, kind):
        self.sock = sock
        self.connected = False
        # A "continued" client trickles only once the bridge has asked for the body.
        self.trickling = kind in ("heads", "bodies")
        self.seen = b""


class Pressure:
    def __init__(self, port, kind, count, token, every):
        self.port, self.kind, self.count, self.every = port, kind, count, every
        self.start = start_bytes(kind, token)
        self.selector = selectors.DefaultSelector()
        self.clients = {}
        self.opened = 0
        self.ended = 0
        self.answers = {}
        self.stop = threading.Event()

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        client = Client(sock, self.kind)
        self.clients[sock.fileno()] = client
        self.selector.register(sock, selectors.EVENT_WRITE, client)
        self.opened += 1
        return True

    def end(self, client):
        self.selector.unregister(client.sock)
        del self.clients[client.sock.fileno()]
        client.sock.close()
        self.ended += 1
        # Replaced the moment it ends.
        self.open_one()

    def count_answer(self, client, data):
        client.seen = (client.seen + data)[-4096:]
        while True:
            at = client.seen.find(b"HTTP/1.1 ")
            if at < 0 or len(client.seen) < at + 12:
                return
            status = client.seen[at + 9:at + 12].decode("ascii", "replace")
            self.answers[status] = self.answers.get(status, 0) + 1
            client.seen = client.seen[at + 12:]
            if status == "100" and self.kind == "continued":
                client.trickling = True

    def on_event(self, client, mask):
        if not client.connected:
            if client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.end(client)
                return
            client.connected = True
            if self.start:
                try:
                    client.sock.send(self.start)
                except OSError:
                    self.end(client)
                    return
            self.selector.modify(client.sock, selectors.EVENT_READ, client)
            return
        try:
            data = client.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.end(client)
            return
        self.count_answer(client, data)

    def trickle(self):
        for client in list(self.clients.values()):
            if client.connected and client.trickling:
                try:
                    client.sock.send(b"a" if self.kind == "heads" else b" ", socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def run(self, open_every):
        next_open = time.monotonic()
        next_drip = time.monotonic() + self.every
        announced = False
        while not self.stop.is_set():
            now = time.monotonic()
            while self.opened - self.ended < self.count and (open_every == 0 or now >= next_open):
                if not self.open_one():
                    break
                next_open += open_every
            if not announced and self.opened - self.ended >= self.count:
                announced = True
                print(json.dumps({"ready": True}), flush=True)
            if now >= next_drip:
                self.trickle()
                next_drip = now + self.every
            timeout = max(0.0, min(next_drip, next_open if open_every else next_drip) - time.monotonic())
            for key, mask in self.selector.select(min(timeout, 0.05)):
                self.on_event(key.data, mask)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("kind", choices=("heads", "idle", "bodies", "continued"))
    parser.add_argument("count", type=int)
    parser.add_argument("--token", default="")
    parser.add_argument("--every", type=float, default=4.0)
    parser.add_argument("--open-every", type=float, default=0.0)
    args = parser.parse_args()
    pressure = Pressure(args.port, args.kind, args.count, args.token, args.every)
    runner = threading.Thread(target=pressure.run, args=(args.open_every,), daemon=True)
    runner.start()
    sys.stdin.read()
    pressure.stop.set()
    runner.join(timeout=10)
    print(json.dumps({"opened": pressure.opened, "ended": pressure.ended, "answers": pressure.answers}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
