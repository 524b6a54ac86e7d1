"""What outside pages, a fast program or a huge body can do to the running app: nothing beyond their own answers."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from harness import E2ETestCase, KovaServer, PAGES, ROOT

FAKES = os.path.join(ROOT, "tests", "fakes")
FAKE_WEXIL = os.path.join(FAKES, "wexil")
DEV = {"server_url": "http://127.0.0.1:3000"}


def rss_bytes(pid, field="VmRSS:"):
    """Resident bytes of a process; its peak so far with field "VmHWM:"."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def anonymous_bytes(pid):
    """What a process holds of its own: its anonymous memory, without the libraries it shares."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def own_web_processes(pid):
    """The engine's web processes below `pid`."""
    parents, named = {}, []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        parents[int(entry)] = int(rest.split()[1])
        if head.split("(", 1)[1].startswith("WebKitWebProc"):
            named.append(int(entry))
    def below(child):
        while child > 1:
            if child == pid:
                return True
            child = parents.get(child, 0)
        return False
    return [p for p in named if below(p)]


def tray_names(pid):
    """The bus names of the tray icons of `pid`, on its own session bus."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    listed = subprocess.run(["gdbus", "call", "--address", env[b"DBUS_SESSION_BUS_ADDRESS"].decode(), "--dest",
                             "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.ListNames"], check=True, capture_output=True, text=True).stdout
    prefix = f"org.kde.StatusNotifierItem-{pid}-"
    return set(re.findall(re.escape(prefix) + r"\d+", listed))


class HostilePages(E2ETestCase):
    def other_origin(self):
        server = KovaServer(3001, PAGES).start()
        self.addCleanup(server.stop)
        return server

    def test_foreign_bytes_in_names_and_bodies_are_refused_without_harm(self):
        other = self.other_origin()
        self.server.root = "bytes.html"
        app = self.launch(config=DEV)
        hostile = self.report("hostile", server=other, timeout=60)["results"]
        # The page without grants: an unreadable envelope, then a known name it does not hold.
        self.assertEqual(hostile["badName"], {"status": 400, "body": "Command  is not allowed for this page"})
        self.assertEqual(hostile["badBody"],
                         {"status": 403, "body": "Command log_from_frontend is not allowed for this page"})
        self.server.open_gate("after-frame")
        r = self.report("bytes", timeout=60)
        self.assertNotIn("error", r, r.get("error"))
        r = r["results"]
        for key in ("badBody", "badKeyBody", "notJson"):
            self.assertEqual(r[key]["status"], 400, r[key])
            self.assertTrue(r[key]["body"].startswith("Invalid arguments for command log_from_frontend: "), r[key])
        self.assertEqual(r["badName"], {"status": 400, "body": "Command  is not allowed for this page"})
        self.assertEqual(r["noEnvelope"], {"silent": True}, "a message without an envelope reached the host")
        self.assertEqual(r["forgedOrigin"],
                         {"status": 403, "body": "Command get_bootstrap_state is not allowed for this page"})
        self.assertTrue(r["alive"]["ok"], r["alive"])
        self.assertIsNotNone(app.app_pid(), "the app is gone")

    def test_a_flooding_terminal_is_held_back_and_loses_nothing(self):
        total = 64 << 20
        self.server.root = f"flood.html?bytes={total}"
        app = self.launch(config=DEV, env={"KOVA_WEXIL_BIN": FAKE_WEXIL})
        self.report("ready", timeout=60)
        pid = app.app_pid()
        time.sleep(1)
        idle = rss_bytes(pid)
        self.server.open_gate("start")
        peak = idle
        deadline = time.monotonic() + 240
        found = None
        while time.monotonic() < deadline and found is None:
            peak = max(peak, rss_bytes(pid))
            found = self.server.wait_report(lambda r: r.get("kind") == "flood", 0.02)
        self.assertIsNotNone(found, "the page never saw the end of the flood")
        self.assertNotIn("error", found, found.get("error"))
        self.assertEqual(found["received"], total)
        self.assertEqual(found["mismatches"], 0)
        self.assertGreaterEqual(found["pings"], 5, "other commands did not get through during the flood")
        print(f"\nflood of {total >> 20} MiB: pings {found['pings']}, p50 {found['p50']:.1f} ms, "
              f"max {found['max']:.1f} ms; RSS idle {idle >> 20} MiB, peak {peak >> 20} MiB")
        self.assertLess(peak - idle, 64 << 20, f"RSS grew from {idle >> 20} MiB to {peak >> 20} MiB")

    def test_a_page_and_its_frames_share_the_bounds_of_one_page(self):
        frames = 14
        self.server.root = f"frame_images.html?frames={frames}"
        app = self.launch(config=DEV)
        found = self.report("frame-images", timeout=240)
        self.assertNotIn("error", found, found.get("error"))
        peak = rss_bytes(app.app_pid(), "VmHWM:")
        print(f"\n{frames} frames of four 4096 x 4096 images: peak RSS {peak >> 20} MiB")
        made = [outcome for frame in found["frames"] for outcome in frame]
        self.assertEqual(len(made), frames * 4)
        # Four images of 64 MiB fill the page's 256 MiB, whichever of its frames made them.
        self.assertEqual(sum(1 for outcome in made if outcome["ok"]), 4, made)
        self.assertEqual({outcome.get("error") for outcome in made if not outcome["ok"]},
                         {"A page holds at most 256 MiB of images; close one first"})
        full = "A page holds at most 1024 resources; close one first"
        self.assertEqual((found["menus"], found["menuError"]), (1024 - 4, full))
        self.assertEqual(found["frameMenu"], {"ok": False, "error": full})
        self.assertLess(peak, 700 << 20, f"the app's resident memory peaked at {peak >> 20} MiB")

    def test_batches_for_a_page_never_reach_the_next_document(self):
        other = self.other_origin()
        self.server.root = "race.html?round=1"
        self.launch(config=DEV, env={"KOVA_WEXIL_BIN": FAKE_WEXIL})
        for round_number in (1, 2, 3):
            found = other.wait_report(lambda r: r.get("kind") == "caught" and r.get("round") == round_number, 90)
            self.assertIsNotNone(found, f"round {round_number} never reported")
            self.assertEqual(found["caught"], 0, f"round {round_number}: the next page received the old page's output")
        self.assertEqual([r for r in self.server.reports if r.get("kind") == "race"], [])

    def test_each_new_document_hears_a_flooding_terminal_at_once(self):
        rounds = 100
        self.server.root = f"nav_flood.html?round=1&rounds={rounds}"
        self.launch(config=DEV, env={"KOVA_WEXIL_BIN": FAKE_WEXIL})
        last = self.server.wait_report(lambda r: r.get("kind") == "first-output" and r.get("round") == rounds, 300)
        waits = {r["round"]: r["ms"] for r in self.server.reports if r.get("kind") == "first-output"}
        self.assertEqual([r for r in self.server.reports if r.get("kind") == "nav-flood"], [])
        self.assertIsNotNone(last, f"the documents stalled: {len(waits)} of {rounds} heard the terminal")
        self.assertEqual(sorted(waits), list(range(1, rounds + 1)))
        slow = {n: round(ms) for n, ms in waits.items() if ms > 2500}
        # Generous for a loaded two-core machine: a document held up by the one before it waited 4 s and more.
        self.assertEqual(slow, {}, "documents that waited for their first output (ms)")
        print(f"\n{rounds} documents, slowest first output {max(waits.values()):.0f} ms")

    def test_a_large_body_of_many_keys_is_answered_before_the_calls_sent_after_it(self):
        self.server.root = "big_body.html"
        self.launch(config=DEV)
        found = self.report("big", timeout=120)
        self.assertNotIn("error", found, found.get("error"))
        self.assertEqual(found["big"], {"ok": True, "value": None})
        self.assertEqual(found["answered"], ["big"] + [f"ping {i}" for i in range(5)])

    def test_the_page_opener_takes_only_what_open_in_browser_takes(self):
        self.server.root = "opener.html"
        scratch = self.make_scratch()
        log = os.path.join(scratch, "xdg-open.log")
        self.launch(config=DEV, env={"PATH": FAKES + ":" + os.environ["PATH"], "KOVA_FAKE_XDG_OPEN_LOG": log})
        results = self.report("opener", timeout=60)["results"]
        expected = {
            "file:///etc/shadow": "Unsupported URL scheme",
            "/etc/passwd": "Invalid URL",
            "~/.ssh/id_rsa": "Invalid URL",
            "smb://host/share": "Unsupported URL scheme",
            "ssh://host": "Unsupported URL scheme",
            "x.desktop": "Invalid URL",
            "-x": "Invalid URL",
            "javascript:alert(1)": "Unsupported URL scheme",
        }
        for url, text in expected.items():
            self.assertEqual(results[url], {"ok": False, "error": text}, url)
        self.assertEqual(results["https://example.com/ok"], {"ok": True, "value": None})
        self.assertEqual(results["mailto:a@example.com"], {"ok": True, "value": None})
        def lines_logged():
            if not os.path.exists(log):
                return 0
            with open(log) as f:
                return f.read().count("\n")
        opened = self.wait_for(lambda: lines_logged() >= 2)
        self.assertTrue(opened, "the opener was not started")
        with open(log) as f:
            lines = sorted(json.loads(line)[0] for line in f)
        self.assertEqual(lines, ["https://example.com/ok", "mailto:a@example.com"])

    def test_built_in_pages_cannot_be_framed_and_framed_pages_hold_no_grants(self):
        other = self.other_origin()
        # The granted root hands the window to a page of an origin without grants.
        self.server.root = "goto.html?to=http://127.0.0.1:3001/framer.html"
        app = self.launch(config=DEV, args=["--debug"])
        framed = self.report("granted-frame", server=self.server, timeout=60)
        self.assertFalse(framed["top"])
        self.assertFalse(framed["call"]["ok"])
        self.assertIn("not allowed", framed["call"]["error"])
        self.assertFalse(framed["listen"]["ok"])
        self.report("framer-loaded", server=other, timeout=60)
        time.sleep(1.5)
        shot = self.screenshot("framed-settings")
        # The settings page's frame (800 x 700 at the window's top left) stays empty: one flat colour, no text.
        colours = subprocess.run(["convert", shot, "-crop", "780x660+10+10", "-format", "%k", "info:"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        self.assertEqual(colours, "1", "the framed settings page was drawn")
        with open(os.path.join(app.config_dir, "frontend_debug.log")) as f:
            self.assertNotIn("FRAMED-CALL", f.read())

    def test_a_page_loads_only_the_four_files_of_the_built_in_origin(self):
        self.server.root = "builtin_files.html"
        self.launch(config=DEV)
        results = self.report("builtin-files", timeout=60)["results"]
        self.assertEqual({path: results.pop(path) for path in ("logo.png", "titlebar.js")},
                         {"logo.png": "loaded", "titlebar.js": "loaded"})
        # The tray icon and the injected scripts are in the binary, but not at kova://localhost.
        self.assertEqual(len(results), 6)
        self.assertEqual(set(results.values()), {"failed"}, results)

    def test_a_page_whose_web_process_dies_is_shown_again_without_what_it_made(self):
        self.server.root = "process.html"
        app = self.launch(config=DEV)
        def made():
            return [r for r in self.server.reports if r.get("kind") == "tray"]
        def kill_web_processes():
            pids = own_web_processes(app.app_pid())
            self.assertTrue(pids, "no web process of the app")
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
        self.assertIsNotNone(self.wait_for(lambda: len(made()) == 1, 60), "the page never loaded")
        self.assertTrue(made()[0]["tray"]["ok"], made()[0])
        first = tray_names(app.app_pid())

        kill_web_processes()
        self.assertIsNotNone(self.wait_for(lambda: len(made()) == 2, 10), "the page was not shown again")
        second = tray_names(app.app_pid())
        # The dead document's icon left the bus, and the new document's is there instead.
        self.assertEqual(len(second), len(first))
        self.assertEqual(len(second - first), 1, (first, second))

        # A second loss soon after leaves the window on the error page, with the second document's icon gone too.
        kill_web_processes()
        self.assertIsNotNone(self.wait_for(lambda: "showing an error page for http://127.0.0.1:3000/" in app.output(),
                                           10), app.output())
        self.assertIsNotNone(self.wait_for(lambda: tray_names(app.app_pid()) == first & second, 10),
                             tray_names(app.app_pid()))
        self.assertIn("Window main: the page's web process crashed; loading http://127.0.0.1:3000/ again\n",
                      app.output())
        time.sleep(1)
        self.assertEqual(len(made()), 2, "the page was loaded again after its second loss")
        self.assertIsNotNone(app.app_pid(), "the app is gone")

    def test_a_tiny_image_that_declares_a_huge_canvas_is_refused_at_once(self):
        self.server.root = "huge_image.html"
        app = self.launch(config=DEV)
        sizes = self.report("huge-ready", timeout=60)["sizes"]
        pid = app.app_pid()
        time.sleep(1)
        before = rss_bytes(pid, "VmHWM:")
        self.server.open_gate("go")
        results = self.report("huge", timeout=120)["results"]
        grown = rss_bytes(pid, "VmHWM:") - before
        text = "The image is too large to decode: 16384x16384 pixels need more than 64 MiB"
        for name, calls in results.items():
            self.assertEqual([(c["ok"], c.get("error")) for c in calls], [(False, text)] * 3, name)
        slowest = max(c["ms"] for calls in results.values() for c in calls)
        print(f"\n{sizes['lossy']} and {sizes['lossless']} byte WebP files of 16384 x 16384: slowest refusal "
              f"{slowest:.1f} ms, the app's peak resident memory grew by {grown >> 20} MiB")
        self.assertLess(grown, 64 << 20, "the refusals set memory aside")
        # Far above what a refusal by its header takes, and far below a reader's seconds.
        self.assertLess(slowest, 1000)

    def test_a_page_that_allocates_without_end_loses_its_web_process_and_then_shows_the_error_page(self):
        limit = 512
        self.server.root = "hog.html"
        app = self.launch(config=DEV, env={"KOVA_WEB_MEMORY_LIMIT_MB": str(limit)})
        self.report("hog", timeout=60)
        pid = app.app_pid()
        crossed, ended, peak, killed = {}, {}, 0, []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not ("showing an error page" in app.output() and len(ended) >= 2):
            now = time.monotonic()
            live = own_web_processes(pid)
            for web in live:
                held = anonymous_bytes(web)
                peak = max(peak, held)
                if held > limit << 20:
                    crossed.setdefault(web, now)
                # A run that fails must not take the machine's memory with it.
                if held > 2 * limit << 20 and web not in killed:
                    os.kill(web, signal.SIGKILL)
                    killed.append(web)
            for web in crossed:
                if web not in live:
                    ended.setdefault(web, now)
            time.sleep(0.05)
        output = app.output()
        self.assertEqual(killed, [], f"web processes past twice the limit (peak {peak >> 20} MiB)")
        lost = (f"Window main: the page's web process was ended for its memory (past the {limit} MiB a web process "
                f"may hold)")
        self.assertIn(f"{lost}; loading http://127.0.0.1:3000/ again\n", output)
        self.assertIn(f"{lost} again within 30 s; showing an error page for http://127.0.0.1:3000/\n", output)
        self.assertEqual(len(ended), 2, (crossed, ended))
        waits = [ended[web] - crossed[web] for web in ended]
        print(f"\nweb processes past {limit} MiB ended after {', '.join(f'{w:.1f}' for w in waits)} s; "
              f"they held at most {peak >> 20} MiB of their own")
        self.assertLess(max(waits), 5, "a web process went on long past its limit")
        # Shown again once after the first loss, and not after the second.
        time.sleep(1)
        self.assertEqual(len([r for r in self.server.reports if r.get("kind") == "hog"]), 2)
        self.assertIsNotNone(app.app_pid(), "the app is gone")


if __name__ == "__main__":
    unittest.main()
