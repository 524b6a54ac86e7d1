import json
import os
import stat
import subprocess
import time
import unittest

from harness import E2ETestCase

CHAT_PAGE = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>chat</title></head><body>
<a id="ext" href="http://127.0.0.1:3001/elsewhere">elsewhere</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<a id="same" href="/app/next">same origin</a>
<script>
function report(kind, data) {
  return fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                            body: JSON.stringify(Object.assign({ kind: kind }, data || {})) });
}
window.addEventListener('load', async function () {
  await window.__KOVA__.core.invoke('notify_page_navigated', { url: location.href });
  document.getElementById('ext').click();
  document.getElementById('mail').click();
  setTimeout(function () { report('still-here', { href: location.href }); }, 1500);
});
</script></body></html>"""

ROOT_REDIRECT = b"""<!DOCTYPE html><html><body><script>location.replace('/app?chatId=1');</script></body></html>"""

KEYS_PAGE = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>keys</title></head>
<body style="background:#fff"><input id="field" autofocus>
<script>
window.addEventListener('load', function () {
  document.getElementById('field').focus();
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                     body: JSON.stringify({ kind: 'keys-ready' }) });
});
</script></body></html>"""


class Shell(E2ETestCase):
    def fake_opener(self, session_dir):
        bin_dir = os.path.join(session_dir, "fakebin")
        os.makedirs(bin_dir, exist_ok=True)
        log = os.path.join(session_dir, "opened.log")
        path = os.path.join(bin_dir, "xdg-open")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
        os.chmod(path, stat.S_IRWXU)
        return bin_dir, log

    def test_chat_session_links_go_to_the_desktop_and_the_window_stays(self):
        self.server.pages["/"] = ("text/html", ROOT_REDIRECT)
        self.server.pages["/app"] = ("text/html", CHAT_PAGE)
        scratch = self.make_scratch()
        bin_dir, log = self.fake_opener(scratch)
        self.launch(config={"server_url": "http://127.0.0.1:3000"},
                    env={"PATH": bin_dir + ":" + os.environ.get("PATH", "")})
        still = self.report("still-here", timeout=60)
        self.assertEqual(still["href"], "http://127.0.0.1:3000/app?chatId=1")
        self.assertTrue(self.wait_for(lambda: os.path.exists(log)))
        with open(log) as f:
            opened = f.read().split()
        self.assertIn("http://127.0.0.1:3001/elsewhere", opened)
        self.assertIn("mailto:someone@example.com", opened)

    def test_alt_alone_toggles_the_menu_bar_and_alt_tab_does_not(self):
        self.server.pages["/"] = ("text/html", KEYS_PAGE)
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"})
        self.report("keys-ready", timeout=60)
        time.sleep(1)
        config_path = os.path.join(app.config_dir, "config.json")

        def menu_bar_flag():
            with open(config_path) as f:
                return json.load(f)["show_menu_bar"]

        env = dict(os.environ, DISPLAY=self.display.name)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kova$"], env=env, capture_output=True,
                                text=True, timeout=10).stdout.split()
        self.assertTrue(window, "no Kova window found")
        # No window manager runs under Xvfb: the pointer over the window and an explicit focus stand in for one.
        subprocess.run(["xdotool", "mousemove", "600", "400"], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "windowfocus", window[-1]], env=env, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+Tab"], env=env, check=True, timeout=10)
        time.sleep(1)
        self.assertFalse(menu_bar_flag())
        subprocess.run(["xdotool", "key", "alt"], env=env, check=True, timeout=10)
        self.assertTrue(self.wait_for(menu_bar_flag), "Alt alone did not show the menu bar")
        time.sleep(0.5)
        self.screenshot("menu-bar-shown")
        subprocess.run(["xdotool", "key", "alt"], env=env, check=True, timeout=10)
        self.assertTrue(self.wait_for(lambda: not menu_bar_flag()))

    def test_new_window_shortcut_opens_a_window_on_the_server(self):
        self.server.pages["/"] = ("text/html", KEYS_PAGE)
        self.launch(config={"server_url": "http://127.0.0.1:3000"})
        self.report("keys-ready", timeout=60)
        env = dict(os.environ, DISPLAY=self.display.name)

        def windows():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kova$"], env=env,
                                   capture_output=True, text=True, timeout=10).stdout.split()
            return found

        self.assertEqual(len(windows()), 1)
        roots_before = sum(1 for r in self.server.requests if r["method"] == "GET" and r["path"] == "/")
        subprocess.run(["xdotool", "mousemove", "600", "400"], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "windowfocus", windows()[-1]], env=env, timeout=10)
        subprocess.run(["xdotool", "key", "ctrl+shift+n"], env=env, check=True, timeout=10)
        self.assertTrue(self.wait_for(lambda: len(windows()) == 2), "no second window")
        # The new window shows the server's root, with no page bridge of its own to call anything.
        self.assertTrue(self.wait_for(
            lambda: sum(1 for r in self.server.requests if r["method"] == "GET" and r["path"] == "/") > roots_before))


if __name__ == "__main__":
    unittest.main()
