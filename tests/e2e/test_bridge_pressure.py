"""The bridge under pressure that lasts, as a hostile local program makes it, and the HTTP/1.1 rules clients rely
on. Every second of each attack, /health, /kova-bridge/health with the token and a small token POST, each also with a
chunked body, must each be answered within a second."""

import http.client
import os
import socket
import sys
import threading
import time
import unittest

from harness import E2ETestCase

HEALTH = b'{"status":"ok"}'
BRIDGE_HEALTH = b'{"bridge":"kova_bridge","status":"ok","version":1}'
# How far behind its connect a prompt client on a busy machine sends its request: well within the bridge's grace for
# a new connection, and long enough that the bridge has taken the connection before the request is there.
PROMPT_PAUSE = 0.005


def exchange(port, raw, timeout=12, half_close=False, pause=0.0):
    """Sends `raw`, `pause` seconds after the connection is made, reads until the bridge closes the connection; gives
    the bytes (None: no end within `timeout`)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if pause:
            time.sleep(pause)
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


def chunked(head, body):
    """`head` (its lines, without the blank line) with `body` sent as one chunk and the last chunk."""
    return (head + b"Transfer-Encoding: chunked\r\n\r\n" + (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"")
            + b"0\r\n\r\n")


class Probe:
    """Every second, one after another and each timed: GET /health, GET /kova-bridge/health with the token and a small
    token POST of an outreach message, each on a fresh connection and again with a chunked body; where asked, a
    1.5 MiB token POST sent at full speed, which must be answered, 200 or 503, within 2 s, and GET /health on one kept
    connection of python's http.client, which does not retry a request its connection loses."""

    def __init__(self, port, token, upload=False, kept=False, pause=0.0):
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
        close = b"Host: 127.0.0.1\r\nConnection: close\r\n"
        message = b'{"message":"probe"}'
        health = b"GET /health HTTP/1.1\r\n" + close
        bridge_health = b"GET /kova-bridge/health HTTP/1.1\r\n" + close + auth
        post = b"POST /kova-bridge/outreach/queue HTTP/1.1\r\n" + close + auth + b"Content-Type: application/json\r\n"
        # name, bytes, the body of a 200, the statuses that count, the time allowed
        self.requests = [
            ("health", health + b"\r\n", HEALTH, (200,), 1),
            ("bridge health", bridge_health + b"\r\n", BRIDGE_HEALTH, (200,), 1),
            ("token POST", post + b"Content-Length: %d\r\n\r\n" % len(message) + message, None, (200,), 1),
            ("health, chunked", chunked(health, b""), HEALTH, (200,), 1),
            ("bridge health, chunked", chunked(bridge_health, b""), BRIDGE_HEALTH, (200,), 1),
            ("token POST, chunked", chunked(post, message), None, (200,), 1),
        ]
        if upload:
            offer = b'{"offer":"' + b"o" * (3 << 19) + b'"}'
            self.requests.append(
                ("1.5 MiB upload", b"POST /kova-bridge/outreach/draft HTTP/1.1\r\n" + close + auth
                 + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(offer) + offer, None,
                 (200, 503), 2))
        self.kept = kept
        self.pause = pause
        self.port = port
        self.results = []  # (name, seconds, status or None, ok)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _kept_health(self, connection):
        try:
            connection.request("GET", "/health")
            reply = connection.getresponse()
            return reply.status if reply.read() == HEALTH else -1
        except (OSError, http.client.HTTPException) as failure:
            connection.close()
            return type(failure).__name__

    def _run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=12)
        while True:
            second = time.monotonic()
            for name, raw, body, statuses, allowed in self.requests:
                begun = time.monotonic()
                try:
                    got = answers(exchange(self.port, raw, pause=self.pause) or b"")
                except OSError:
                    got = []
                status = got[0][0] if got else None
                if status == 200 and body is not None and got[0][2] != body:
                    status = -1
                seconds = time.monotonic() - begun
                self.results.append((name, seconds, status, status in statuses and seconds < allowed))
            if self.kept:
                begun = time.monotonic()
                status = self._kept_health(connection)
                seconds = time.monotonic() - begun
                self.results.append(("kept health", seconds, status, status == 200 and seconds < 1))
            if self._stop.wait(max(0.0, second + 1 - time.monotonic())):
                connection.close()
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)

    def failures(self):
        return [(name, round(seconds, 2), status) for name, seconds, status, ok in self.results if not ok]

    def slowest(self):
        return max(seconds for _, seconds, _, _ in self.results)

    def rounds(self):
        return sum(1 for result in self.results if result[0] == "health")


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

    def hold(self, app, port, token, attack, seconds, **probing):
        """Probes for `seconds` under the attack, then ends it; gives the probe, the attack's summary and the app's
        largest resident memory seen."""
        pid = app.app_pid()
        probe = Probe(port, token, **probing).start()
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
        self.assertEqual(probe.failures()[:20], [], "every probe is answered in time")
        self.assertGreaterEqual(probe.rounds(), seconds - 2)

    def connections_without_a_head(self, kind):
        app, port, token = self.bridge()
        probe, summary, _ = self.hold(app, port, token, self.start_pressure(port, kind, 3000), 20, kept=True)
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

    def test_three_thousand_kept_connections_asking_without_the_token(self):
        app, port, token = self.bridge()
        probe, summary, _ = self.hold(app, port, token, self.start_pressure(port, "requests", 3000, every=0.06), 20)
        self.assert_answered(probe, 20)
        # Every connection is answered, and a request that came whole is not dropped for a newcomer.
        self.assertGreaterEqual(summary["answers"].get("200", 0), summary["opened"], summary)
        self.assertLess(summary["dropped"], summary["opened"] / 1000, summary)

    def test_three_thousand_token_heads_whose_bodies_never_come(self):
        app, port, token = self.bridge()
        attack = self.start_pressure(port, "bodies", 3000, token, every=3600)
        probe, summary, _ = self.hold(app, port, token, attack, 20, upload=True)
        self.assert_answered(probe, 20)
        # A body that finds no room is told so at once, not given 408 at its deadline.
        self.assertGreater(summary["answers"].get("503", 0), 3000, summary)

    def test_three_hundred_bodies_held_at_the_minimum_rate(self):
        app, port, token = self.bridge()
        attack = self.start_pressure(port, "uploads", 300, token, rate=70000)
        probe, summary, _ = self.hold(app, port, token, attack, 25, upload=True)
        self.assert_answered(probe, 25)

    def never_reading_clients(self, pipelined, pause=0.0):
        """900 clients that ask for a 5.7 MB lead list, `pipelined` times on each connection, and never read it."""
        app, port, token = self.bridge()
        leads = os.path.join(app.home, ".local", "share", "kova-desktop", "kova-bridge", "leads.json")
        os.makedirs(os.path.dirname(leads), exist_ok=True)
        lead = ('{"id":"%d","created_at":"1","updated_at":"1","company":"Co","pain_signals":[],"tools":[],'
                '"fit_notes":"' + "f" * 300 + '","score":1,"status":"new"}')
        with open(leads, "w") as f:
            f.write("[" + ",".join(lead % i for i in range(15000)) + "]")
        attack = self.start_pressure(port, "unread", 900, token, pipelined=pipelined)
        probe, summary, _ = self.hold(app, port, token, attack, 20, pause=pause)
        self.assert_answered(probe, 20)

    def test_nine_hundred_clients_that_never_read_a_large_lead_list(self):
        self.never_reading_clients(1)

    def test_nine_hundred_clients_that_never_read_five_lead_lists_sent_ahead(self):
        # Each client's answers stand still behind the first, and its connection is cut and opened again every few
        # seconds: a client that sends its request right behind its connect must not lose its place to them.
        self.never_reading_clients(5, pause=PROMPT_PAUSE)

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
