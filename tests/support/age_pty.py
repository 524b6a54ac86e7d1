#!/usr/bin/env python3
"""Runs the age command line under a pseudo-terminal and answers its passphrase prompts.

age reads a passphrase only from a terminal. Usage: age_pty.py age ARGS...
The passphrase comes from AGE_PTY_PASSPHRASE (kept off the command line). What age wrote to
the terminal goes to stderr with the passphrase masked; the exit status is age's own, or 124
when it has not finished within AGE_PTY_TIMEOUT seconds (default 120).
"""

import os
import pty
import select
import signal
import sys
import time

PROMPTS = (
    b"Enter passphrase (leave empty to autogenerate a secure one):",
    b"Confirm passphrase:",
    b"Enter passphrase:",
)


def first_prompt(pending):
    found = [(pending.find(p), p) for p in PROMPTS if p in pending]
    return min(found) if found else None


def main():
    if len(sys.argv) < 2 or "AGE_PTY_PASSPHRASE" not in os.environ:
        sys.exit("usage: AGE_PTY_PASSPHRASE=... age_pty.py age ARGS...")
    passphrase = os.environ["AGE_PTY_PASSPHRASE"].encode()
    deadline = time.monotonic() + float(os.environ.get("AGE_PTY_TIMEOUT", "120"))

    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)

    transcript = b""
    pending = b""
    timed_out = False
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO once the child has closed the terminal
            break
        if not data:
            break
        transcript += data
        pending += data
        while (hit := first_prompt(pending)) is not None:
            at, prompt = hit
            os.write(fd, passphrase + b"\n")
            pending = pending[at + len(prompt):]

    _, status = os.waitpid(pid, 0)
    if passphrase:
        transcript = transcript.replace(passphrase, b"<passphrase>")
    sys.stderr.buffer.write(transcript)
    sys.exit(124 if timed_out else os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
