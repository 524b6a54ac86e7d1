import json
import os
import stat
import time
import unittest

from harness import AppSession, E2ETestCase


class Lifecycle(E2ETestCase):
    def test_first_run_shows_the_offline_bootstrap_and_saves_window_state_at_exit(self):
        app = self.launch(args=["--debug"])
        config = os.path.join(app.config_dir, "config.json")
        # The first run stores the default cloud address; the cloud is out of reach in this network namespace.
        self.assertTrue(self.wait_for(lambda: os.path.exists(config)), app.output())
        self.assertTrue(self.wait_for(lambda: "event=Finished payload_url=kova://localhost/index.html" in app.output()))
        with open(config) as f:
            stored = json.load(f)
        self.assertEqual(stored["server_url"], "https://app.kova.cloud")
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
        self.assertIn("[KOVA DEBUG] Debug mode enabled", app.output())
        time.sleep(2)
        self.screenshot("bootstrap-offline")

        app.terminate_app()
        state_file = os.path.join(app.config_dir, "window-state.json")
        self.assertTrue(os.path.exists(state_file), app.output())
        with open(state_file) as f:
            state = json.load(f)
        self.assertEqual((state["main"]["width"], state["main"]["height"]), (1200, 800))

    def test_fifos_among_the_files_read_at_start_neither_hang_it_nor_stop_sigterm(self):
        # Each of these was opened blocking before the main loop ran: a black window that ignored SIGTERM.
        for name in ("config.json", "window-state.json", "frontend_debug.log"):
            with self.subTest(name=name):
                app = AppSession(self.display, args=["--debug"])
                self.sessions.append(app)
                os.makedirs(app.config_dir)
                os.mkfifo(os.path.join(app.config_dir, name))
                app.start()
                self.assertTrue(
                    self.wait_for(lambda: "event=Finished payload_url=kova://localhost/index.html" in app.output()),
                    app.output())
                lines = [line for line in app.output().splitlines() if name in line and "Not a regular file" in line]
                self.assertEqual(len(lines), 1, app.output())
                if name == "config.json":
                    self.assertIn("it was moved to", lines[0])
                app.terminate_app()
                self.assertIsNotNone(app.proc.poll())

    def test_what_reading_the_config_completed_is_saved_after_the_first_page_or_at_an_early_exit(self):
        # A file with only a server address gains a node id on its first start; the write waits until the first page
        # has shown, or happens at exit when the app stops before that.
        for stop_early in (False, True):
            with self.subTest(stop_early=stop_early):
                app = AppSession(self.display, args=["--debug"])
                self.sessions.append(app)
                os.makedirs(app.config_dir)
                config = os.path.join(app.config_dir, "config.json")
                with open(config, "w") as f:
                    json.dump({"server_url": "http://127.0.0.1:9"}, f)
                app.start()

                def stored():
                    with open(config) as f:
                        return json.load(f)

                if stop_early:
                    self.assertTrue(self.wait_for(lambda: "[KOVA DEBUG] Debug mode enabled" in app.output()),
                                    app.output())
                    app.terminate_app()
                else:
                    self.assertTrue(self.wait_for(lambda: "node_id" in stored()), app.output())
                    self.assertIn("event=Finished payload_url=kova://localhost/index.html", app.output())
                self.assertTrue(stored()["node_id"].startswith("desktop-node-"), stored())
                self.assertEqual(stored()["server_url"], "http://127.0.0.1:9")
                self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
                if not stop_early:
                    app.terminate_app()

    def test_a_config_that_cannot_be_read_is_kept_aside_and_the_first_run_goes_on(self):
        # A hand edit left a trailing comma: the user's server and project must survive the first-run save.
        broken = ('{\n  "server_url": "http://127.0.0.1:9",\n  "local_projects": [{"id": "p", "name": "mine", '
                  '"path": "/home/me/mine", "connected_at": "c", "last_opened_at": "l"}],\n}\n')
        app = self.launch(config=broken)
        config = os.path.join(app.config_dir, "config.json")

        def stored():
            try:
                with open(config) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        # The bootstrap page's first run stores the cloud address in a new file.
        self.assertTrue(self.wait_for(lambda: (stored() or {}).get("server_url") == "https://app.kova.cloud"),
                        app.output())
        aside = [name for name in os.listdir(app.config_dir) if name.startswith("config.json.unreadable-")]
        self.assertEqual(len(aside), 1, os.listdir(app.config_dir))
        with open(os.path.join(app.config_dir, aside[0])) as f:
            self.assertEqual(f.read(), broken)
        lines = [line for line in app.output().splitlines() if os.path.join(app.config_dir, aside[0]) in line]
        self.assertEqual(len(lines), 1, app.output())
        self.assertIn(config, lines[0])

    def test_what_a_first_run_makes_is_its_users_alone_whatever_the_umask(self):
        # The pages' console output and the file that names the server whose page gets the bridge.
        for umask in (0o000, 0o022):
            with self.subTest(umask=oct(umask)):
                app = AppSession(self.display, args=["--debug"], umask=umask)
                self.sessions.append(app.start())
                config = os.path.join(app.config_dir, "config.json")
                log = os.path.join(app.config_dir, "frontend_debug.log")
                self.assertTrue(self.wait_for(lambda: os.path.exists(config) and os.path.exists(log)), app.output())
                self.assertEqual(stat.S_IMODE(os.stat(app.config_dir).st_mode), 0o700)
                for path in (config, log):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
                app.terminate_app()

    def test_a_config_the_app_could_not_read_back_is_not_saved_and_the_next_start_loads_it(self):
        # Written compact it loads, and it lacks a node id; laid out as the app saves, it would be over the 1 MiB a
        # start reads, and the next start would take it for a broken file.
        projects = [{"id": f"p{i}", "name": f"project {i}", "path": f"/home/me/project-{i}", "connected_at": "c",
                     "last_opened_at": "l"} for i in range(8000)]
        text = json.dumps({"server_url": "http://127.0.0.1:3000", "local_projects": projects}, separators=(",", ":"))
        self.assertLess(len(text), 1 << 20)
        self.assertGreater(len(json.dumps(json.loads(text), indent=2)), 1 << 20)
        first = self.launch(config=text, args=["--debug"])
        config = os.path.join(first.config_dir, "config.json")
        self.assertTrue(self.wait_for(lambda: "Failed to save config: " in first.output()), first.output())
        self.assertIn("a start reads", first.output())
        first.terminate_app()

        asked = len(self.server.requests_to("GET", "/"))
        second = AppSession(self.display, home=first.home, args=["--debug"])
        self.sessions.append(second.start())
        # It shows the configured server, not the first-run page, which would have stored the cloud's address.
        self.assertTrue(self.wait_for(lambda: len(self.server.requests_to("GET", "/")) > asked, timeout=60),
                        second.output())
        self.assertNotIn("Could not use config", second.output())
        with open(config) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual([name for name in os.listdir(first.config_dir) if ".unreadable-" in name], [])
        second.terminate_app()

    def test_back_from_the_first_server_page_ends_on_the_server_again(self):
        # The bootstrap page comes back from the page cache as it left: it must check the server and go on again.
        self.server.root = "back.html"
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"})
        first = self.report("back-landed", timeout=60)
        self.assertEqual(first.get("visits"), 1, first)
        again = self.server.wait_report(lambda r: r.get("kind") == "back-landed" and r.get("visits") == 2, 20)
        self.assertIsNotNone(again, app.output())


if __name__ == "__main__":
    unittest.main()
