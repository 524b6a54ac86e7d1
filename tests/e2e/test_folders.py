import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import E2ETestCase, ROOT

FAKES = os.path.join(ROOT, "tests", "fakes")


class FolderPicker(E2ETestCase):
    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display.name),
                              capture_output=True, text=True, timeout=30)

    def dialog(self, title, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^" + title + "$")
            if found.returncode == 0 and found.stdout.split():
                return found.stdout.split()[0]
            time.sleep(0.2)
        self.fail(f"no dialog titled {title!r}")

    def answer(self, title, *keys, text=None):
        # No window manager runs under Xvfb: focus the dialog directly and type through XTEST.
        window = self.dialog(title)
        self.xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)
        if text is not None:
            # Out of the recent-files view first (there the accept button stays insensitive), then type the path.
            self.xdotool("key", "alt+Home")
            time.sleep(0.5)
            self.xdotool("key", "ctrl+l")
            time.sleep(0.3)
            self.xdotool("type", "--delay", "20", text)
            time.sleep(0.3)
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.5)

    def test_the_native_chooser_answers_through_its_response(self):
        self.server.root = "folders.html"
        folder = tempfile.mkdtemp(prefix="kova-e2e-pick-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "README"), "w") as f:
            f.write("not empty")
        argv_file = os.path.join(folder, "..", os.path.basename(folder) + "-zenity.jsonl")
        self.addCleanup(lambda: os.path.exists(argv_file) and os.remove(argv_file))
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"},
                          env={"PATH": FAKES + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                               "FAKE_ZENITY_MODE": "yes", "FAKE_ZENITY_ARGV_FILE": argv_file})

        self.report("opening", timeout=60)
        self.answer("Choose a local project folder", "Escape")
        self.assertEqual(self.report("pick")["result"], {"ok": True, "value": None})
        self.assertIn("[desktop-folder-picker] opening dialog: Choose a local project folder", app.output())
        self.assertIn("[desktop-folder-picker] callback fired; has value = false", app.output())
        self.assertIn("[desktop-folder-picker] dialog closed without selection", app.output())

        self.server.wait_report(lambda r: r.get("kind") == "opening" and r.get("step") == "connect", 30)
        self.answer("Connect a local project folder", "Return", text=folder)
        connected = self.report("connect")["result"]
        self.assertTrue(connected["ok"], connected)
        self.assertEqual(connected["value"]["path"], os.path.realpath(folder))
        self.assertIn("[desktop-folder-picker] selected path: ", app.output())
        with open(argv_file) as f:
            asked = [json.loads(line) for line in f]
        self.assertEqual(len(asked), 1)
        self.assertIn("--title=Use existing project folder?", asked[0])

        listed = self.report("listed")["result"]
        self.assertEqual([p["id"] for p in listed["value"]], [connected["value"]["id"]])
        with open(os.path.join(app.config_dir, "config.json")) as f:
            stored = json.load(f)
        self.assertEqual(stored["local_project"]["path"], os.path.realpath(folder))


if __name__ == "__main__":
    unittest.main()
