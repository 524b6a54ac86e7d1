"""The bridge under pressure that lasts, as a hostile local program makes it, and the HTTP/1.1 rules clients rely
on. Every second of each attack, /health, /kova-bridge/health with the token and a small token POST must each be
answered within a second."""

import socket
import sys
import threading
import time
import unittest

from harness import E2ETestCase

HEALTH = b'{"status":"ok"}'
BRIDGE_HEALTH = b'{"bridge":"kova_bridge","status":"ok","version":1}'


def exchange(port, raw, timeout=12, half_close=False):
    """Sends `raw`, reads until the bridge closes the connection; gives the bytes (None: no end within `timeout`)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except (socket.timeout, ConnectionResetError):
            return None if not got else got
    return got


def answers(raw):
    """The answers one after another in `raw`: (status, headers in lower case, body)."""
    found = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        size = int(headers.get("content-length", "0"))
        found.append((status, headers, rest[:size]))
        raw = rest[size:]
    return found


class Probe:
    """Every second: GET /health, GET /kova-bridge/health with the token, and a small token POST of an outreach
    message, one after another, each timed."""

    def __init__(self, port, token):
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
        message = b'{"message":"probe"}'
        self.requests = [
            ("health", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", HEALTH),
            ("bridge health", b"GET /kova-bridge/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth
             + b"\r\n", BRIDGE_HEALTH),
            ("token POST", b"POST /kova-bridge/outreach/queue HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
             + auth + b"Content-Type: application/json\r\nContent-Length: " + str(len(message)).encode()
             + b"\r\n\r\n" + message, None),
        ]
        self.port = port
        self.results = []  # (name, seconds, status or None)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while True:
            second = time.monotonic()
            for name, raw, body in self.requests:
                begun = time.monotonic()
                try:
                    got = answers(exchange(self.port, raw) or b"")
                except OSError:
                    got = []
                status = got[0][0] if got else None
                if status == 200 and body is not None and got[0][2] != body:
                    status = -1
                self.results.append((name, time.monotonic() - begun, status))
            if self._stop.wait(max(0.0, second + 1 - time.monotonic())):
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)

    def failures(self):
        return [(name, round(seconds, 2), status) for name, seconds, status in self.results
                if status != 200 or seconds >= 1]

    def slowest(self):
        return max(seconds for _, seconds, _ in self.results)


class BridgePressure(E2ETestCase):
    def setUp(self):
        self.use_all_open_files(8192, "3,000 attacking connections")
        super().setUp()

    def bridge(self):
        app = self.launch()
        descriptor = self.bridge_descriptor(app)
        return app, descriptor["port"], descriptor["token"]

    def rss_mib(self, pid):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def hold(self, app, port, token, attack, seconds):
        """Probes for `seconds` under the attack, then ends it; gives the probe, the attack's summary and the app's
        largest resident memory seen."""
        pid = app.app_pid()
        probe = Probe(port, token).start()
        peak = 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            peak = max(peak, self.rss_mib(pid))
            time.sleep(0.5)
        probe.stop()
        summary = attack.finish()
        sys.stderr.write(f"\n  {self.id().rsplit('.', 1)[-1]}: {len(probe.results)} probes, slowest "
                         f"{probe.slowest():.3f} s, app at most {peak:.0f} MiB, attack {summary}\n")
        return probe, summary, peak

    def assert_answered(self, probe, seconds):
        self.assertEqual(probe.failures()[:20], [], "every probe is answered 200 within a second")
        self.assertGreaterEqual(len(probe.results), 3 * (seconds - 2))

    def connections_without_a_head(self, kind):
        app, port, token = self.bridge()
        probe, summary, _ = self.hold(app, port, token, self.start_pressure(port, kind, 3000), 20)
        self.assert_answered(probe, 20)
        # Each was given up for a newcomer, or a trickling head closed with 408 for its rate, well before its deadline.
        self.assertGreater(summary["ended"], 3000)

    def trickling_bodies(self, kind, count, seconds):
        app, port, token = self.bridge()
        probe, summary, _ = self.hold(app, port, token, self.start_pressure(port, kind, count, token, open_every=0.3),
                                      seconds)
        self.assert_answered(probe, seconds)
        self.assertGreater(summary["answers"].get("408", 0), count, summary)

    def test_three_thousand_trickling_heads(self):
        self.connections_without_a_head("heads")

    def test_three_thousand_idle_connections(self):
        self.connections_without_a_head("idle")

    def test_a_hundred_and_fifty_trickling_two_mib_bodies_with_the_token(self):
        self.trickling_bodies("bodies", 150, 50)

    def test_eighty_trickling_bodies_after_100_continue(self):
        self.trickling_bodies("continued", 80, 35)

    def test_the_http_11_rules_clients_rely_on(self):
        app, port, token = self.bridge()
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
        health = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        close = b"Connection: close\r\n"
        pack = b'{"pack_name":"none"}'
        post = (b"POST /install-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"Content-Type: application/json\r\n"
                + b"Content-Length: 20\r\n")
        cases = [
            # name, bytes, half-close after sending them, the statuses of the answers
            ("no Host in HTTP/1.1", b"GET /health HTTP/1.1\r\n\r\n", False, [400]),
            ("two Host fields", health + b"Host: 127.0.0.1\r\n\r\n", False, [400]),
            ("two Host fields in HTTP/1.0", b"GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", False, [400]),
            ("no Host in HTTP/1.0", b"GET /health HTTP/1.0\r\n\r\n", False, [200]),
            ("a NUL in a field value", health + b"X-Note: a\0b\r\n" + close + b"\r\n", False, [400]),
            ("a NUL in the token's value", b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth[:-2] + b"\0\r\n\r\n",
             False, [400]),
            ("HTTP/1.0 with Expect: 100-continue",
             b"POST /install-pack HTTP/1.0\r\n" + auth + b"Content-Type: application/json\r\nContent-Length: 20\r\n"
             + b"Expect: 100-continue\r\n\r\n" + pack, False, [400]),
            ("an empty line before the first request line", b"\r\n" + health + close + b"\r\n", False, [200]),
            ("empty lines before the request after a body",
             post + b"\r\n" + pack + b"\r\n\r\n" + health + close + b"\r\n", False, [400, 200]),
            ("HTTP/1.2 served as 1.1", b"GET /health HTTP/1.2\r\nHost: 127.0.0.1\r\n" + close + b"\r\n", False, [200]),
            ("HTTP/1.2 keeps the connection as 1.1 does",
             b"GET /health HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n" + health + close + b"\r\n", False, [200, 200]),
            ("HTTP/2.0", b"GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", False, [505]),
            ("three requests, then a half-close", health + b"\r\n" + health + b"\r\n" + health + b"\r\n", True,
             [200, 200, 200]),
            ("a request with a body, then a half-close", post + b"\r\n" + pack + health + b"\r\n", True, [400, 200]),
        ]
        failed = []
        for name, raw, half_close, statuses in cases:
            got = exchange(port, raw, timeout=10, half_close=half_close)
            found = answers(got or b"")
            if [status for status, _, _ in found] != statuses or (got is None):
                failed.append((name, [status for status, _, _ in found], statuses, (got or b"")[:200]))
                continue
            # Each case ends its connection: by a refusal, by asking or by HTTP/1.0; after a half-close the last
            # answer may have gone before the client's end arrived.
            if not half_close and found[-1][1].get("connection") != "close":
                failed.append((name, "the last answer does not say Connection: close", found[-1][1]))
        self.assertEqual(failed, [])

        # "100 Continue" goes to an HTTP/1.1 client only.
        for version, continues in ((b"HTTP/1.1", True), (b"HTTP/1.0", False)):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"POST /install-pack " + version + b"\r\nHost: 127.0.0.1\r\n" + auth
                          + b"Content-Type: application/json\r\nContent-Length: 20\r\nExpect: 100-continue\r\n"
                          + close + b"\r\n")
                s.settimeout(1.5)
                try:
                    first = s.recv(65536)
                except socket.timeout:
                    first = b""
                self.assertEqual(first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), continues, version)
                s.settimeout(5)
                s.sendall(pack)
                rest = first[len(b"HTTP/1.1 100 Continue\r\n\r\n"):] if continues else first
                while chunk := s.recv(65536):
                    rest += chunk
                self.assertEqual([status for status, _, _ in answers(rest)], [400], version)


if __name__ == "__main__":
    unittest.main()
