import json
import os
import resource
import socket
import stat
import threading
import time
import unittest

from harness import AppSession, E2ETestCase

DEV = {"server_url": "http://127.0.0.1:3000"}
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def request(port, raw, timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class Dribblers:
    """Connections to the bridge that each send `start`, then the byte `drip` every `every` seconds."""

    def __init__(self, port, count, start, drip, every):
        self.sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(start)
            s.setblocking(False)
            self.sockets.append(s)
        self._drip, self._every = drip, every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _trickle(self):
        while not self._stop.wait(self._every):
            for s in self.sockets:
                try:
                    s.send(self._drip)
                except OSError:
                    pass

    def answers(self):
        """What each connection got before the bridge closed it (None: still open after a second)."""
        found = []
        for s in self.sockets:
            s.settimeout(1)
            got = b""
            try:
                while chunk := s.recv(65536):
                    got += chunk
            except socket.timeout:
                got = None
            except OSError:
                pass
            found.append(got)
        return found

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for s in self.sockets:
            s.close()


def tricklers(port, count, token=None):
    """Each sends a head claiming a 2 MiB body for the lead route, then one byte of it every 3.5 s: without the token
    each is refused at once; with it each is a body far below the bridge's minimum rate."""
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n" if token else b""
    head = (b"POST /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth
            + b"Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n")
    return Dribblers(port, count, head, b" ", 3.5)


def open_files_limit(pid):
    """The soft and hard limits on open files of a process."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


class LocalControlServer(E2ETestCase):
    def test_the_set_up_step_starts_the_bridge_and_a_terminated_app_exits_cleanly_mid_request(self):
        app = self.launch()
        descriptor = self.bridge_descriptor(app)
        port, token = descriptor["port"], descriptor["token"]
        self.assertEqual(len(token), 110)
        self.assertEqual(stat.S_IMODE(os.stat(self.bridge_descriptor_path(app)).st_mode), 0o600)
        store = os.path.join(app.home, ".local", "share", "kova-desktop", "sales_agent", "secrets.age")
        self.assertEqual(stat.S_IMODE(os.stat(store).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(store)).st_mode), 0o700)

        status, body = request(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertEqual((status, body), (200, b'{"status":"ok"}'))
        status, body = request(port, b"GET /kova-bridge/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               + b"Authorization: Bearer " + token.encode() + b"\r\n\r\n")
        self.assertEqual((status, body), (200, b'{"bridge":"kova_bridge","status":"ok","version":1}'))

        # One request stops half-way through its body and another in its headers while the app is told to end.
        halfway = socket.create_connection(("127.0.0.1", port))
        halfway.sendall(b"POST /install-pack HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.encode()
                        + b"\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pack_na")
        in_headers = socket.create_connection(("127.0.0.1", port))
        in_headers.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.addCleanup(halfway.close)
        self.addCleanup(in_headers.close)
        app.terminate_app()
        self.assertEqual(app.proc.returncode, 0, app.output())
        self.assertNotIn(token, app.output())

        # The next run in the same home keeps the token and listens on a fresh port.
        second = AppSession(self.display, home=app.home)
        self.sessions.append(second.start())
        self.assertEqual(self.bridge_descriptor(second)["token"], token)


    def measure(self, round_number):
        """Has the page time an asynchronous command and a store write now, and gives what it found."""
        self.server.open_gate(f"measure-{round_number}")
        found = self.server.wait_report(lambda r: r.get("kind") in (f"measured-{round_number}", "load-error"), 60)
        self.assertIsNotNone(found, "the page did not report")
        self.assertNotIn("error", found, found.get("error"))
        return found

    def test_slow_clients_leave_health_and_the_pages_commands_answering(self):
        self.server.root = "bridge_load.html"
        app = self.launch(config=DEV)
        port = self.bridge_descriptor(app)["port"]
        self.report("load-ready", timeout=60)
        # Heads that get a byte every two seconds, each replaced when the bridge gives it up.
        self.start_pressure(port, "heads", 600, every=2)

        begun = time.monotonic()
        health = request(port, HEALTH, timeout=10)
        health_seconds = time.monotonic() - begun
        found = self.measure(0)
        self.assertEqual(health, (200, b'{"status":"ok"}'))
        self.assertLess(health_seconds, 1)
        for name in ("reach", "save"):
            self.assertEqual(found[name]["result"], {"ok": True, "value": None}, name)
            self.assertLess(found[name]["ms"], 1000, name)

    def test_clients_that_trickle_bodies_with_and_without_the_token_leave_health_answering(self):
        self.use_all_open_files(4096, "the test's own connections")
        app = self.launch()
        descriptor = self.bridge_descriptor(app)
        port, token = descriptor["port"], descriptor["token"]
        # Health is asked for every 100 ms while the clients come and while they trickle.
        latencies = []
        stop = threading.Event()

        def probe():
            while not stop.wait(0.1):
                begun = time.monotonic()
                answer = request(port, HEALTH, timeout=10)
                latencies.append((time.monotonic() - begun, answer))

        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        refused = tricklers(port, 1100)
        self.addCleanup(refused.close)
        slow = tricklers(port, 80, token)
        self.addCleanup(slow.close)
        time.sleep(8)
        stop.set()
        prober.join(timeout=20)

        self.assertGreater(len(latencies), 40)
        self.assertTrue(all(answer == (200, b'{"status":"ok"}') for _, answer in latencies))
        slowest = max(seconds for seconds, _ in latencies)
        status, _ = request(port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            + b"Authorization: Bearer " + token.encode() + b"\r\n\r\n", timeout=10)
        self.assertEqual(status, 200)
        self.assertLess(slowest, 1)
        answers = refused.answers()
        self.assertEqual(sum(1 for a in answers if a is not None and a.startswith(b"HTTP/1.1 401 ")), 1100)
        self.assertTrue(all(a is not None and b"\r\nConnection: close\r\n" in a for a in answers))
        # With the token, each that finds room in the body budget is given up for its rate after a grace of seconds,
        # not after its 42 s deadline; the rest wait a second for room and are told when to come again.
        slow_answers = slow.answers()
        timed_out = sum(1 for a in slow_answers if a is not None and a.startswith(b"HTTP/1.1 408 "))
        turned_away = sum(1 for a in slow_answers
                          if a is not None and a.startswith(b"HTTP/1.1 503 ") and b"\r\nRetry-After: 1\r\n" in a)
        self.assertGreater(timed_out, 40)
        self.assertEqual(timed_out + turned_away, 80)

    def test_a_thousand_open_connections_leave_the_pages_store_writes_working(self):
        hard = self.use_all_open_files(4096, "the test's own connections")
        self.server.root = "bridge_load.html"
        # The app starts with the soft limit a desktop session usually gives; the test's own end needs more.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            app = self.launch(config=DEV)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        descriptor = self.bridge_descriptor(app)
        port, token = descriptor["port"], descriptor["token"]
        self.report("load-ready", timeout=60)
        pid = app.app_pid()
        self.start_pressure(port, "heads", 1000, every=2)
        self.assertIsNotNone(self.wait_for(lambda: len(os.listdir(f"/proc/{pid}/fd")) > 1000, timeout=30),
                             "the app holds the connections")

        found = self.measure(0)
        self.assertEqual(found["save"]["result"], {"ok": True, "value": None})
        lead = b'{"company":"Acme"}'
        status, body = request(port, b"POST /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               + b"Authorization: Bearer " + token.encode() + b"\r\nContent-Type: application/json\r\n"
                               + b"Content-Length: " + str(len(lead)).encode() + b"\r\n\r\n" + lead, timeout=10)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["lead"]["company"], "Acme")
        self.assertEqual(open_files_limit(pid), (hard, hard), "the app raised its soft limit to the hard one")


if __name__ == "__main__":
    unittest.main()
