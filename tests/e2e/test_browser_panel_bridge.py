import http.client
import json
import os
import subprocess
import threading
import time
import unittest

from harness import E2ETestCase


# Flat pages of one colour each, so a screenshot tells which one shows where.
COLOURS = {"main": (32, 64, 192), "a": (200, 30, 30), "b": (30, 160, 60), "c": (240, 200, 0)}


def page(name, report=False):
    r, g, b = COLOURS[name]
    script = ""
    if report:
        script = ("<script>window.addEventListener('load', function () { fetch('/report', { method: 'POST', "
                  "headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ kind: 'main-ready' }) "
                  "}); });</script>")
    return ("text/html", (f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{name}</title></head>"
                          f"<body style='margin:0;background:rgb({r},{g},{b})'>{script}</body></html>").encode())


class BrowserPanelBridge(E2ETestCase):
    def bridge(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        reply = conn.getresponse()
        status, text = reply.status, reply.read().decode()
        conn.close()
        return status, json.loads(text)

    def panel_gets(self, name):
        return len(self.server.requests_to("GET", "/panel/" + name))

    def window_geometry(self):
        env = dict(os.environ, DISPLAY=self.display.name)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kova$"], env=env,
                                capture_output=True, text=True, timeout=10).stdout.split()
        self.assertTrue(window, "no Kova window found")
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window[-1]], env=env, capture_output=True,
                               text=True, timeout=10).stdout
        values = dict(line.split("=", 1) for line in shell.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def region_colour(self, shot, x, y, width, height):
        """The one colour of a region of the screenshot, or None when it holds more than one."""
        crop = f"{width}x{height}+{x}+{y}"
        count = subprocess.run(["convert", shot, "-crop", crop, "-format", "%k", "info:"], check=True,
                               capture_output=True, text=True).stdout.strip()
        if count != "1":
            return None
        rgb = subprocess.run(["convert", shot, "-crop", crop, "-scale", "1x1!", "-format",
                              "%[fx:round(255*r)],%[fx:round(255*g)],%[fx:round(255*b)]", "info:"],
                             check=True, capture_output=True, text=True).stdout.strip()
        return tuple(int(v) for v in rgb.split(","))

    def assert_panel_region_shows(self, name, colour):
        x, y, width, height = self.window_geometry()
        self.assertEqual((width, height), (1200, 800))
        time.sleep(1.0)
        shot = self.screenshot(name)
        # The panel's 408 px on the right of the window, away from the edges.
        self.assertEqual(self.region_colour(shot, x + 800, y + 20, 390, 760), colour, name)

    def test_a_tool_drives_the_panel_through_the_bridge(self):
        self.server.pages["/"] = page("main", report=True)
        for name in ("a", "b", "c"):
            self.server.pages["/panel/" + name] = page(name)
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"})
        self.report("main-ready", timeout=60)
        descriptor = self.bridge_descriptor(app)
        self.port, self.token = descriptor["port"], descriptor["token"]
        base = "http://127.0.0.1:3000/panel/"

        self.assertEqual(self.bridge("GET", "/kova-bridge/browser/status"),
                         (200, {"automation": "panel_open_navigate_status_v1", "ok": True, "open": False,
                                "surface": "webkitgtk_child_webview"}))
        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/navigate", {}),
                         (400, {"error": "url is required", "ok": False}))
        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/navigate", {"url": base + "c"}),
                         (500, {"error": "Browser panel is not open", "ok": False}))

        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/open", {"url": base + "a"}),
                         (200, {"ok": True, "open": True}))
        self.assertTrue(self.wait_for(lambda: self.panel_gets("a") == 1), "page A was not loaded")
        self.assert_panel_region_shows("panel-a", COLOURS["a"])
        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/open", {"url": base + "b"}),
                         (200, {"ok": True, "open": True}))
        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/open", {"url": "ftp://files.example/"}),
                         (200, {"ok": True, "open": True}))

        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/toggle", {}), (200, {"ok": True, "open": False}))
        self.assert_panel_region_shows("panel-hidden", COLOURS["main"])
        self.assertEqual(self.panel_gets("b"), 0, "an open of an existing panel loaded its address")

        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/navigate", {"url": base + "c"}),
                         (200, {"ok": True}))
        self.assertTrue(self.wait_for(lambda: self.panel_gets("c") == 1), "page C was not loaded")
        self.assertFalse(self.bridge("GET", "/kova-bridge/browser/status")[1]["open"])
        self.assert_panel_region_shows("panel-still-hidden", COLOURS["main"])

        self.assertEqual(self.bridge("POST", "/kova-bridge/browser/toggle", {"url": base + "b"}),
                         (200, {"ok": True, "open": True}))
        self.assert_panel_region_shows("panel-c", COLOURS["c"])
        self.assertEqual(self.panel_gets("a"), 1)
        self.assertEqual(self.panel_gets("b"), 0)

        lines = [line for line in app.output().splitlines() if line.startswith("[kova-bridge]")]
        self.assertEqual(lines, [
            '[kova-bridge] browser_navigate url=' + base + 'c',
            '[kova-bridge] browser_open url=Some("' + base + 'a")',
            '[kova-bridge] browser_open url=Some("' + base + 'b")',
            '[kova-bridge] browser_open url=Some("ftp://files.example/")',
            '[kova-bridge] browser_toggle url=None',
            '[kova-bridge] browser_navigate url=' + base + 'c',
            '[kova-bridge] browser_toggle url=Some("' + base + 'b")',
        ])

        # Tools keep toggling while the app is told to end: none of their requests holds the exit.
        stop = threading.Event()
        answers = []

        def keep_toggling():
            while not stop.is_set():
                try:
                    answers.append(self.bridge("POST", "/kova-bridge/browser/toggle", {})[0])
                except (OSError, http.client.HTTPException, ValueError):
                    answers.append("gone")
        tools = [threading.Thread(target=keep_toggling) for _ in range(4)]
        for tool in tools:
            tool.start()
        self.assertTrue(self.wait_for(lambda: len(answers) >= 8), "no toggles answered")
        try:
            app.terminate_app(timeout=20)
        finally:
            stop.set()
            for tool in tools:
                tool.join(timeout=60)
        self.assertEqual(app.proc.returncode, 0, app.output())
        self.assertTrue(set(answers) <= {200, 500, "gone"}, answers)


if __name__ == "__main__":
    unittest.main()
