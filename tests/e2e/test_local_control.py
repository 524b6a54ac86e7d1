import json
import os
import re
import shutil
import socket
import stat
import unittest

from harness import AppSession, E2ETestCase

STARTED = re.compile(r"\[KOVA LOCAL CONTROL\] Server started on 127\.0\.0\.1:(\d+)\n")


def request(port, raw, timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class LocalControlServer(E2ETestCase):
    def descriptor_path(self, app):
        return os.path.join(app.home, ".local", "share", "kova-desktop", "kova-desktop-bridge.json")

    def started(self, app):
        found = self.wait_for(lambda: STARTED.search(app.output()), timeout=90)
        self.assertIsNotNone(found, app.output())
        with open(self.descriptor_path(app)) as f:
            descriptor = json.load(f)
        self.assertEqual(descriptor["port"], int(found.group(1)))
        return descriptor

    def test_the_set_up_step_starts_the_bridge_and_a_terminated_app_exits_cleanly_mid_request(self):
        app = self.launch()
        descriptor = self.started(app)
        port, token = descriptor["port"], descriptor["token"]
        self.assertEqual(len(token), 110)
        self.assertEqual(stat.S_IMODE(os.stat(self.descriptor_path(app)).st_mode), 0o600)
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
        second = AppSession(self.display)
        shutil.rmtree(second.home)
        second.home, second.log_path = app.home, os.path.join(app.home, "second-run.log")
        self.sessions.append(second.start())
        self.assertEqual(self.started(second)["token"], token)


if __name__ == "__main__":
    unittest.main()
