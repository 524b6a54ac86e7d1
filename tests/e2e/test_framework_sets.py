import http.client
import json
import unittest

from harness import E2ETestCase



def not_allowed(command):
    return {"ok": False, "error": f"Command {command} is not allowed for this page"}


class FrameworkSets(E2ETestCase):
    """The framework's own command sets as the app grants them: to its remote pages in window "main" (the built-in
    pages' sets excepted), and to no page in an extra window or in the browser panel."""

    def open_panel(self, app, url):
        descriptor = self.bridge_descriptor(app)
        conn = http.client.HTTPConnection("127.0.0.1", descriptor["port"], timeout=30)
        conn.request("POST", "/kova-bridge/browser/open", body=json.dumps({"url": url}),
                     headers={"Authorization": "Bearer " + descriptor["token"], "Content-Type": "application/json"})
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200, reply.read())
        conn.close()

    def test_remote_pages_hold_the_sets_of_window_main_only(self):
        self.server.root = "framework_sets.html?where=main"
        self.server.pages["/api/vimra/launch"] = self.server.page_for("/framework_sets.html")
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"})

        main = self.report("sets-main", timeout=60)
        results = main["results"]
        self.assertEqual(results["name"], {"ok": True, "value": "Kova"})
        self.assertEqual(results["windows"]["value"][0], "main")
        self.assertEqual(results["join"], {"ok": True, "value": "/a/b"})
        self.assertTrue(results["menu"]["ok"] and isinstance(results["menu"]["value"]["rid"], int), results["menu"])
        self.assertEqual(sorted(results["size"]["value"]), ["height", "width"])
        for name, command in (("platform", "kova:os|platform"), ("message", "kova:dialog|message"),
                              ("state", "kova:window_state|filename"), ("unknown", "kova:nothing|here")):
            self.assertEqual(results[name], not_allowed(command), name)

        # The extra window shows the same page, and every call of it is refused.
        extra = self.report("sets-extra", timeout=60)["results"]
        for name, command in (("name", "kova:app|name"), ("windows", "kova:window|get_all"),
                              ("menu", "kova:menu|new"), ("platform", "kova:os|platform")):
            self.assertEqual(extra[name], not_allowed(command), name)

        # The browser panel has no bridge at all, and a call made by hand reaches nothing.
        self.open_panel(app, "http://127.0.0.1:3000/framework_sets.html?where=panel")
        panel = self.report("sets-panel", timeout=60)
        self.assertEqual(panel, {"kind": "sets-panel", "bridge": False, "raw": {"silent": True}})
        # Every webview is listed with its window: main's own, the panel docked in main, and the extra window's.
        webviews = self.report("webviews", timeout=60)["all"]
        self.assertEqual(len(webviews), 3, webviews)
        self.assertIn({"label": "main", "window": "main"}, webviews)
        self.assertEqual(sum(1 for w in webviews if w["window"] == "main"), 2, webviews)
        self.assertTrue(any(w["label"].startswith("vimra-") and w["window"] == w["label"] for w in webviews), webviews)


if __name__ == "__main__":
    unittest.main()
