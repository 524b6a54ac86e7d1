import json
import os
import signal
import time
import unittest

from harness import E2ETestCase, ROOT

FAKE_WEXIL = os.path.join(ROOT, "tests", "fakes", "wexil")
KEY = "e2e-session"


def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def ended(pid):
    """Gone, or a zombie whose threads have all finished (before that its parent cannot learn that it ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        return zombie and len(os.listdir(f"/proc/{pid}/task")) <= 1
    except FileNotFoundError:
        return True


class LocalProjectTurns(E2ETestCase):
    @staticmethod
    def kill_fakes(fake_dir):
        """The servers run in process groups of their own: a test that fails before the app's exit leaves them."""
        for server in read_lines(os.path.join(fake_dir, "servers.jsonl")):
            try:
                os.killpg(server["pid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def test_a_page_streams_turns_and_a_killed_server_is_replaced(self):
        scratch = self.make_scratch()
        fake_dir = os.path.join(scratch, "fake")
        project = os.path.join(scratch, "project")
        os.makedirs(fake_dir)
        os.makedirs(project)
        self.addCleanup(self.kill_fakes, fake_dir)
        with open(os.path.join(fake_dir, "control.json"), "w") as f:
            json.dump({"script": [
                {"event": {"type": "message", "payload": {"payload": {
                    "id": "m1", "session_id": "$SESSION_ID", "role": "assistant",
                    "parts": [{"type": "text", "data": {"text": "Hel"}}]}}}},
                {"event": {"type": "message", "payload": {"payload": {
                    "id": "m1", "session_id": "$SESSION_ID", "role": "assistant",
                    "parts": [{"type": "text", "data": {"text": "Hello €"}},
                              {"type": "tool_call", "data": {"id": "c1", "name": "view", "input": "{\"path\":\"a\"}",
                                                             "finished": True}}]}}}},
                {"event": {"type": "run_complete", "payload": {"payload": {
                    "run_id": "$RUN_ID", "session_id": "$SESSION_ID", "error": ""}}}},
            ]}, f)
        entry = {"id": "p1", "name": "project", "path": project, "connected_at": "2026-01-01T00:00:00.000Z",
                 "last_opened_at": "2026-01-01T00:00:00.000Z"}
        self.server.root = "local_turn.html"
        app = self.launch(config={"server_url": "http://127.0.0.1:3000", "local_project": entry, "local_projects": [entry]},
                    env={"KOVA_WEXIL_BIN": FAKE_WEXIL, "FAKE_WEXIL_SERVER_DIR": fake_dir})

        first = self.report("turn1", timeout=60)
        self.assertNotIn("error", first)
        self.assertEqual(first["answer"], {"ok": True, "value": None})
        name = "dravik-local-project-stream:" + KEY
        self.assertTrue(all(e["event"] == name for e in first["events"]))
        self.assertEqual([e["payload"] for e in first["events"]], [
            {"kind": "packet", "packet": {"content": {"text": "Hel", "type": "text"}, "type": "agent_message_chunk"}},
            {"kind": "packet", "packet": {"content": {"text": "lo €", "type": "text"}, "type": "agent_message_chunk"}},
            {"kind": "packet", "packet": {"kind": "read", "tool_call_id": "c1", "tool_name": "read",
                                          "type": "tool_call_start"}},
            {"kind": "packet", "packet": {"kind": "read", "raw_input": {"path": "a"}, "raw_output": None,
                                          "status": "completed", "tool_call_id": "c1", "tool_name": "read",
                                          "type": "tool_call_progress"}},
            {"kind": "packet", "packet": {"type": "prompt_response"}},
            {"kind": "done"},
        ])

        servers = read_lines(os.path.join(fake_dir, "servers.jsonl"))
        self.assertEqual(len(servers), 1)
        requests = read_lines(os.path.join(fake_dir, "requests.jsonl"))
        prompt = [r for r in requests if r["method"] == "POST" and r["path"] == "/v1/workspaces/ws-1/agent"]
        self.assertEqual(len(prompt), 1)
        self.assertEqual(prompt[0]["content_type"], "application/json")
        body = json.loads(prompt[0]["body"])
        self.assertEqual(list(body), ["prompt", "run_id", "session_id"])
        self.assertEqual(body["prompt"], "hello from the page")
        workspace = [json.loads(r["body"]) for r in requests if r["path"] == "/v1/workspaces"]
        self.assertEqual(workspace[0]["path"], os.path.realpath(project))

        # The server dies behind the app's back; the next message starts a new one.
        os.kill(servers[0]["pid"], signal.SIGKILL)
        deadline = time.monotonic() + 10
        while not ended(servers[0]["pid"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.server.open_gate("second")

        second = self.report("turn2", timeout=60)
        self.assertEqual(second["answer"], {"ok": True, "value": None})
        self.assertEqual([e["payload"]["kind"] for e in second["events"]], ["packet"] * 5 + ["done"])
        servers = read_lines(os.path.join(fake_dir, "servers.jsonl"))
        self.assertEqual(len(servers), 2)
        self.assertNotEqual(servers[0]["port"], servers[1]["port"])
        workspaces = [json.loads(r["body"]) for r in read_lines(os.path.join(fake_dir, "requests.jsonl"))
                      if r["path"] == "/v1/workspaces"]
        self.assertEqual(len(workspaces), 2)
        self.assertNotEqual(workspaces[0]["client_id"], workspaces[1]["client_id"])

        # At exit the app kills the server it holds.
        app.terminate_app()
        deadline = time.monotonic() + 10
        while not ended(servers[1]["pid"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(ended(servers[1]["pid"]))


if __name__ == "__main__":
    unittest.main()
