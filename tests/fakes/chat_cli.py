"""The body of the fake `claude` and `codex` programs (the executables of those names beside this file).

Every start appends one JSON line to FAKE_CLI_RECORD: the program, argv, cwd, KOVA_PAT, KOVA_MCP_TOKEN,
KOVA_DESKTOP_BRIDGE_DESCRIPTOR, whether stdin is a pipe or a terminal, and for a chat run the image files it was
pointed at (size, sha256, mode) with the mode of their folder.

Chat run (codex: [-c K=V]... exec --json --skip-git-repo-check --cd DIR [--image FILE...] [--] PROMPT;
claude: [--add-dir DIR...] -p --output-format F --verbose --permission-mode M [--] PROMPT): options are parsed the
way the real programs do (an unknown option is refused; --image and --add-dir take every value up to the next option),
then FAKE_CLI_SCENARIO, a file of JSON lines, is played step by step:
  {"out": TEXT} {"err": TEXT}           write the text as it is        {"out_hex": HEX} {"err_hex": HEX}  raw bytes
  {"answer": TEXT}                      the program's own success stream with that answer
  {"lines": N}                          N answer lines of the program's own shape, the last one the answer
  {"sleep": S}                          {"exit": N}   {"signal": N}
  {"background": S}                     leave a child holding stdout and stderr for S seconds (its pid gets a line
                                        of its own in the record)
Without a scenario the answer is "<program> answer: <prompt>". FAKE_CLI_SIGNED_OUT=1 answers as a program that is
not signed in. A run without an output format (claude without --output-format, codex exec without --json), such as
the subscription test prompt, writes plain text: "answer" steps write their text and a line end, and without a
scenario the answer is "OK".

Subscriptions (claude: auth login --claudeai | auth logout | auth status --json; codex: login --device-auth | logout |
login status): every start is recorded with its pid. FAKE_CLI_LOGIN, FAKE_CLI_LOGOUT and FAKE_CLI_STATUS name
scenario files of the steps above ("sleep" keeps a sign-in alive until it is killed) for each; without one:
  sign-in   claude: an https address in colour escapes followed by ")." on stdout; codex: the address on stdout, then
            after FAKE_CLI_CODE_DELAY seconds (default 0.3) the device code ABCD-12345; both then stay until killed
  sign-out  a line on stdout, exit 0
  status    claude: {"loggedIn": true, ..., "subscriptionType": "max"}; codex: "Logged in using ChatGPT"; with
            FAKE_CLI_SIGNED_OUT=1 the signed-out answer and exit 1

MCP registration (state in $HOME/.codex/fake-mcp.json and $HOME/.claude.json): "mcp list" and "mcp add" print what the
real programs print; FAKE_CLI_MCP_LIST and FAKE_CLI_MCP_ADD = hang | fail | slow (half a second first) script them.
"""

import hashlib
import json
import os
import select
import signal
import stat
import sys
import time


class Refused(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def stdin_facts():
    st = os.fstat(0)
    null = os.stat("/dev/null")
    return {"stdin_pipe": stat.S_ISFIFO(st.st_mode), "stdin_tty": os.isatty(0),
            "stdin_null": stat.S_ISCHR(st.st_mode) and st.st_rdev == null.st_rdev}


def file_facts(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                "mode": oct(os.stat(path).st_mode & 0o7777)}
    except OSError as e:
        return {"error": e.strerror}


recorded = False  # whether this start has its line already


def record(program, extra=None):
    global recorded
    path = os.environ.get("FAKE_CLI_RECORD")
    if not path:
        return
    recorded = True
    entry = {"program": program, "argv": sys.argv[1:], "cwd": os.getcwd()}
    for name in ("KOVA_PAT", "KOVA_MCP_TOKEN", "KOVA_DESKTOP_BRIDGE_DESCRIPTOR"):
        entry[name] = os.environ.get(name)
    entry.update(stdin_facts())
    entry.update(extra or {})
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def write(stream, data):
    stream.buffer.write(data if isinstance(data, bytes) else data.encode())
    stream.buffer.flush()


def jline(value):
    return json.dumps(value, ensure_ascii=False) + "\n"


# --- the two programs' own stream shapes ------------------------------------------------------------------------------
def codex_stream(answer, extra_lines=0):
    out = jline({"type": "thread.started", "thread_id": "0199a213-81c0-7800-8aa1-bbab2a035a53"})
    out += jline({"type": "turn.started"})
    out += jline({"type": "item.started", "item": {"id": "item_0", "type": "agent_message", "text": "(partial)"}})
    for i in range(extra_lines):
        out += jline({"type": "item.completed", "item": {"id": f"item_{i + 1}", "type": "agent_message",
                                                         "text": f"line {i}"}})
    out += jline({"type": "item.completed", "item": {"id": "item_last", "type": "agent_message", "text": answer}})
    out += jline({"type": "turn.completed", "usage": {"input_tokens": 10, "cached_input_tokens": 0, "output_tokens": 5}})
    return out


def claude_stream(answer, extra_lines=0, is_error=False):
    out = jline({"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": "5f2c", "tools": ["Read"],
                 "mcp_servers": [], "model": "fake"})
    for i in range(extra_lines):
        out += jline({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text",
                                                                                        "text": f"line {i}"}]}})
    out += jline({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": answer}]}})
    out += jline({"type": "result", "subtype": "success", "is_error": is_error, "result": answer, "num_turns": 1})
    return out


# --- scripted runs ---------------------------------------------------------------------------------------------------
def load_steps(variable):
    path = os.environ.get(variable)
    if not path:
        return None
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def run_steps(program, steps, answer_text=None):
    """Plays the steps; answer_text(answer, lines) gives what an "answer" or "lines" step writes."""
    for step in steps:
        if "out" in step:
            write(sys.stdout, step["out"])
        if "err" in step:
            write(sys.stderr, step["err"])
        if "out_hex" in step:
            write(sys.stdout, bytes.fromhex(step["out_hex"]))
        if "err_hex" in step:
            write(sys.stderr, bytes.fromhex(step["err_hex"]))
        if answer_text and "answer" in step:
            write(sys.stdout, answer_text(step["answer"], 1))
        if answer_text and "lines" in step:
            write(sys.stdout, answer_text(None, step["lines"]))
        if "sleep" in step:
            time.sleep(step["sleep"])
        if "background" in step:
            pid = os.fork()
            if pid == 0:
                os.setsid()
                time.sleep(step["background"])
                os._exit(0)
            if os.environ.get("FAKE_CLI_RECORD"):
                with open(os.environ["FAKE_CLI_RECORD"], "a") as f:
                    f.write(json.dumps({"program": program, "background_pid": pid}) + "\n")
        if "signal" in step:
            os.kill(os.getpid(), step["signal"])
        if "exit" in step:
            return step["exit"]
    return 0


# --- chat runs --------------------------------------------------------------------------------------------------------
def play(program, prompt, plain=False):
    stream = codex_stream if program == "codex" else claude_stream
    default = "OK" if plain else f"{program} answer: {prompt}"

    def answer_text(answer, lines):
        if plain:
            return (answer if answer is not None else default) + "\n"
        return stream(answer if answer is not None else default, max(0, lines - 1))

    steps = load_steps("FAKE_CLI_SCENARIO")
    return run_steps(program, steps if steps is not None else [{"answer": default}], answer_text)


def take_values(args, i):
    """The values of a multi-valued option: everything up to the next option or "--"."""
    values = []
    while i < len(args) and not args[i].startswith("-"):
        values.append(args[i])
        i += 1
    return values, i


def codex_exec(args):
    options = {"images": [], "positional": []}
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            options["positional"].extend(args[i + 1:])
            break
        if arg in ("--json", "--skip-git-repo-check"):
            options[arg] = True
            i += 1
        elif arg in ("--cd", "-C"):
            options["cd"] = args[i + 1]
            i += 2
        elif arg in ("--image", "-i"):
            values, i = take_values(args, i + 1)
            options["images"].extend(values)
        elif arg.startswith("-") and arg != "-":
            raise Refused(f"error: unexpected argument '{arg}' found\n\nUsage: codex exec [OPTIONS] [PROMPT]\n", 2)
        else:
            options["positional"].append(arg)
            i += 1
    if len(options["positional"]) != 1:
        raise Refused(f"error: unexpected argument '{options['positional'][-1]}' found\n" if options["positional"]
                      else "error: no prompt given\n", 2)
    return options


def run_codex(globals_, args):
    options = codex_exec(args)
    record("codex", {"config": globals_, "images": {p: file_facts(p) for p in options["images"]}})
    if not os.isatty(0):
        write(sys.stderr, "Reading additional input from stdin...\n")
        sys.stdin.buffer.read()
    if os.environ.get("FAKE_CLI_SIGNED_OUT") == "1":
        write(sys.stderr, "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n")
        return 1
    if "cd" in options:
        os.chdir(options["cd"])
    return play("codex", options["positional"][0], plain="--json" not in options)


def run_claude(args):
    options = {"add_dirs": [], "positional": []}
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            options["positional"].extend(args[i + 1:])
            break
        if arg in ("-p", "--print", "--verbose"):
            options[arg] = True
            i += 1
        elif arg in ("--output-format", "--permission-mode"):
            options[arg] = args[i + 1]
            i += 2
        elif arg == "--add-dir":
            values, i = take_values(args, i + 1)
            options["add_dirs"].extend(values)
        elif arg.startswith("-"):
            raise Refused(f"error: unknown option '{arg}'\n", 1)
        else:
            options["positional"].append(arg)
            i += 1
    images = {}
    for folder in options["add_dirs"]:
        images[folder] = {"mode": oct(os.stat(folder).st_mode & 0o7777) if os.path.isdir(folder) else None}
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                images[os.path.join(folder, name)] = file_facts(os.path.join(folder, name))
    record("claude", {"images": images})
    if len(options["positional"]) != 1:
        raise Refused(f"error: too many arguments. Expected 1 argument but got {len(options['positional'])}.\n"
                      if options["positional"] else "error: missing prompt\n", 1)
    if stat.S_ISFIFO(os.fstat(0).st_mode) and not select.select([0], [], [], 3)[0]:
        write(sys.stderr, "Warning: no stdin data received in 3s, proceeding without it.\n")
    if os.environ.get("FAKE_CLI_SIGNED_OUT") == "1":
        write(sys.stdout, claude_stream("Not logged in · Please run /login", is_error=True))
        return 1
    return play("claude", options["positional"][0], plain="--output-format" not in options)


# --- MCP registration -------------------------------------------------------------------------------------------------
def state_path(program):
    home = os.environ.get("HOME", "/nonexistent")
    return os.path.join(home, ".codex", "fake-mcp.json") if program == "codex" else os.path.join(home, ".claude.json")


def load_state(program):
    try:
        with open(state_path(program)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save_state(program, state):
    path = state_path(program)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(state, f, indent=2)


def scripted(variable):
    mode = os.environ.get(variable)
    if mode == "hang":
        time.sleep(3600)
    if mode == "slow":
        time.sleep(0.5)
    if mode == "fail":
        write(sys.stderr, f"fake {variable.lower()} failure\n")
        return True
    return False


def codex_mcp(args):
    record("codex")
    state = load_state("codex")
    servers = state.setdefault("mcp_servers", {})
    if args[:1] == ["list"]:
        if scripted("FAKE_CLI_MCP_LIST"):
            return 1
        if not servers:
            write(sys.stdout, "No MCP servers configured yet. Try `codex mcp add my-tool -- my-command`.\n")
            return 0
        rows = [("Name", "Url", "Bearer Token Env Var", "Status", "Auth")]
        for name, entry in sorted(servers.items()):
            rows.append((name, entry["url"], entry.get("bearer_token_env_var") or "-", "enabled", "Bearer token"))
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        write(sys.stdout, "".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() + "\n" for r in rows))
        return 0
    if args[:1] == ["add"] and len(args) >= 2:
        if scripted("FAKE_CLI_MCP_ADD"):
            return 1
        name, rest = args[1], args[2:]
        entry = {}
        i = 0
        while i < len(rest):
            if rest[i] == "--url":
                entry["url"] = rest[i + 1]
            elif rest[i] == "--bearer-token-env-var":
                entry["bearer_token_env_var"] = rest[i + 1]
            else:
                raise Refused(f"error: unexpected argument '{rest[i]}' found\n", 2)
            i += 2
        servers[name] = entry
        save_state("codex", state)
        write(sys.stdout, f"Added global MCP server '{name}'.\n")
        return 0
    raise Refused("error: unrecognized subcommand\n", 2)


def claude_mcp(args):
    record("claude")
    state = load_state("claude")
    servers = state.setdefault("mcpServers", {})
    if args[:1] == ["list"]:
        if scripted("FAKE_CLI_MCP_LIST"):
            return 1
        if not servers:
            write(sys.stdout, "No MCP servers configured. Use `claude mcp add` to add a server.\n")
            return 0
        out = "Checking MCP server health…\n\n"
        for name, entry in servers.items():
            out += f"{name}: {entry['url']} (HTTP) - ✓ Connected\n"
        write(sys.stdout, out)
        return 0
    if args[:1] == ["add"]:
        if scripted("FAKE_CLI_MCP_ADD"):
            return 1
        rest = args[1:]
        entry = {"headers": {}}
        positional = []
        i = 0
        while i < len(rest):
            if rest[i] == "--transport":
                entry["type"] = rest[i + 1]
                i += 2
            elif rest[i] == "--header":
                key, _, value = rest[i + 1].partition(":")
                entry["headers"][key.strip()] = value.strip()
                i += 2
            elif rest[i] == "-s":
                entry["scope"] = rest[i + 1]
                i += 2
            elif rest[i].startswith("-"):
                raise Refused(f"error: unknown option '{rest[i]}'\n", 1)
            else:
                positional.append(rest[i])
                i += 1
        name, url = positional[0], positional[1]
        if name in servers:
            raise Refused(f"MCP server {name} already exists in user config\n", 1)
        entry["url"] = url
        servers[name] = entry
        save_state("claude", state)
        write(sys.stdout, f"Added HTTP MCP server {name} with URL: {url} to user config\n")
        return 0
    raise Refused("error: unknown command\n", 1)


# --- subscriptions ----------------------------------------------------------------------------------------------------
def sign_in(program):
    record(program, {"pid": os.getpid()})
    steps = load_steps("FAKE_CLI_LOGIN")
    if steps is None:
        if program == "claude":
            steps = [{"out": "Opening browser to sign in\u2026\nIf the browser didn't open, visit the address "
                             "(\x1b[1;34mhttps://login.example.test/oauth/authorize?client_id=fake&state=s1\x1b[0m).\n"},
                     {"sleep": 600}]
        else:
            steps = [{"out": "Follow these steps to sign in with your account using device code authorization:\n\n"
                             "1. Open this link in your browser and sign in\n"
                             "   \x1b[94mhttps://auth.example.test/codex/device\x1b[0m\n\n"},
                     {"sleep": float(os.environ.get("FAKE_CLI_CODE_DELAY", "0.3"))},
                     {"out": "2. Enter this one-time code (expires in 15 minutes)\n   \x1b[94mABCD-12345\x1b[0m\n"},
                     {"sleep": 600}]
    return run_steps(program, steps)


def sign_out(program):
    record(program, {"pid": os.getpid()})
    steps = load_steps("FAKE_CLI_LOGOUT")
    return run_steps(program, steps if steps is not None else [{"out": "Successfully logged out.\n"}])


def status(program):
    record(program, {"pid": os.getpid()})
    steps = load_steps("FAKE_CLI_STATUS")
    if steps is None:
        signed_out = os.environ.get("FAKE_CLI_SIGNED_OUT") == "1"
        if program == "claude":
            document = {"loggedIn": False} if signed_out else {
                "loggedIn": True, "authMethod": "oauth", "email": "user@example.test", "subscriptionType": "max"}
            steps = [{"out": json.dumps(document, indent=2) + "\n"}]
        else:
            steps = [{"err": "Not logged in\n"} if signed_out else {"err": "Logged in using ChatGPT\n"}]
        if signed_out:
            steps.append({"exit": 1})
    return run_steps(program, steps)


def subscription(program, args):
    """The subscription command lines, or None for another command line."""
    if program == "claude":
        if args == ["auth", "login", "--claudeai"]:
            return sign_in(program)
        if args == ["auth", "logout"]:
            return sign_out(program)
        if args == ["auth", "status", "--json"]:
            return status(program)
        if args[:1] == ["auth"]:
            raise Refused(f"error: unknown command {args!r}\n", 1)
        return None
    if args == ["login", "--device-auth"]:
        return sign_in(program)
    if args == ["logout"]:
        return sign_out(program)
    if args == ["login", "status"]:
        return status(program)
    if args[:1] in (["login"], ["logout"]):
        raise Refused(f"error: unexpected arguments {args!r}\n", 2)
    return None


def main(program):
    args = sys.argv[1:]
    try:
        if args[:1] == ["mcp"]:
            return codex_mcp(args[1:]) if program == "codex" else claude_mcp(args[1:])
        answered = subscription(program, args)
        if answered is not None:
            return answered
        if program == "codex":
            globals_ = []
            while args[:1] == ["-c"]:
                globals_.append(args[1])
                args = args[2:]
            if args[:1] != ["exec"]:
                raise Refused(f"error: unexpected arguments {args!r}\n", 2)
            return run_codex(globals_, args[1:])
        return run_claude(args)
    except Refused as refusal:
        if not recorded:
            record(program, {"refused": str(refusal)})
        write(sys.stderr, str(refusal))
        return refusal.code


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(os.path.basename(sys.argv[0])))
