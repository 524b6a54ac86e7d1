import os
import unittest

from harness import E2ETestCase, KovaServer, PAGES


class PageBridge(E2ETestCase):
    def test_commands_events_and_refusals_from_the_development_origin(self):
        self.server.root = "bridge.html"
        frame_server = KovaServer(3001, PAGES).start()
        self.addCleanup(frame_server.stop)
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"}, args=["--debug"])

        results = self.report("results", timeout=60).get("results")
        self.assertIsNotNone(results, "the page reported an error")
        self.assertEqual(results["groupA"], {"ok": True, "value": None})
        self.assertFalse(results["groupB"]["ok"])
        self.assertIn("not allowed", results["groupB"]["error"])
        self.assertFalse(results["groupE"]["ok"])
        self.assertIn("not allowed", results["groupE"]["error"])
        self.assertFalse(results["unknown"]["ok"])
        self.assertIn("not found", results["unknown"]["error"])
        self.assertFalse(results["badArgs"]["ok"])
        self.assertIn('key "cols"', results["badArgs"]["error"])
        self.assertIn("spawn_terminal_session", results["badArgs"]["error"])
        self.assertTrue(results["internals"]["ok"])
        self.assertTrue(results["internals"]["value"]["node_id"].startswith("desktop-node-"))

        self.assertEqual(results["echo"]["event"], "e2e-echo")
        self.assertEqual(results["echo"]["payload"], {"x": 1})
        self.assertFalse(results["checkDown"]["ok"])
        self.assertEqual(list(results["offline"]["payload"].keys()), ["reachable", "checked_at_ms", "error"])
        self.assertIsInstance(results["offline"]["payload"]["error"], str)
        self.assertEqual(results["checkUp"], {"ok": True, "value": None})
        self.assertIsNone(results["online"]["payload"]["error"])
        self.assertEqual(results["afterUnlisten"], 0)

        frame = self.report("frame", server=frame_server)
        self.assertFalse(frame["result"]["ok"])
        self.assertIn("not allowed", frame["result"]["error"])
        self.assertFalse(frame["listen"]["ok"])

        log_path = os.path.join(app.config_dir, "frontend_debug.log")
        with open(log_path) as f:
            log = f.read()
        self.assertIn("[INFO] hello from e2e", log)
        self.assertNotIn("NO-CORS-LEAK", log)
        self.assertNotIn("FROM-FRAME", log)
        self.screenshot("bridge-page")


if __name__ == "__main__":
    unittest.main()
