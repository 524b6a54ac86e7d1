"""Runs the real kova-desktop binary under Xvfb with a private home, a D-Bus session and the stand-in server.

The tests run inside a private network namespace (run_e2e.sh sets it up), so nothing the app does leaves the
machine; every server here binds 127.0.0.1."""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

from kova_server import KovaServer  # noqa: E402

APP = os.environ.get("KOVA_DESKTOP_BIN", os.path.join(ROOT, "build", "kova-desktop"))
PAGES = os.path.join(HERE, "pages")
ARTIFACTS = os.environ.get("KOVA_E2E_ARTIFACTS", os.path.join(ROOT, "build", "e2e-artifacts"))
BRIDGE_STARTED = re.compile(r"\[KOVA LOCAL CONTROL\] Server started on 127\.0\.0\.1:(\d+)\n")


class Display:
    """One Xvfb server for a test class."""

    def __init__(self):
        self.proc = None
        self.name = None

    def start(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x900x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        return self

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=True, timeout=30)
        return path


class SessionBus:
    """A D-Bus session bus of the test's own, for apps that must meet on one bus."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class AppSession:
    """A private home with an optional config.json, and the app started in it, on a session bus of its own unless
    it is given one, under the given umask or the test's own. Sessions given the same home share it; the first one's
    log is app.log, later ones' get a name of their own."""

    def __init__(self, display, config=None, args=(), env=None, home=None, bus=None, umask=-1):
        self.display = display
        self.umask = umask
        self.home = home or tempfile.mkdtemp(prefix="kova-e2e-")
        self.config_dir = os.path.join(self.home, ".config", "kova-desktop")
        self.args = list(args)
        self.extra_env = env or {}
        self.bus = bus
        self.proc = None
        self.log_path = os.path.join(self.home, "app.log")
        if home is not None:
            self.log_path = tempfile.mkstemp(prefix="app-", suffix=".log", dir=self.home)[1]
        if config is not None:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(os.path.join(self.config_dir, "config.json"), "w") as f:
                f.write(config if isinstance(config, str) else json.dumps(config, indent=2))

    def start(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "TMPDIR": os.path.join(self.home, "tmp"),
            "DISPLAY": self.display.name,
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            # No GPU under Xvfb: software rendering keeps screenshots reliable.
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        }
        env.update(self.extra_env)
        for key in ("XDG_RUNTIME_DIR", "TMPDIR"):
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        self.log = open(self.log_path, "wb")
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            command = [APP]
        else:
            command = ["dbus-run-session", "--", APP]
        self.proc = subprocess.Popen(command + self.args, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, umask=self.umask)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()

    def app_pid(self):
        """The kova-desktop process itself (the session's direct child is dbus-run-session, unless on a given bus)."""
        if self.bus:
            return self.proc.pid if self.proc.poll() is None else None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid and comm.startswith("kova-desktop"):
                return int(entry)
        return None

    def terminate_app(self, timeout=20):
        """Asks the app to end the way a session logout does, and waits for the whole session to go."""
        pid = self.app_pid()
        if pid is None:
            raise AssertionError("kova-desktop is not running")
        os.kill(pid, signal.SIGTERM)
        self.proc.wait(timeout=timeout)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Pressure:
    """A lasting attack on the bridge (pressure.py), run as a process of its own."""

    def __init__(self, port, kind, count, token="", every=4.0, open_every=0.0, rate=70000, pipelined=1):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "pressure.py"), str(port), kind, str(count),
                                      "--token", token, "--every", str(every), "--open-every", str(open_every),
                                      "--rate", str(rate), "--pipelined", str(pipelined)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if open_every == 0:
            ready = self.proc.stdout.readline()
            if json.loads(ready or "{}") != {"ready": True}:
                raise RuntimeError(f"the attack did not start: {ready!r}")

    def finish(self):
        """Ends the attack; gives its summary: connections opened and ended, the statuses it was answered, and the
        connections that ended with a whole request unanswered."""
        self.proc.stdin.close()
        lines = [line for line in self.proc.stdout.read().splitlines() if line.strip()]
        self.proc.wait(timeout=30)
        return json.loads(lines[-1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if not pipe.closed:
                pipe.close()


class E2ETestCase(unittest.TestCase):
    """A display per class, a stand-in server on 127.0.0.1:3000 per test."""

    display = None

    @classmethod
    def setUpClass(cls):
        cls.display = Display().start()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.server = KovaServer(3000, PAGES).start()
        self.sessions = []

    def tearDown(self):
        try:
            for session in self.sessions:
                session.stop()
            # Sessions may share a home, so every output is shown before any home goes.
            if self._outcome_failed():
                for session in self.sessions:
                    if os.path.exists(session.log_path):
                        sys.stderr.write(f"--- app output ({session.log_path}) ---\n{session.output()}\n")
            for session in self.sessions:
                session.cleanup()
        finally:
            self.server.stop()

    def _outcome_failed(self):
        result = getattr(self, "_outcome", None)
        errors = getattr(result, "errors", None) if result else None
        if errors is None and result is not None and hasattr(result, "result"):
            errors = result.result.errors + result.result.failures
        return any(err for _, err in (errors or []))

    def wait_for(self, predicate, timeout=30):
        """Polls `predicate` until it gives a true value, which it returns; None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        return None

    def use_all_open_files(self, at_least, room_for):
        """Raises this process's soft limit on open files to the hard one for the test, or skips the test when the
        hard limit is below `at_least`; the limit goes back when the test ends. Gives the hard limit."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < at_least:
            self.skipTest(f"the hard limit on open files ({hard}) leaves no room for {room_for}")
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return hard

    def bridge_descriptor_path(self, app):
        return os.path.join(app.home, ".local", "share", "kova-desktop", "kova-desktop-bridge.json")

    def bridge_descriptor(self, app):
        """Waits for the app's bridge to start; gives the descriptor it wrote for tools (its port and token)."""
        found = self.wait_for(lambda: BRIDGE_STARTED.search(app.output()), timeout=90)
        self.assertIsNotNone(found, app.output())
        with open(self.bridge_descriptor_path(app)) as f:
            descriptor = json.load(f)
        self.assertEqual(descriptor["port"], int(found.group(1)))
        return descriptor

    def make_scratch(self):
        """A private folder for the test's own fakes and logs, removed afterwards."""
        scratch = tempfile.mkdtemp(prefix="kova-e2e-scratch-")
        self.addCleanup(shutil.rmtree, scratch, True)
        return scratch

    def session_bus(self):
        """A session bus for the test, stopped when it ends."""
        bus = SessionBus()
        self.addCleanup(bus.stop)
        return bus

    def visible_windows(self, title):
        """The ids of the mapped top-level windows with this exact title on the test's display."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                               env=dict(os.environ, DISPLAY=self.display.name), capture_output=True, text=True)
        return found.stdout.split()

    def launch(self, **kwargs):
        session = AppSession(self.display, **kwargs).start()
        self.sessions.append(session)
        return session

    def report(self, kind, timeout=30, server=None):
        found = (server or self.server).wait_report(lambda r: isinstance(r, dict) and r.get("kind") == kind, timeout)
        self.assertIsNotNone(found, f"no '{kind}' report within {timeout} s")
        return found

    def start_pressure(self, port, kind, count, token="", every=4.0, open_every=0.0, rate=70000, pipelined=1):
        """COUNT connections to the bridge on `port` that each behave as KIND (see pressure.py), each replaced the
        moment it ends, until the test ends or finish() is called."""
        pressure = Pressure(port, kind, count, token, every, open_every, rate, pipelined)
        self.addCleanup(pressure.kill)
        return pressure

    def screenshot(self, name):
        return self.display.screenshot(os.path.join(ARTIFACTS, name + ".png"))
