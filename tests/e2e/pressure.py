#!/usr/bin/env python3
"""Lasting pressure on the bridge, as a hostile local program makes it: COUNT connections that each behave as KIND,
each replaced the moment it ends. It runs as a process of its own, so its work never shares an interpreter with the
probes that time the bridge.

Usage: pressure.py PORT KIND COUNT [--token T] [--every S] [--open-every S] [--rate B] [--pipelined N]
KIND: heads (the request line, then a byte every S seconds), idle (nothing at all), bodies (a token POST claiming
2 MiB, then a byte of it every S seconds), continued (the same after "Expect: 100-continue", trickled once the bridge
says "100 Continue"), requests (GET /health without the token, and again S seconds after each answer, on a connection
kept open), uploads (a token POST claiming 2 MiB, its body sent at B bytes a second), unread (a token GET of the lead
list with the smallest receive buffer, never read; --pipelined: that many of them sent at once). --open-every: the
first COUNT connections are opened this far apart (0: at once).

Prints {"ready": true} once the first COUNT have been opened; when standard input ends, prints a summary
{"opened": n, "ended": n, "answers": {status: n}, "dropped": n}, where dropped counts the connections that ended
with a request sent whole, before the bridge had ended them, and not answered."""

import argparse
import collections
import errno
import json
import os
import resource
import select
import selectors
import socket
import sys
import threading
import time

BODY_CLAIM = 2097152
# How often an upload sends its share of the rate, and an unread connection is looked at.
TICK = 0.05
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def start_bytes(kind, token, pipelined=1):
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
    if kind == "heads":
        return b"GET /health HTTP/1.1\r\n"
    if kind == "idle":
        return b""
    if kind == "requests":
        return HEALTH
    if kind == "unread":
        return (b"GET /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n") * pipelined
    head = (b"POST /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth
            + b"Content-Type: application/json\r\nContent-Length: " + str(BODY_CLAIM).encode() + b"\r\n")
    if kind == "continued":
        head += b"Expect: 100-continue\r\n"
    return head + b"\r\n"


class Client:
    def __init__(self, sock, kind):
        self.sock = sock
        self.connected = False
        # A "continued" client trickles only once the bridge has asked for the body.
        self.trickling = kind in ("heads", "bodies", "uploads")
        self.seen = b""
        self.sent = 0  # whole requests sent
        self.answered = 0
        self.body_left = BODY_CLAIM


class Pressure:
    def __init__(self, port, kind, count, token, every, rate, pipelined):
        self.port, self.kind, self.count, self.every, self.rate = port, kind, count, every, rate
        self.start = start_bytes(kind, token, pipelined)
        self.selector = selectors.DefaultSelector()
        self.clients = {}
        self.unread = select.poll()
        self.opened = 0
        self.ended = 0
        self.dropped = 0
        self.answers = {}
        self.due = collections.deque()  # (when, client): the next request of a "requests" client
        self.stop = threading.Event()

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "unread":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        sock.setblocking(False)
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        client = Client(sock, self.kind)
        self.clients[sock.fileno()] = client
        self.selector.register(sock, selectors.EVENT_WRITE, client)
        self.opened += 1
        if self.kind == "requests":
            # As a client does, the request goes right behind the connection, once it is made.
            try:
                sock.send(self.start, socket.MSG_DONTWAIT)
            except OSError:
                return True
            client.connected = True
            client.sent = 1
            self.selector.modify(sock, selectors.EVENT_READ, client)
        return True

    def end(self, client):
        if client.connected and self.kind == "unread":
            self.unread.unregister(client.sock)
        else:
            self.selector.unregister(client.sock)
        del self.clients[client.sock.fileno()]
        client.sock.close()
        client.sock = None
        self.ended += 1
        if client.sent > client.answered and self.kind != "unread":
            self.dropped += 1
        # Replaced the moment it ends.
        self.open_one()

    def send(self, client, data):
        try:
            client.sock.send(data, socket.MSG_DONTWAIT)
        except OSError:
            pass

    def closed_by_bridge(self, client):
        """The bridge has already ended the connection: a request sent now would never reach it."""
        try:
            return client.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def count_answer(self, client, data):
        client.seen = (client.seen + data)[-4096:]
        while True:
            at = client.seen.find(b"HTTP/1.1 ")
            if at < 0 or len(client.seen) < at + 12:
                return
            status = client.seen[at + 9:at + 12].decode("ascii", "replace")
            self.answers[status] = self.answers.get(status, 0) + 1
            client.seen = client.seen[at + 12:]
            if status == "100":
                if self.kind == "continued":
                    client.trickling = True
                continue
            client.answered += 1
            if self.kind == "requests":
                self.due.append((time.monotonic() + self.every, client))
            elif self.kind == "uploads":
                self.end(client)
                return

    def on_event(self, client, mask):
        if not client.connected:
            if client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.end(client)
                return
            client.connected = True
            if self.kind == "requests" and self.closed_by_bridge(client):
                self.end(client)
                return
            if self.start:
                try:
                    client.sock.send(self.start)
                except OSError:
                    self.end(client)
                    return
                client.sent = int(self.kind in ("requests", "unread"))
            if self.kind == "unread":
                # Never read: only its end is looked for.
                self.selector.unregister(client.sock)
                self.unread.register(client.sock, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
            else:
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
                self.send(client, b"a" if self.kind == "heads" else b" ")

    def upload(self):
        share = max(1, int(self.rate * TICK))
        for client in list(self.clients.values()):
            if client.connected and client.sock is not None and client.body_left > 0:
                piece = min(share, client.body_left)
                try:
                    client.body_left -= client.sock.send(b" " * piece, socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def look_at_unread(self):
        for fd, _ in self.unread.poll(0):
            client = self.clients.get(fd)
            if client is not None:
                self.end(client)

    def send_due(self):
        now = time.monotonic()
        while self.due and self.due[0][0] <= now:
            _, client = self.due.popleft()
            if client.sock is not None and not self.closed_by_bridge(client):
                client.sent += 1
                self.send(client, HEALTH)

    def run(self, open_every):
        next_open = time.monotonic()
        ticks = {"heads": self.every, "bodies": self.every, "continued": self.every, "uploads": TICK,
                 "unread": TICK}
        tick = ticks.get(self.kind)
        act = {"uploads": self.upload, "unread": self.look_at_unread}.get(self.kind, self.trickle)
        next_tick = time.monotonic() + (tick or 0)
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
            if tick and now >= next_tick:
                act()
                next_tick = now + tick
            self.send_due()
            wake = [next_tick if tick else now + 0.05, now + 0.05]
            if open_every:
                wake.append(next_open)
            if self.due:
                wake.append(self.due[0][0])
            for key, mask in self.selector.select(max(0.0, min(wake) - time.monotonic())):
                self.on_event(key.data, mask)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("kind", choices=("heads", "idle", "bodies", "continued", "requests", "uploads", "unread"))
    parser.add_argument("count", type=int)
    parser.add_argument("--token", default="")
    parser.add_argument("--every", type=float, default=4.0)
    parser.add_argument("--open-every", type=float, default=0.0)
    parser.add_argument("--rate", type=int, default=70000)
    parser.add_argument("--pipelined", type=int, default=1)
    args = parser.parse_args()
    pressure = Pressure(args.port, args.kind, args.count, args.token, args.every, args.rate, args.pipelined)
    runner = threading.Thread(target=pressure.run, args=(args.open_every,), daemon=True)
    runner.start()
    sys.stdin.read()
    pressure.stop.set()
    runner.join(timeout=10)
    print(json.dumps({"opened": pressure.opened, "ended": pressure.ended, "answers": pressure.answers,
                      "dropped": pressure.dropped}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
