#!/usr/bin/env python3
"""A stand-in for the Claude Code CLI in stream-JSON mode, for tests.

It records what it was started with into $FAKE_CLAUDE_DIR: argv.json, cwd, env.json, every
line read from standard input (stdin.jsonl, one per line, as read) and the pids of the
processes it spawns (pids, one per line). It answers the initialize control request and
then prints the system init line; answers interrupt and the switch requests; echoes user
lines with "isReplay" when started with --replay-user-messages; and runs a turn for every
user line read while no turn runs. A user line read during a turn is a steer: it joins that
turn and is echoed as "steer_echo" says. It exits when its standard input ends.

$FAKE_CLAUDE_SCRIPT names a JSON file that changes what it does:
  {"on_start": [steps], "turns": [[steps], ...], "controls": {"set_model": reply, ...},
   "session_id": "...", "model": "...", "version": "...", "models": [initialize models],
   "steer_echo": "mid" | "after" | "none", "eof_exit": N}
A steer is echoed at once ("mid", the default), after the turn's result, then run as the
next turn ("after"), or never ("none"). "eof_exit" is the exit code once standard input
ends (0 by default).
on_start runs before anything is read; turn N runs for the Nth user line (the default turn
when there is none: two text deltas, the assistant line and a result with rising session
totals). A control reply is {"error": "text"} to refuse, "silent" to never answer, or a
list of such replies, one per request of that subtype ({} answers success).

Steps:
  {"emit": {...}}                  print one JSON line
  {"raw": "text"}                  print these bytes as they are
  {"flood": {"line": {...}, "count": N}}  print the same line N times
  {"text": ["Hel", "lo"]}          stream text deltas
  {"assistant": "Hello"}           an assistant line with that text
  {"result": {...}}                a result line (the given keys over the defaults)
  {"permission": {"tool": "Bash", "input": {...}, "suggestions": [...], "id": "req-1"}}
                                   ask can_use_tool and wait for the answer
  {"await": "control_response"}    wait for the next input line of that type
  {"sleep": seconds}               wait (an interrupt cuts it short)
  {"wait_interrupt": true}         wait for an interrupt, take it and go on
  {"stderr": ["line", ...]}        lines on standard error
  {"exit": N}                      exit at once with that code
  {"spawn": "sleep 300", "setsid": false}  start a grandchild that outlives this process
  {"stop_reading": true}           never read standard input again

Started with --resume-session-at but without --resume it is the daemon's probe of that
option: it appends what it saw to probes.jsonl and answers "probe_answer" (the real CLI's
refusal by default) on standard error. Every user line it takes, and the reply of its turn,
is appended to the session's transcript where the real CLI keeps it:
$CLAUDE_CONFIG_DIR/projects (else ~/.claude/projects)/<folder name>/<session id>.jsonl.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

OUT_LOCK = threading.Lock()
DIR = os.environ.get("FAKE_CLAUDE_DIR", "")
SCRIPT = {}
if os.environ.get("FAKE_CLAUDE_SCRIPT"):
    with open(os.environ["FAKE_CLAUDE_SCRIPT"]) as f:
        SCRIPT = json.load(f)

SESSION_ID = SCRIPT.get("session_id", "9c8b7a65-4321-4fed-8cba-0123456789ab")
MODEL = SCRIPT.get("model", "claude-fake-1")
VERSION = SCRIPT.get("version", "9.9.9")
REPLAY = "--replay-user-messages" in sys.argv
EOF_EXIT = int(SCRIPT.get("eof_exit", 0))

lines = queue.Queue()  # input lines other than the control requests handled by the reader
interrupted = threading.Event()
stop_reading = threading.Event()
reader_started = False
turn_no = 0
session_cost = 0.0
turn_active = threading.Event()  # a turn runs: user lines read now are steers
STEER_ECHO = SCRIPT.get("steer_echo", "mid")
late_steers = []  # steers echoed after the turn's result


def record(name, text, mode="a"):
    if not DIR:
        return
    path = os.path.join(DIR, name)
    if mode == "w":
        # Whole files appear at once: a test that sees the file reads all of it.
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
        return
    with open(path, mode) as f:
        f.write(text)


def write_raw(data):
    with OUT_LOCK:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


def emit(obj):
    write_raw((json.dumps(obj, separators=(",", ":")) + "\n").encode())


def control_reply(request_id, subtype):
    reply = SCRIPT.get("controls", {}).get(subtype)
    if isinstance(reply, list):  # one reply per request, in order; then success
        reply = reply.pop(0) if reply else None
    if reply == "silent":
        return
    if isinstance(reply, dict) and "error" in reply:
        emit({"type": "control_response",
              "response": {"subtype": "error", "request_id": request_id, "error": reply["error"]}})
        return
    emit({"type": "control_response", "response": {"subtype": "success", "request_id": request_id}})


def on_initialize(request_id):
    emit({"type": "control_response", "response": {
        "subtype": "success", "request_id": request_id,
        "response": {
            "commands": [{"name": "review", "description": "Review the branch", "argumentHint": "[pr]"}],
            "models": SCRIPT.get("models", [
                {"value": "default", "displayName": "Default", "description": "The default model"},
                {"value": "opus", "displayName": "Opus", "description": "Largest", "supportsFastMode": True},
            ]),
        }}})
    emit({"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": SESSION_ID,
          "model": MODEL, "claude_code_version": VERSION, "mcp_servers": [], "tools": ["Bash"]})


def reader():
    stdin = sys.stdin.buffer
    while not stop_reading.is_set():
        raw = stdin.readline()
        if not raw:
            lines.put(None)
            return
        if stop_reading.is_set():
            return
        text = raw.decode("utf-8", "replace")
        record("stdin.jsonl", text if text.endswith("\n") else text + "\n")
        try:
            msg = json.loads(text)
        except ValueError:
            continue
        if msg.get("type") == "control_request":
            req = msg.get("request") or {}
            sub = req.get("subtype")
            if sub == "initialize":
                on_initialize(msg.get("request_id"))
            else:
                if sub == "interrupt":
                    interrupted.set()
                control_reply(msg.get("request_id"), sub)
            continue
        if msg.get("type") == "user" and turn_active.is_set():
            if STEER_ECHO == "mid":
                echo_user(msg)
            elif STEER_ECHO == "after":
                late_steers.append(dict(msg))
            # A step may await it; it never starts a turn of its own.
            msg["_steer"] = True
            lines.put(msg)
            continue
        if msg.get("type") == "user":
            echo_user(msg)
        lines.put(msg)


def echo_user(msg):
    if not REPLAY:
        return
    echo = dict(msg)
    echo["session_id"] = SESSION_ID
    echo["isReplay"] = True
    emit(echo)


def ensure_reader():
    global reader_started
    if not reader_started and not stop_reading.is_set():
        reader_started = True
        threading.Thread(target=reader, daemon=True).start()


def await_line(kind):
    ensure_reader()
    while True:
        msg = lines.get()
        if msg is None:
            os._exit(EOF_EXIT)
        if msg.get("type") == kind:
            return msg


def sleep(seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if interrupted.is_set():
            return False
        time.sleep(0.01)
    return True


def result_line(extra=None):
    global session_cost
    session_cost = round(session_cost + 0.01, 6)
    line = {"type": "result", "subtype": "success", "is_error": False, "result": "Hello",
            "stop_reason": "end_turn", "session_id": SESSION_ID, "total_cost_usd": session_cost,
            "duration_ms": 5,
            "usage": {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0},
            "modelUsage": {MODEL: {"inputTokens": 10 * turn_no, "outputTokens": 5 * turn_no,
                                   "cacheReadInputTokens": 0, "cacheCreationInputTokens": 0,
                                   "contextWindow": 200000, "costUSD": session_cost}}}
    if extra:
        line.update(extra)
    return line


def assistant_line(text):
    return {"type": "assistant", "uuid": "msg-%d" % turn_no, "session_id": SESSION_ID,
            "parent_tool_use_id": None,
            "message": {"id": "m%d" % turn_no, "role": "assistant", "model": MODEL,
                        "content": [{"type": "text", "text": text}],
                        "usage": {"input_tokens": 10, "output_tokens": 5,
                                  "cache_creation_input_tokens": 0,
                                  "cache_read_input_tokens": 20 * turn_no}}}


def delta(text):
    return {"type": "stream_event", "session_id": SESSION_ID, "parent_tool_use_id": None,
            "event": {"type": "content_block_delta", "index": 0,
                      "delta": {"type": "text_delta", "text": text}}}


def run(steps):
    """Runs steps; False when an interrupt cut the turn short."""
    for step in steps:
        if interrupted.is_set():
            return False
        if "emit" in step:
            emit(step["emit"])
        elif "raw" in step:
            write_raw(step["raw"].encode())
        elif "flood" in step:
            data = (json.dumps(step["flood"]["line"], separators=(",", ":")) + "\n").encode()
            left = int(step["flood"]["count"])
            while left > 0:
                n = min(left, 1000)
                write_raw(data * n)
                left -= n
        elif "text" in step:
            for piece in step["text"]:
                emit(delta(piece))
        elif "assistant" in step:
            emit(assistant_line(step["assistant"]))
        elif "result" in step:
            turn_active.clear()
            emit(result_line(step["result"]))
        elif "permission" in step:
            p = step["permission"]
            rid = p.get("id", "req-%d" % turn_no)
            emit({"type": "control_request", "request_id": rid, "request": {
                "subtype": "can_use_tool", "tool_name": p.get("tool", "Bash"),
                "input": p.get("input", {}), "permission_suggestions": p.get("suggestions", []),
                "tool_use_id": "toolu_%s" % rid}})
            while True:
                msg = await_line("control_response")
                if (msg.get("response") or {}).get("request_id") == rid:
                    break
        elif "await" in step:
            await_line(step["await"])
        elif "sleep" in step:
            if not sleep(float(step["sleep"])):
                return False
        elif "wait_interrupt" in step:
            interrupted.wait()
            interrupted.clear()
        elif "stderr" in step:
            for line in step["stderr"]:
                sys.stderr.write(line + "\n")
            sys.stderr.flush()
        elif "exit" in step:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(int(step["exit"]))
        elif "spawn" in step:
            child = subprocess.Popen(step["spawn"].split(), stdin=subprocess.DEVNULL,
                                     start_new_session=bool(step.get("setsid")))
            record("pids", "%d\n" % child.pid)
        elif "stop_reading" in step:
            stop_reading.set()
    return True


def default_turn(text):
    return [{"text": ["Hel", "lo"]}, {"assistant": "Hello"}, {"result": {}}]


def probe():
    null = os.stat("/dev/null")
    record("probes.jsonl", json.dumps({
        "cwd": os.getcwd(), "env": dict(os.environ), "argv": sys.argv,
        "stdin_null": os.path.samestat(os.fstat(0), null)}) + "\n")
    sys.stderr.write(SCRIPT.get("probe_answer", "Error: --resume-session-at requires --resume") + "\n")
    sys.stderr.flush()
    os._exit(1)


def transcript_path():
    root = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ.get("HOME", ""), ".claude")
    folder = "".join(c if c.isascii() and c.isalnum() else "-" for c in os.getcwd())
    return os.path.join(root, "projects", folder, SESSION_ID + ".jsonl")


last_uuid = [None]


def transcribe(kind, uuid, content, model=None):
    path = transcript_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    message = {"role": kind, "content": content}
    if model:
        message["model"] = model
    entry = {"type": kind, "uuid": uuid, "parentUuid": last_uuid[0], "isSidechain": False,
             "sessionId": SESSION_ID, "cwd": os.getcwd(), "version": VERSION,
             "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
             "message": message}
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")
    last_uuid[0] = uuid


def main():
    global turn_no
    if "--resume-session-at" in sys.argv and "--resume" not in sys.argv:
        probe()
    record("argv.json", json.dumps(sys.argv), "w")
    record("cwd", os.getcwd(), "w")
    record("env.json", json.dumps(dict(os.environ)), "w")
    run(SCRIPT.get("on_start", []))
    if stop_reading.is_set():
        while True:
            time.sleep(3600)
    ensure_reader()
    turns = SCRIPT.get("turns", [])
    while True:
        msg = lines.get()
        if msg is None:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(EOF_EXIT)
        if msg.get("type") != "user" or msg.get("_steer"):
            continue
        turn_no += 1
        interrupted.clear()
        turn_active.set()
        steps = turns[turn_no - 1] if turn_no <= len(turns) else default_turn("Hello")
        content = (msg.get("message") or {}).get("content")
        transcribe("user", msg.get("uuid") or "u-%d" % turn_no, content)
        said = [s["assistant"] for s in steps if isinstance(s, dict) and "assistant" in s]
        if said:
            transcribe("assistant", "a-%d-%d" % (os.getpid(), turn_no),
                       [{"type": "text", "text": said[-1]}], MODEL)
        if not run(steps):
            turn_active.clear()
            emit(result_line({"subtype": "error_during_execution", "is_error": True,
                              "result": "", "stop_reason": "interrupted"}))
        turn_active.clear()
        interrupted.clear()
        while late_steers:
            late = late_steers.pop(0)
            echo_user(late)
            lines.put(late)
        if stop_reading.is_set():
            while True:
                time.sleep(3600)


if __name__ == "__main__":
    main()
