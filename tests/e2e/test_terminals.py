import json
import os
import pwd
import shutil
import tempfile
import time
import unittest

from harness import E2ETestCase, ROOT

FAKE_WEXIL = os.path.join(ROOT, "tests", "fakes", "wexil")


def gone(pid, timeout=5):
    """True once the process has left the process table (or is only waiting to be reaped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


class TerminalSessions(E2ETestCase):
    def test_sessions_driven_by_a_development_page(self):
        self.server.root = "terminals.html"
        project = tempfile.mkdtemp(prefix="kova-e2e-project-")
        self.addCleanup(shutil.rmtree, project, True)
        entry = {"id": "p-1", "name": os.path.basename(project), "path": project,
                 "connected_at": "2024-01-01T00:00:00.000Z", "last_opened_at": "2024-01-01T00:00:00.000Z"}
        app = self.launch(config={"server_url": "http://127.0.0.1:3000", "local_project": entry, "local_projects": [entry]},
                          env={"KOVA_WEXIL_BIN": FAKE_WEXIL})

        found = self.report("terminals", timeout=120)
        self.assertNotIn("error", found, found.get("error"))
        r = found["results"]

        self.assertEqual(r["spawn"], {"ok": True, "value": None})
        info = r["info"]
        self.assertEqual(info["cwd"], os.path.realpath(project))
        self.assertEqual(info["size"], [100, 30])
        self.assertEqual(info["shell"], pwd.getpwuid(os.getuid()).pw_shell)
        self.assertEqual(info["fds"], [0, 1, 2], "the child inherited descriptors of the app")
        self.assertEqual(info["signals"], "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000 ")
        self.assertTrue(info["session_leader"])
        self.assertTrue(info["foreground"])

        self.assertEqual(r["write"], {"ok": True, "value": None})
        self.assertTrue(r["rawEcho"], "bytes 00 03 ff did not come back unchanged")
        self.assertEqual(r["resize"], {"ok": True, "value": None})
        self.assertEqual(r["duplicate"], {"ok": False, "error": "Terminal session already exists"})
        self.assertFalse(r["badBase64"]["ok"])
        self.assertTrue(r["badBase64"]["error"].startswith("Invalid base64 input: "), r["badBase64"])
        self.assertEqual(r["unknownWrite"], {"ok": False, "error": "Terminal session not found"})
        self.assertEqual(r["unknownResize"], {"ok": False, "error": "Terminal session not found"})
        self.assertEqual(r["unknownClose"], {"ok": True, "value": None})
        self.assertEqual(r["closeAnswer"], {"ok": True, "value": None})

        self.assertEqual(r["exits"]["basic"], [{"code": 3}])
        self.assertEqual(r["exits"]["sig"], [{"code": 1}])
        self.assertEqual(r["exits"]["closing"], [{"code": None}])
        self.assertEqual(r["exits"]["again"], [{"code": None}, {"code": 5}])
        self.assertEqual(r["exits"]["hup"], [{"code": None}])
        self.assertEqual(r["exits"]["left"], [])

        self.assertEqual(r["badIdListen"], {"ok": False, "error": 'Invalid event name "terminal-output:bad id!": an '
                                            'event name holds only letters, digits, "-", "/", ":" and "_"'})
        for step in ("badIdSpawn", "badIdWrite", "badIdClose"):
            self.assertEqual(r[step], {"ok": True, "value": None}, step)

        # SIGHUP, four more looks 50 ms apart, then SIGKILL: the close answers in about 250 ms.
        self.assertEqual(r["hupClose"], {"ok": True, "value": None})
        self.assertLess(r["hupCloseMs"], 1000)
        self.assertTrue(gone(r["hupPid"], timeout=1), "the child that ignores SIGHUP is still running")

        self.assertFalse(gone(r["leftPid"], timeout=0.2))
        app.terminate_app()
        self.assertTrue(gone(r["leftPid"]), "a terminal child outlived the app")


if __name__ == "__main__":
    unittest.main()
