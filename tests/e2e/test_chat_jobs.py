import os

from harness import E2ETestCase, ROOT

FAKES = os.path.join(ROOT, "tests", "fakes")


class ChatJobs(E2ETestCase):
    def test_a_development_page_may_not_start_chat_programs(self):
        """The chat-job commands belong to the cloud origin alone: a page of the development server is refused them
        before anything runs, though it may listen to their events."""
        self.server.root = "chat_jobs.html"
        scratch = self.make_scratch()
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in ("claude", "codex", "wexil"):
            os.symlink(os.path.join(FAKES, name), os.path.join(bin_dir, name))
        record = os.path.join(scratch, "record.jsonl")
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"},
                          env={"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                               "FAKE_CLI_RECORD": record, "FAKE_CLI_SIGNED_OUT": "1"})

        found = self.report("chat-jobs", timeout=60)
        self.assertNotIn("error", found, found.get("error"))
        r = found["results"]
        self.assertTrue(r["listen"]["ok"], r["listen"])
        for name in ("availability", "claudeWithImage", "codex"):
            self.assertFalse(r[name]["ok"], name)
            self.assertIn("not allowed", r[name]["error"], name)
        self.assertEqual(r["events"], 0)

        # Nothing was started, registered or written.
        self.assertFalse(os.path.exists(record), "a chat program was started")
        self.assertFalse(os.path.exists(os.path.join(app.home, ".claude.json")))
        self.assertFalse(os.path.exists(os.path.join(app.home, "tmp", "kova-kelvo-images")))
        self.assertNotIn("Warning: Failed to setup", app.output())


if __name__ == "__main__":
    import unittest
    unittest.main()
