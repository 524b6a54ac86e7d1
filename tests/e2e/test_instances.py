import hashlib
import json
import os
import shutil
import socket
import time
import unittest

from harness import AppSession, E2ETestCase

# Complete, so the first start has nothing of its own to save back.
DEV = {"server_url": "http://127.0.0.1:3000", "node_id": "desktop-node-e2e"}
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def health(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(HEALTH)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1])


def snapshot(folder):
    """Every file below `folder` with a digest of its bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


class SecondStart(E2ETestCase):
    """A second start with the running app's folders never runs beside it."""

    def start_first(self, **kwargs):
        first = self.launch(config=DEV, **kwargs)
        descriptor = self.bridge_descriptor(first)
        self.assertTrue(self.wait_for(lambda: self.visible_windows("Kova")), first.output())
        # Let what the first start saves on its own settle before its files are compared.
        time.sleep(2)
        return first, descriptor

    def second_start(self, first, **kwargs):
        second = AppSession(self.display, home=first.home, args=["--debug"], **kwargs)
        self.sessions.append(second)
        begun = time.monotonic()
        second.start()
        second.proc.wait(timeout=30)
        return second, time.monotonic() - begun

    def assert_first_untouched(self, first, descriptor, data_before, config_before):
        self.assertIsNone(first.proc.poll(), first.output())
        with open(self.bridge_descriptor_path(first)) as f:
            self.assertEqual(json.load(f), descriptor)
        self.assertEqual(health(descriptor["port"]), 200)
        self.assertEqual(snapshot(os.path.join(first.home, ".local", "share", "kova-desktop")), data_before)
        self.assertEqual(snapshot(first.config_dir), config_before)
        # The second start's --debug reached nothing of the first's.
        self.assertNotIn("[KOVA DEBUG]", first.output())
        self.assertFalse(os.path.exists(os.path.join(first.config_dir, "frontend_debug.log")))

    def test_on_the_same_bus_it_shows_the_running_window_and_ends(self):
        bus = self.session_bus()
        first, descriptor = self.start_first(bus=bus)
        data_before = snapshot(os.path.join(first.home, ".local", "share", "kova-desktop"))
        config_before = snapshot(first.config_dir)
        # Hidden behind the desktop's back, the running window must come back when the second start hands over.
        windows = self.visible_windows("Kova")
        self.assertEqual(len(windows), 1)
        os.system(f"DISPLAY={self.display.name} xdotool windowunmap {windows[0]}")
        self.assertTrue(self.wait_for(lambda: not self.visible_windows("Kova"), timeout=10))

        second, seconds = self.second_start(first, bus=bus)
        self.assertEqual(second.proc.returncode, 0, second.output())
        self.assertLess(seconds, 10, second.output())
        self.assertEqual(self.wait_for(lambda: self.visible_windows("Kova"), timeout=10), windows, second.output())
        self.assert_first_untouched(first, descriptor, data_before, config_before)
        self.assertNotIn("[KOVA LOCAL CONTROL]", second.output())

    def test_on_another_bus_it_is_refused_with_a_message(self):
        first, descriptor = self.start_first()
        data_before = snapshot(os.path.join(first.home, ".local", "share", "kova-desktop"))
        config_before = snapshot(first.config_dir)

        second, _ = self.second_start(first)
        self.assertNotEqual(second.proc.returncode, 0, second.output())
        data_dir = os.path.join(first.home, ".local", "share", "kova-desktop")
        self.assertIn(f"Kova is already running with the data folder {data_dir}", second.output())
        self.assertNotIn("[KOVA LOCAL CONTROL]", second.output())
        self.assertEqual(len(self.visible_windows("Kova")), 1)
        self.assert_first_untouched(first, descriptor, data_before, config_before)

        # Once the first has ended, a start runs again.
        first.terminate_app()
        third = AppSession(self.display, home=first.home)
        self.sessions.append(third.start())
        self.assertEqual(self.bridge_descriptor(third)["token"], descriptor["token"])

    def test_a_cleared_or_replaced_data_folder_still_keeps_a_second_start_out(self):
        # The page's store clear removes the whole data folder; a user may put back a copy of it. Neither may let a
        # second start take the running app's place.
        def clear_from_the_page(first, data):
            self.server.open_gate("clear")
            self.assertEqual(self.report("store-cleared")["cleared"], {"ok": True, "value": None})
            # Only the running bridge's descriptor, written again, stands in the folder the clear removed.
            self.assertEqual(os.listdir(data), ["kova-desktop-bridge.json"])

        def put_back_a_copy(first, data):
            shutil.copytree(data, data + ".copy", symlinks=True)
            shutil.rmtree(data)
            os.rename(data + ".copy", data)

        for name, page, change in (("cleared by the page", "clear_store.html", clear_from_the_page),
                                   ("replaced by a copy", None, put_back_a_copy)):
            with self.subTest(name):
                self.server.root = page
                bus = self.session_bus()
                first, descriptor = self.start_first(bus=bus)
                data = os.path.join(first.home, ".local", "share", "kova-desktop")
                change(first, data)

                second, seconds = self.second_start(first, bus=bus)
                self.assertEqual(second.proc.returncode, 0, second.output())
                self.assertLess(seconds, 10, second.output())
                self.assertNotIn("[KOVA LOCAL CONTROL]", second.output())
                self.assertIsNone(first.proc.poll(), first.output())
                # The descriptor, written again after the clear or in the copy, names the running bridge.
                with open(self.bridge_descriptor_path(first)) as f:
                    self.assertEqual(json.load(f), descriptor)
                self.assertEqual(health(descriptor["port"]), 200)
                first.terminate_app()

    def test_a_start_that_finds_its_name_taken_says_so_and_takes_it_once_freed(self):
        # Any program may hold the name first; here an app of other folders does.
        bus = self.session_bus()
        holder, _ = self.start_first(bus=bus)
        app = self.launch(config=DEV, bus=bus)
        self.bridge_descriptor(app)
        said = "could not take the name cloud.kova.desktop on the session bus: another program holds it"
        self.assertIn(said, app.output())

        holder.terminate_app()
        self.assertTrue(self.wait_for(lambda: "now holds the name cloud.kova.desktop" in app.output(), timeout=10),
                        app.output())
        second, seconds = self.second_start(app, bus=bus)
        self.assertEqual(second.proc.returncode, 0, second.output())
        self.assertLess(seconds, 10, second.output())
        self.assertNotIn("[KOVA LOCAL CONTROL]", second.output())

    def test_a_start_sharing_only_the_configuration_folder_does_not_run_beside(self):
        # Both would hold config.json in memory, and each one's save would undo the other's.
        bus = self.session_bus()
        first, descriptor = self.start_first(bus=bus)
        other_data = os.path.join(first.home, "other-data")
        second, _ = self.second_start(first, bus=bus, env={"XDG_DATA_HOME": other_data})
        self.assertNotEqual(second.proc.returncode, 0, second.output())
        self.assertIn(f"Kova is already running with the configuration folder {first.config_dir}", second.output())
        self.assertNotIn("[KOVA LOCAL CONTROL]", second.output())
        self.assertFalse(os.path.exists(os.path.join(other_data, "kova-desktop")))
        self.assertEqual(health(descriptor["port"]), 200)


if __name__ == "__main__":
    unittest.main()
