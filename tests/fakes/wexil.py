"""The body of the fake `wexil` (started through the `wexil` shell wrapper beside it).

  wexil --version        FAKE_WEXIL_VERSION_MODE: version (default) | blank | fail | hang
  wexil run --format json [--] P
                         the chat run: like "run -q" below, except that, when FAKE_WEXIL_STDOUT is unset, it prints
                         {"type":"text","part":{"text":"wexil answer: P"}} among lines of other types, and that it
                         appends wexil.json as it read it ({"path", "content" or null}) to FAKE_WEXIL_CONFIG_FILE
  wexil run -q -c DIR P  argv appended as a JSON line to FAKE_WEXIL_ARGV_FILE; then, in order: sleeps
                         FAKE_WEXIL_SLEEP seconds, writes FAKE_WEXIL_STDOUT (FAKE_WEXIL_STDOUT_TIMES times in a
                         row, default once) and FAKE_WEXIL_STDERR, and ends as
                         FAKE_WEXIL_RUN_MODE says: exit (with FAKE_WEXIL_EXIT, default 0) | sigkill | background
                         (leaves a child holding stdout and stderr for 30 s; its pid goes to FAKE_WEXIL_PID_FILE)
  wexil server --host tcp://127.0.0.1:PORT   the local coding-agent server of wexil_server.py beside this file
  wexil                  interactive mode for a pseudo-terminal: prints "INFO <json>" (pid, cwd, size, SHELL,
                         open descriptors, signal state, session and terminal facts), then reads lines in raw mode:
                         "exit N", "kill" (SIGTERM to itself), "ignore-hup", "size", "stop-reading", "flood N"
                         (writes "FLOOD-BEGIN\r\n", N bytes of flood_bytes() as fast as the terminal takes them,
                         then "FLOOD-END\r\n"), or anything else, which it echoes as "ECHO <hex>" and "RAW[<bytes>]".
"""

import json
import os
import signal
import sys
import time


def record_argv():
    path = os.environ.get("FAKE_WEXIL_ARGV_FILE")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(sys.argv[1:]) + "\n")


def version():
    mode = os.environ.get("FAKE_WEXIL_VERSION_MODE", "version")
    if mode == "hang":
        time.sleep(3600)
    if mode == "blank":
        sys.stdout.write(" \n\t \n")
        return 0
    if mode == "fail":
        sys.stdout.write("wexil 9.9.9\n")
        return 1
    sys.stdout.write("\n  wexil 1.4.2 (fake)  \n")
    return 0


def config_path():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "wexil", "wexil.json")


def record_config():
    record_path = os.environ.get("FAKE_WEXIL_CONFIG_FILE")
    if not record_path:
        return
    path = config_path()
    try:
        with open(path) as f:
            content = f.read()
    except OSError:
        content = None
    with open(record_path, "a") as f:
        f.write(json.dumps({"path": path, "content": content}) + "\n")


def chat_stream(args):
    rest = args[3:]
    if rest[:1] == ["--"]:
        rest = rest[1:]
    elif rest and rest[0].startswith("-"):
        sys.stderr.write("error: unknown option %r\n" % rest[0])
        return None
    if len(rest) != 1:
        sys.stderr.write("error: expected one prompt, got %r\n" % (rest,))
        return None
    lines = [{"type": "step_start", "part": {"type": "step-start"}},
             {"type": "text", "part": {"type": "text", "text": "wexil answer: " + rest[0]}},
             {"type": "step_finish", "part": {"type": "step-finish"}}]
    return "".join(json.dumps(line) + "\n" for line in lines)


def run(args):
    default_out = ""
    if args[1:3] == ["--format", "json"]:
        record_config()
        default_out = chat_stream(args)
        if default_out is None:
            return 2
    time.sleep(float(os.environ.get("FAKE_WEXIL_SLEEP", "0")))
    times = int(os.environ.get("FAKE_WEXIL_STDOUT_TIMES", "1"))
    sys.stdout.write(os.environ.get("FAKE_WEXIL_STDOUT", default_out) * times)
    sys.stderr.write(os.environ.get("FAKE_WEXIL_STDERR", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    mode = os.environ.get("FAKE_WEXIL_RUN_MODE", "exit")
    if mode == "sigkill":
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "background":
        pid = os.fork()
        if pid == 0:
            os.setsid()
            time.sleep(30)
            os._exit(0)
        pid_file = os.environ.get("FAKE_WEXIL_PID_FILE")
        if pid_file:
            with open(pid_file, "w") as f:
                f.write(str(pid))
        os._exit(0)
    return int(os.environ.get("FAKE_WEXIL_EXIT", "0"))


def open_fds():
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)  # the listing's own descriptor is closed by now
        except OSError:
            continue
        fds.append(int(name))
    return sorted(fds)


def out(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


# Every byte value, in an order that changes along the stream, so a reader can tell lost or moved bytes apart.
FLOOD_BLOCK = bytes((i * 167 + (i >> 8) * 13) & 0xFF for i in range(1 << 16))


def flood_bytes(count):
    whole, rest = divmod(count, len(FLOOD_BLOCK))
    return FLOOD_BLOCK * whole + FLOOD_BLOCK[:rest]


def flood(count):
    out(b"FLOOD-BEGIN\r\n")
    left = count
    while left:
        chunk = FLOOD_BLOCK[:min(left, len(FLOOD_BLOCK))]
        out(chunk)
        left -= len(chunk)
    out(b"FLOOD-END\r\n")


def interactive():
    import tty

    size = os.get_terminal_size(0)
    info = {
        "pid": os.getpid(),
        "cwd": os.getcwd(),
        "size": [size.columns, size.lines],
        "shell": os.environ.get("SHELL"),
        "fds": open_fds(),
        "signals": os.environ.get("FAKE_WEXIL_SIGNALS", ""),
        "session_leader": os.getsid(0) == os.getpid(),
        "foreground": os.tcgetpgrp(0) == os.getpgrp(),
        "tty": os.ttyname(0),
    }
    def report_size(*_):
        s = os.get_terminal_size(0)
        out(b"SIZE %d %d\r\n" % (s.columns, s.lines))

    # Ready for resizes and raw bytes before anyone learns it has started.
    signal.signal(signal.SIGWINCH, report_size)
    tty.setraw(0)
    out(b"INFO " + json.dumps(info).encode() + b"\r\n")
    pending = b""
    while True:
        data = os.read(0, 4096)
        if not data:
            return 0
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.startswith(b"exit "):
                return int(line[5:])
            if line == b"kill":
                os.kill(os.getpid(), signal.SIGTERM)
            elif line == b"ignore-hup":
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                out(b"HUP-IGNORED\r\n")
            elif line == b"size":
                report_size()
            elif line.startswith(b"flood "):
                flood(int(line[6:]))
            elif line == b"stop-reading":
                out(b"STOPPED\r\n")
                time.sleep(3600)
            else:
                out(b"ECHO " + line.hex().encode() + b" RAW[" + line + b"]\r\n")


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        record_argv()
        return version()
    if args[:1] == ["run"]:
        record_argv()
        return run(args)
    if args[:1] == ["server"]:
        import wexil_server
        return wexil_server.main(args[1:])
    if not args:
        return interactive()
    sys.stderr.write("fake wexil: unknown arguments %r\n" % (args,))
    return 64


if __name__ == "__main__":
    sys.exit(main())
