import json
import os
import time
import unittest

from harness import E2ETestCase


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


if __name__ == "__main__":
    unittest.main()
