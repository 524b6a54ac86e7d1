import json
import os
import stat
import unittest

from harness import E2ETestCase


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


class LocalStore(E2ETestCase):
    def step(self, kind, timeout=30):
        """The page's results at one step, failing at once when the page stopped with an error."""
        found = self.server.wait_report(lambda r: isinstance(r, dict) and r.get("kind") in (kind, "store-error"),
                                        timeout)
        self.assertIsNotNone(found, f"no '{kind}' report within {timeout} s")
        self.assertNotIn("error", found, found.get("error"))
        return found["results"]

    def test_conversations_and_outbox_driven_by_a_development_page(self):
        self.server.root = "local_store.html"
        app = self.launch(config={"server_url": "http://127.0.0.1:3000"})
        data = os.path.join(app.home, ".local", "share", "kova-desktop")
        conversations = os.path.join(data, "conversations")
        outbox = os.path.join(data, "outbox")

        r = self.step("store-saved", timeout=120)
        self.assertEqual(r["dataDir"], {"ok": True, "value": data})
        self.assertEqual(r["save"], {"ok": True, "value": None})
        self.assertEqual(r["badSave"], {"ok": False, "error": "Invalid session ID: contains path separators"})
        self.assertEqual(read(os.path.join(conversations, "index.json")),
                         '[\n  {\n    "chat_session_id": "chat-1",\n    "title": "First \\"chat\\"",\n'
                         '    "time_created": "2024-01-01T00:00:00Z",\n    "time_updated": "2024-01-02T00:00:00Z"\n'
                         '  }\n]')
        self.assertEqual(read(os.path.join(conversations, "sessions", "chat-1.json")),
                         '{\n  "envelope": {\n    "chat_session_id": "chat-1",\n    "title": "First \\"chat\\"",\n'
                         '    "time_created": "2024-01-01T00:00:00Z",\n    "time_updated": "2024-01-02T00:00:00Z"\n'
                         '  },\n  "payload": {\n    "a": {\n      "deep": true\n    },\n    "b": [\n      1,\n'
                         '      "two"\n    ]\n  }\n}')
        self.assertEqual(mode(os.path.join(conversations, "index.json")), 0o600)
        for directory in (data, conversations, os.path.join(conversations, "sessions")):
            self.assertEqual(mode(directory), 0o700, directory)
        self.assertFalse(os.path.exists(outbox))
        self.server.open_gate("checked-save")

        r = self.step("store-enqueued")
        envelope = {"chat_session_id": "chat-1", "title": 'First "chat"', "time_created": "2024-01-01T00:00:00Z",
                    "time_updated": "2024-01-02T00:00:00Z"}
        self.assertEqual(r["list"], {"ok": True, "value": [envelope]})
        self.assertEqual(r["listKeys"], [["chat_session_id", "title", "time_created", "time_updated"]])
        self.assertEqual(r["get"], {"ok": True, "value": {"a": {"deep": True}, "b": [1, "two"]}})
        self.assertEqual(r["getKeys"], ["a", "b"])
        self.assertEqual(r["getMissing"], {"ok": True, "value": None})
        first, second = r["first"]["value"], r["second"]["value"]
        self.assertRegex(first, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(sorted(os.listdir(outbox)), sorted([first + ".json", second + ".json"]))
        entries = {name: json.loads(read(os.path.join(outbox, name + ".json"))) for name in (first, second)}
        self.assertEqual(entries[first], {"id": first, "chat_session_id": "chat-1", "sequence": 0, "created_at": "t1",
                                          "attempt_count": 0, "last_error": None, "status": "pending",
                                          "payload": {"text": "hello"}})
        self.assertEqual(entries[second]["sequence"], 1)
        self.assertEqual(mode(outbox), 0o700)
        self.assertEqual(mode(os.path.join(outbox, first + ".json")), 0o600)
        self.server.open_gate("checked-enqueue")

        r = self.step("store-failed")
        self.assertEqual([e["id"] for e in r["outbox"]["value"]], [first, second])
        self.assertEqual(r["outboxKeys"][0], ["id", "chat_session_id", "sequence", "created_at", "attempt_count",
                                              "last_error", "status", "payload"])
        self.assertEqual(r["failed"], {"ok": True, "value": None})
        failed = json.loads(read(os.path.join(outbox, first + ".json")))
        self.assertEqual((failed["attempt_count"], failed["last_error"], failed["status"]), (1, "offline", "failed"))
        self.assertEqual(failed["payload"], {"text": "hello"})
        self.server.open_gate("checked-failed")

        r = self.step("store-sent")
        self.assertEqual(r["sent"], {"ok": True, "value": None})
        self.assertEqual(os.listdir(outbox), [first + ".json"])
        self.assertEqual(len(r["outboxAfter"]["value"]), 1)
        self.assertEqual(r["outboxAfter"]["value"][0]["status"], "failed")
        self.assertEqual(r["failedMissing"], {"ok": False, "error": "Outbox entry not found: " + second})
        descriptor = self.bridge_descriptor(app)
        self.server.open_gate("checked-sent")

        r = self.step("store-cleared")
        self.assertEqual(r["clear"], {"ok": True, "value": None})
        self.assertEqual(r["listAfterClear"], {"ok": True, "value": []})
        # The whole folder went; the running app wrote its bridge descriptor again, and nothing else stands there.
        self.assertEqual(os.listdir(data), ["kova-desktop-bridge.json"])
        with open(self.bridge_descriptor_path(app)) as f:
            self.assertEqual(json.load(f), descriptor)


if __name__ == "__main__":
    unittest.main()
