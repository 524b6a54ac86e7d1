import json
import os
import shutil
import tempfile
import time
import unittest

from harness import E2ETestCase, KovaServer, PAGES, ROOT

from kova_server import DROP

FAKES = os.path.join(ROOT, "tests", "fakes")
CONFIG = {"server_url": "http://127.0.0.1:3000"}


def page(name):
    with open(os.path.join(PAGES, name), "rb") as f:
        return "text/html; charset=utf-8", f.read()


class PageScripts(E2ETestCase):
    def results(self, kind, timeout=60):
        found = self.report(kind, timeout=timeout)
        self.assertNotIn("error", found, found.get("error"))
        return found.get("results", found)

    def fake_opener(self):
        """The environment that puts the recording xdg-open first on PATH, and the file it records to."""
        scratch = tempfile.mkdtemp(prefix="kova-e2e-opener-")
        self.addCleanup(shutil.rmtree, scratch, True)
        log = os.path.join(scratch, "xdg-open.log")
        return {"PATH": FAKES + ":" + os.environ["PATH"], "KOVA_FAKE_XDG_OPEN_LOG": log}, log

    def opened(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]

    # --- connectivity overlay --------------------------------------------------------------------------------------
    def test_overlay_follows_the_server_and_its_buttons(self):
        self.server.root = "overlay.html"
        self.launch(config=CONFIG)
        shown = self.report("overlay-shown", timeout=60)
        self.assertEqual(shown["state"], {"overlay": True, "banner": False, "detail": "No connection to app.kova.cloud"})
        self.screenshot("page-scripts-overlay")
        self.server.open_gate("overlay-shot")
        self.report("banner-shown")
        self.screenshot("page-scripts-banner")
        self.server.open_gate("banner-shot")

        r = self.results("overlay-results", timeout=90)
        hidden = {"overlay": False, "banner": False}
        self.assertEqual({k: r["initial"][k] for k in hidden}, hidden)
        self.assertEqual(r["initial"]["detail"], "Checking your connection\u2026")
        self.assertEqual(r["checksAtInstall"], 1)
        self.assertEqual(r["listens"], ["kova://connectivity-changed"])
        self.assertFalse(r["pageCheckWhileDown"])
        parts = r["parts"]
        self.assertTrue(parts["parent"] and parts["bannerParent"])
        self.assertEqual((parts["zIndex"], parts["bannerZIndex"], parts["position"]), ("2147483647", "2147483646", "fixed"))
        for text in ("Reconnecting to Kova", "No connection to app.kova.cloud", "Retry Now"):
            self.assertIn(text, parts["text"])
        self.assertEqual(parts["dismissText"], "\u2715")
        self.assertEqual(parts["dismissTitle"], "Keep using Kova while reconnecting")
        self.assertEqual(parts["retryText"], "Retry Now")
        self.assertTrue(parts["logoIsDataUri"])
        self.assertEqual(parts["logoSize"], [200, 200, 64])
        self.assertEqual(parts["bannerText"], "Offline \u2014 reconnecting\u2026")

        down = {"overlay": True, "banner": False, "detail": "No connection to app.kova.cloud"}
        self.assertEqual(r["dismissed"], dict(down, overlay=False, banner=True))
        self.assertEqual(r["bannerClicked"], down)
        self.assertEqual(r["retryWhileDown"], down)
        self.assertTrue(r["pageCheckWhenBack"])
        self.assertEqual(r["back"], dict(down, overlay=False))
        self.assertEqual(r["nextOutage"], down)
        self.assertEqual(r["retriedChecks"], 1)
        self.assertEqual(r["retried"], dict(down, overlay=False))

    def test_overlay_stays_out_of_the_bootstrap_page(self):
        # The real bootstrap page while the server is away: its own offline state, not the overlay (see the screenshot).
        self.server.root = "bootstrap_flag.html"
        self.server.drop_probes = True
        app = self.launch(config=CONFIG, args=["--debug"])
        finished = "event=Finished payload_url=kova://localhost/index.html"
        self.assertTrue(self.wait_for(lambda: finished in app.output()), app.output())
        self.assertTrue(self.wait_for(lambda: len(self.server.requests_to("HEAD", "/")) >= 2), app.output())
        self.screenshot("page-scripts-bootstrap-offline")
        # Once the server answers, the bootstrap page moves on to a page that marks itself as the bootstrap page: it
        # gets the overlay's guard and nothing else, no check and no listener.
        self.server.drop_probes = False
        flagged = self.results("flagged")
        self.assertTrue(flagged["overlayGuard"])
        self.assertFalse(flagged["overlay"] or flagged["banner"])
        self.assertNotIn("check_server_reachable", flagged["commands"])
        self.assertNotIn("kova:event|listen", flagged["commands"])

    # --- console capture -------------------------------------------------------------------------------------------
    def read_log(self, app):
        path = os.path.join(app.config_dir, "frontend_debug.log")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_console_output_and_uncaught_errors_reach_the_debug_log(self):
        self.server.root = "console.html"
        app = self.launch(config=CONFIG, args=["--debug"])
        done = self.results("console-done")
        self.assertTrue(done["capture"])
        expected = [
            '[LOG] e2e-log {"n":1} [2,"three"]',
            "[WARN] e2e-warn",
            # The stack follows on the same line: a line break in a message is written as an escape.
            "[ERROR] TypeError: e2e-error\\n",
            "[INFO] e2e-info <b>markup</b>",
            "[DEBUG] e2e-debug",
            "[ERROR] [uncaught] RangeError: e2e-uncaught at http://127.0.0.1:3000/:",
            "[ERROR] [unhandled rejection] e2e-rejection",
        ]
        log = self.wait_for(lambda: (lambda text: text if text and all(e in text for e in expected) else None)(
            self.read_log(app)), timeout=20)
        self.assertIsNotNone(log, self.read_log(app))
        levels = [args["level"] for args in done["logged"]]
        self.assertEqual(levels[:5], ["log", "warn", "error", "info", "debug"])

    def test_console_is_not_captured_outside_debug_mode(self):
        self.server.root = "console.html"
        app = self.launch(config=CONFIG)
        done = self.results("console-done")
        self.assertFalse(done["capture"])
        self.assertEqual(done["logged"], [])
        self.assertIsNone(self.read_log(app))

    # --- menu keys -------------------------------------------------------------------------------------------------
    def test_menu_keys_call_the_toggles_and_alt_tab_does_not(self):
        self.server.root = "keys.html"
        self.launch(config=CONFIG)
        r = self.results("keys")
        self.assertEqual(r["altTab"], [])
        self.assertTrue(r["altAlonePrevented"])
        self.assertEqual(r["altAlone"], ["toggle_menu_bar"])
        self.assertTrue(r["f11Prevented"])
        self.assertEqual(r["f11"], ["toggle_menu_bar", "toggle_fullscreen"])

    # --- waiting-on-verification patch -----------------------------------------------------------------------------
    def test_verification_page_gets_resend_and_sign_out_actions(self):
        self.server.pages["/"] = ("text/html", b"<script>location.replace('/auth/waiting-on-verification')</script>")
        self.server.pages["/auth/waiting-on-verification"] = page("verification.html")
        for path in ("/auth/login", "/auth/signup"):
            self.server.pages[path] = page("landing.html")
        json_type = "application/json"
        self.server.post_responses["/api/auth/request-verify-token"] = [
            (400, json_type, json.dumps({"detail": '<img src=x onerror="window.__pwned=1">Too soon'})),
            (500, "text/plain", "upstream broke"),
            (422, json_type, json.dumps({"detail": "   "})),
            DROP,
            (200, json_type, "{}"),
        ]
        self.server.post_responses["/auth/logout"] = [(200, json_type, "{}")]
        self.launch(config=CONFIG)

        r = self.results("verification-first", timeout=60)
        replacement = "If you don't see anything, request another verification email."
        self.assertFalse(r["panelBeforeContent"])
        self.assertEqual(r["card"], {"text": replacement, "children": 0})
        self.assertTrue(r["panel"]["parentIsBody"])
        self.assertEqual(r["panel"]["texts"],
                         ["Verification options", "Resend email", "Back to login", "Create a new account", ""])
        self.assertEqual((r["panel"]["position"], r["panel"]["zIndex"], r["panel"]["width"]), ("fixed", "2147483647", 340))
        enabled = {"label": "Resend email", "disabled": False, "opacity": "1", "cursor": "pointer"}
        sending = {"label": "Sending...", "disabled": True, "opacity": "0.6", "cursor": "not-allowed"}
        self.assertEqual(r["initial"], enabled)
        prefix = "Failed to send verification email: "
        for key, status in (("badDetail", prefix + '<img src=x onerror="window.__pwned=1">Too soon'),
                            ("notJson", prefix + "unknown error"), ("blankDetail", prefix + "unknown error")):
            self.assertEqual(r[key], {"sending": sending, "status": status, "after": enabled}, key)
        self.assertEqual(r["injected"], {"images": 0, "statusChildren": 0, "pwned": False})
        self.assertTrue(r["dropped"]["status"].startswith(prefix), r["dropped"])
        self.assertNotEqual(r["dropped"]["status"], prefix + "unknown error")
        cooling = {"label": "Resend email in 5:00", "disabled": True, "opacity": "0.6", "cursor": "not-allowed"}
        self.assertEqual(r["success"], {"sending": sending, "status": "Verification email sent.", "after": cooling})
        now = 1700000000000
        self.assertEqual(r["stored"], str(now + 300000))
        self.assertEqual(r["clickDuringCooldown"], cooling)
        labels = {stored: (got["label"], got["stored"]) for stored, got in r["labels"]}
        self.assertEqual(labels, {
            str(now + 245000): ("Resend email in 4:05", str(now + 245000)),
            str(now + 244001): ("Resend email in 4:05", str(now + 244001)),
            str(now + 60000): ("Resend email in 1:00", str(now + 60000)),
            str(now + 9000): ("Resend email in 0:09", str(now + 9000)),
            str(now + 1): ("Resend email in 0:01", str(now + 1)),
            "abc": ("Resend email", "abc"),
            str(now): ("Resend email", None),
            None: ("Resend email", None),
        })

        self.assertEqual(self.report("verification-reloaded")["button"], cooling)
        self.screenshot("page-scripts-verification")
        self.server.open_gate("panel-shot")
        self.assertEqual(self.report("landed")["href"], "http://127.0.0.1:3000/auth/signup?disableAutoRedirect=true")
        self.report("verification-signup")
        login = self.wait_for(lambda: [rep for rep in self.server.reports
                                       if rep.get("kind") == "landed" and "/auth/login" in rep["href"]])
        self.assertEqual(login[0]["href"], "http://127.0.0.1:3000/auth/login?disableAutoRedirect=true")
        self.assertFalse(login[0]["panel"])

        sent = self.server.requests_to("POST", "/api/auth/request-verify-token")
        self.assertEqual(len(sent), 5)
        for request in sent:
            self.assertEqual(json.loads(request["body"]), {"email": "User.Name@Example.com"})
            self.assertEqual(request["headers"].get("Content-Type"), "application/json")
        self.assertEqual(len(self.server.requests_to("POST", "/auth/logout")), 2)

    # --- chat-link intercept ---------------------------------------------------------------------------------------
    def test_chat_session_links_stay_in_the_window_and_mail_goes_to_the_desktop(self):
        chat = page("chat.html")
        self.server.pages["/"] = chat
        self.server.pages["/app"] = chat
        other = KovaServer(3001, PAGES).start()
        self.addCleanup(other.stop)
        env, log = self.fake_opener()
        self.launch(config=CONFIG, env=env, args=["--debug"])

        plain = self.results("chat-plain")
        self.assertTrue(plain["blankLinkReached"] and plain["mailReached"])
        self.assertEqual(plain["open"], "page-open")
        self.assertEqual(plain["opened"], [["/landing.html?via=x", "_blank"]])

        desktop = ("mailto:Someone@Example.com?subject=Hi", "tel:+15551234")
        self.assertTrue(self.wait_for(lambda: all([url] in self.opened(log) for url in desktop)), self.opened(log))
        self.server.open_gate("desktop-opened")
        r = self.results("chat-links")
        self.assertEqual([r[k] for k in ("openSelf", "openNamed", "openEmpty", "openNull", "openNone")],
                         ["page-open"] * 5)
        self.assertEqual(r["opened"], [["/landing.html?via=self", "_self"], ["/landing.html?via=named", "side-frame"],
                                       ["", "_blank"], [None, "(none)"], ["(none)", "(none)"]])
        self.assertEqual(r["reached"], {"fragment": True, "script": True, "empty": True, "plain": True,
                                        "prevented": True, "mail": False, "tel": False, "same": False})
        self.assertEqual(r["desktop"], [{"url": url} for url in desktop])
        self.assertEqual(r["location"], "http://127.0.0.1:3000/app?chatId=1")

        landed = self.report("landed")
        self.assertEqual(landed["via"], "link")
        opened = self.report("chat-open")
        self.assertIsNone(opened["value"])
        self.assertEqual(opened["opened"], [])
        self.assertTrue(self.wait_for(lambda: any(rep.get("via") == "open" for rep in self.server.reports)))

        self.assertFalse(self.report("chat-other")["reached"])
        self.assertTrue(self.wait_for(lambda: ["http://127.0.0.1:3001/elsewhere.html"] in self.opened(log)),
                        self.opened(log))
        self.server.open_gate("stayed")
        self.assertEqual(self.report("chat-stayed")["href"], "http://127.0.0.1:3000/app?chatId=1&step=other")
        self.assertEqual(other.requests_to("GET", "/elsewhere.html"), [])


if __name__ == "__main__":
    unittest.main()
