"""The page bridge under a page's own strict policy, and the ways a page might try to borrow another origin."""

import os
import subprocess
import unittest

from harness import E2ETestCase, KovaServer, PAGES

DEV = {"server_url": "http://127.0.0.1:3000"}


def refused(result):
    """A call that did not run: no bridge in that frame, or the host's refusal."""
    return result.get("bridge") is False or (result.get("ok") is False and "not allowed" in result.get("error", ""))


class BridgeAttacks(E2ETestCase):
    def test_a_page_whose_policy_allows_no_other_connection_still_calls_and_hears_events(self):
        self.server.root = "csp.html"
        self.server.page_headers["/csp.html"] = {
            "Content-Security-Policy": "default-src 'self'; connect-src 'self'; script-src 'self' 'unsafe-inline'"}
        self.launch(config=DEV)
        found = self.report("csp", timeout=60)
        self.assertNotIn("error", found, found.get("error"))
        self.assertTrue(found["call"]["node_id"].startswith("desktop-node-"), found)
        self.assertEqual(found["event"], {"through": "the policy"})

    def test_every_frame_and_trick_gets_only_the_grants_of_its_own_origin(self):
        other = KovaServer(3001, PAGES).start()
        self.addCleanup(other.stop)
        self.server.root = "attacks.html"
        app = self.launch(config=DEV, args=["--debug"])
        found = self.report("attacks", timeout=60)
        self.assertNotIn("error", found, found.get("error"))
        r = found["results"]
        frames = r["frames"]
        dev = "http://127.0.0.1:3000"
        # Frames that inherit the page's origin are the page; opaque and foreign ones hold nothing.
        for kind in ("srcdoc", "blob"):
            self.assertEqual(frames[kind]["origin"], dev, kind)
            self.assertEqual(frames[kind]["result"], {"ok": True, "value": None}, kind)
        for kind in ("sandboxed", "data"):
            self.assertEqual(frames[kind]["origin"], "null", kind)
            self.assertTrue(refused(frames[kind]["result"]), (kind, frames[kind]))
        self.assertEqual(frames["cross"]["origin"], "http://127.0.0.1:3001")
        self.assertTrue(refused(frames["cross"]["result"]), frames["cross"])
        if r["blankBridge"]:
            self.assertEqual(r["blank"], {"ok": True, "value": None})
        self.assertFalse(r["webkitVisible"], "the page's world can see the message handlers")
        status, _, body = r["forgedEvent"].partition("\n")
        self.assertEqual(status, "403", r["forgedEvent"])
        self.assertIn("not allowed", body)
        self.assertFalse(r["redefinedBuiltIn"]["ok"])
        self.assertIn("not allowed", r["redefinedBuiltIn"]["error"])
        self.assertTrue(r["redefinedGranted"]["ok"], r["redefinedGranted"])

        self.report("ready-to-open", timeout=30)
        env = dict(os.environ, DISPLAY=self.display.name)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kova$"], env=env,
                                capture_output=True, text=True, timeout=10).stdout.split()
        self.assertTrue(window, "no Kova window found")
        self.screenshot("attacks-before-click")
        # No window manager runs under Xvfb: the pointer over the window and an explicit focus stand in for one.
        subprocess.run(["xdotool", "mousemove", "600", "400"], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "windowfocus", window[-1]], env=env, timeout=10)
        subprocess.run(["xdotool", "click", "1"], env=env, check=True, timeout=10)
        clicked = self.report("clicked", timeout=30)
        self.assertFalse(clicked["opened"], "window.open gave the page a window")
        # Had a document of the other origin been made for it, it would have asked for its page by now.
        self.assertIsNone(other.wait_report(lambda r: r.get("kind") == "framed-opened", 3))
        self.assertEqual([q for q in other.requests if "kind=opened" in q["path"]], [])

        with open(os.path.join(app.config_dir, "frontend_debug.log")) as f:
            log = f.read()
        for kind in ("srcdoc", "blob"):
            self.assertIn(f"FRAME-{kind}", log)
        for kind in ("sandboxed", "data", "cross", "opened"):
            self.assertNotIn(f"FRAME-{kind}", log)


if __name__ == "__main__":
    unittest.main()
