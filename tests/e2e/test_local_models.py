import os

from harness import E2ETestCase, ROOT
from local_models import LocalModels

FAKES = os.path.join(ROOT, "tests", "fakes")
COMMANDS = ("list_local_models", "run_local_model_chat", "subscription_login", "subscription_logout",
            "subscription_status", "subscription_test", "llama_initialize_model", "llama_is_model_ready",
            "llama_run_inference")


class LocalModelCommands(E2ETestCase):
    def test_a_development_page_is_refused_every_local_model_command(self):
        """The local-model and subscription commands belong to the cloud origin and the local inference ones to no
        page: a page of the development server is refused all nine before anything runs."""
        self.server.root = "local_models.html"
        scratch = self.make_scratch()
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in ("claude", "codex"):
            os.symlink(os.path.join(FAKES, name), os.path.join(bin_dir, name))
        record = os.path.join(scratch, "record.jsonl")
        servers = LocalModels(os.path.join(scratch, "requests.jsonl"))
        lmstudio_port = servers.start("lmstudio", 0)
        self.addCleanup(lambda: [s.shutdown() for s in servers.servers.values()])
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"},
                          env={"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                               "FAKE_CLI_RECORD": record,
                               "KOVA_LMSTUDIO_URL": f"http://127.0.0.1:{lmstudio_port}"})

        found = self.report("local-models", timeout=60)
        self.assertNotIn("error", found, found.get("error"))
        results = found["results"]
        self.assertEqual(sorted(results), sorted(COMMANDS))
        for name in COMMANDS:
            self.assertFalse(results[name]["ok"], name)
            self.assertEqual(results[name]["error"], f"Command {name} is not allowed for this page", name)
        self.assertEqual(found["tokens"], 0)

        # Nothing was started or asked.
        self.assertFalse(os.path.exists(record), "a command-line program was started")
        self.assertFalse(os.path.exists(os.path.join(scratch, "requests.jsonl")), "a model server was asked")
        self.assertNotIn("panicked", app.output())


if __name__ == "__main__":
    import unittest
    unittest.main()
