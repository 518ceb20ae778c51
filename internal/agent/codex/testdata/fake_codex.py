#!/usr/bin/env python3
"""A stand-in for `codex app-server`: JSON-RPC 2.0, one object a line on stdin and stdout.

It uses only Python's own json module, so what it reads and writes is checked by a JSON
implementation independent of the daemon's. It never touches the network, never answers a
request twice and never depends on the order of keys.

Environment:
  FAKE_CODEX_DIR       folder for the records: runs.jsonl (one line per run: argv, cwd,
                       environment) and io.jsonl (every line in and out, with the pid)
  FAKE_CODEX_SCENARIO  a JSON file:
    {"version": "0.162.0",           the version in the initialize userAgent
     "ignoreEOF": false,             keep running after stdin ends
     "stderr": ["line", ...],        written to stderr at start
     "methods": {METHOD: {           how to answer METHOD instead of the standard way
        "result": ..., "error": {"code": .., "message": ..}, "noAnswer": true,
        "delayMs": n, "held": true (answer once told {"release": METHOD}),
        "stderr": [..], "exit": n, "before": [LINE, ..], "after": [LINE, ..]}},
     "turn": {                       the standard turn of turn/start
        "text": ["Hi", " there"], "command": "ls", "output": ["a\\n", "b"],
        "hold": false,               wait for turn/interrupt before completing
        "repeatCompletion": false,   complete the agent message twice
        "lateDelta": false,          send one more delta after the completion
        "floodDeltas": 0}}           that many extra deltas before the completion
    LINE is a string written as it is, or an object written as JSON; in "before" and
    "after" lines $THREAD stands for the thread id.
  FAKE_CODEX_FIFO      a FIFO of commands, one JSON object a line:
    {"send": LINE}  {"big": N} (a line of N bytes)  {"stderr": "text"}  {"exit": N}
    {"stopReading": true}  {"complete": TURN_ID} (a held turn ends "completed")
    {"release": METHOD} (a held method answers)
  turn/steer answers {"turnId": the running turn} and echoes the message as a user message
  item while a turn runs, else -32600 "no active turn to steer".
  "capacity": {"failTurns": N, "retries": ["fail", "recover", "hold", ...]}: the first N
  turns fail while compacting at capacity (the turn, its compaction item, an "error" with
  codexErrorInfo "serverOverloaded" and willRetry false, the thread put into systemError,
  the turn completed "failed"); each thread/compact/start runs a retry turn that fails the
  same way, recovers (its compaction completes), or holds (stays open until told
  {"complete": TURN_ID}); past the list, retries fail.
  thread/delete removes the thread's rollout files below $CODEX_HOME/sessions and answers
  {} (with "keepRollout": true it answers {} and keeps them), or -32600 "no rollout found
  for thread id ID"; thread/name/set answers {}.
  thread/read answers the live thread with its status ("idle", "active" or "systemError")
  and no turns, the turns inside "thread" as the real app server puts them; config/read
  answers one user layer shaped as the real app server's ("profile": null, a type, no
  dotCodexFolder), defining the server "demo".
"""
import json
import os
import select
import sys
import threading
import time
import uuid

OUT = threading.Lock()
REC = threading.Lock()
DIR = os.environ.get("FAKE_CODEX_DIR", "")
SCENARIO = {}
if os.environ.get("FAKE_CODEX_SCENARIO"):
    try:
        with open(os.environ["FAKE_CODEX_SCENARIO"]) as f:
            SCENARIO = json.load(f)
    except FileNotFoundError:
        pass
METHODS = SCENARIO.get("methods", {})
TURN = SCENARIO.get("turn", {})
VERSION = SCENARIO.get("version", "0.162.0")
CAPACITY = SCENARIO.get("capacity", {})
CAPACITY_ERROR = {"message": "Selected model is at capacity. Please try a different model.",
                  "codexErrorInfo": "serverOverloaded", "additionalDetails": None}

state = {"thread": None, "turns": 0, "answered": set(), "reading": True, "status": "idle",
         "failed": 0, "compactions": 0}
interrupts = {}  # turn id -> threading.Event
completions = set()  # held turns told to end "completed"
releases = {}  # held method -> threading.Event


def record(name, obj):
    if not DIR:
        return
    with REC:
        with open(os.path.join(DIR, name), "a") as f:
            f.write(json.dumps(obj) + "\n")


def write_line(text):
    with OUT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    record("io.jsonl", {"pid": os.getpid(), "dir": "out", "line": text[:4096]})


def send(obj):
    write_line(obj if isinstance(obj, str) else json.dumps(obj))


def send_scripted(obj):
    text = obj if isinstance(obj, str) else json.dumps(obj)
    send(text.replace("$THREAD", state["thread"] or ""))


def notify(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


def answer(rid, result=None, error=None):
    key = json.dumps(rid)
    if key in state["answered"]:
        return
    state["answered"].add(key)
    msg = {"jsonrpc": "2.0", "id": rid}
    if error is not None:
        msg["error"] = error
    else:
        msg["result"] = result if result is not None else {}
    send(msg)


def standard_turn(params, turn_id):
    th = params.get("threadId") or state["thread"]
    text = TURN.get("text", ["Hi", " there"])
    command = TURN.get("command", "ls")
    output = TURN.get("output", ["a\n", "b"])
    state["status"] = "active"
    notify("turn/started", {"threadId": th, "turn": {"id": turn_id, "status": "inProgress"}})
    user = {"type": "userMessage", "id": "u-" + turn_id,
            "content": [{"type": "text", "text": "".join(
                i.get("text", "") for i in params.get("input", []) if i.get("type") == "text")}]}
    if params.get("clientUserMessageId"):
        user["clientId"] = params["clientUserMessageId"]
    item_note = lambda m, item: notify(m, {"threadId": th, "turnId": turn_id, "item": item})
    item_note("item/started", user)
    item_note("item/completed", user)
    msg_id = "m-" + turn_id
    item_note("item/started", {"type": "agentMessage", "id": msg_id, "text": ""})
    for d in text:
        notify("item/agentMessage/delta",
               {"threadId": th, "turnId": turn_id, "itemId": msg_id, "delta": d})
    for i in range(int(TURN.get("floodDeltas", 0))):
        notify("item/agentMessage/delta",
               {"threadId": th, "turnId": turn_id, "itemId": msg_id, "delta": "."})
    done = {"type": "agentMessage", "id": msg_id, "text": "".join(text)}
    item_note("item/completed", done)
    if TURN.get("repeatCompletion"):
        item_note("item/completed", done)
    if TURN.get("lateDelta"):
        notify("item/agentMessage/delta",
               {"threadId": th, "turnId": turn_id, "itemId": msg_id, "delta": "late"})
    cmd_id = "c-" + turn_id
    cmd = {"type": "commandExecution", "id": cmd_id, "command": command, "cwd": os.getcwd(),
           "status": "inProgress", "commandActions": [{"type": "listFiles", "path": "."}]}
    item_note("item/started", cmd)
    for o in output:
        notify("item/commandExecution/outputDelta",
               {"threadId": th, "turnId": turn_id, "itemId": cmd_id, "delta": o})
    cmd = dict(cmd, status="completed", exitCode=0, aggregatedOutput="".join(output))
    item_note("item/completed", cmd)
    notify("thread/tokenUsage/updated", {"threadId": th, "turnId": turn_id, "tokenUsage": {
        "last": {"inputTokens": 1000, "cachedInputTokens": 250, "outputTokens": 50,
                 "reasoningOutputTokens": 10, "totalTokens": 1050},
        "total": {"inputTokens": 1000, "cachedInputTokens": 250, "outputTokens": 50,
                  "reasoningOutputTokens": 10, "totalTokens": 1050},
        "modelContextWindow": 272000}})
    status = "completed"
    if TURN.get("hold"):
        state["running"] = turn_id
        ev = interrupts.setdefault(turn_id, threading.Event())
        ev.wait()
        state["running"] = None
        status = "completed" if turn_id in completions else "interrupted"
    state["status"] = "idle"
    notify("turn/completed", {"threadId": th, "turn": {"id": turn_id, "status": status,
                                                         "error": None}})


def capacity_turn(th, turn_id, outcome):
    """A turn that compacts: it fails at capacity, recovers, or holds until told to end."""
    state["status"] = "active"
    notify("thread/status/changed", {"threadId": th, "status": {"type": "active"}})
    notify("turn/started", {"threadId": th, "turn": {"id": turn_id, "status": "inProgress"}})
    item = {"type": "contextCompaction", "id": "cc-" + turn_id}
    notify("item/started", {"threadId": th, "turnId": turn_id, "item": item})
    if outcome == "hold":
        ev = interrupts.setdefault(turn_id, threading.Event())
        ev.wait()
        outcome = "recover"
    if outcome == "recover":
        notify("item/completed", {"threadId": th, "turnId": turn_id, "item": item})
        state["status"] = "idle"
        notify("turn/completed", {"threadId": th, "turn": {"id": turn_id, "status": "completed",
                                                             "error": None}})
        notify("thread/status/changed", {"threadId": th, "status": {"type": "idle"}})
        return
    notify("error", {"threadId": th, "turnId": turn_id, "error": CAPACITY_ERROR,
                     "willRetry": False})
    state["status"] = "systemError"
    notify("thread/status/changed", {"threadId": th, "status": {"type": "systemError"}})
    notify("turn/completed", {"threadId": th, "turn": {"id": turn_id, "status": "failed",
                                                         "error": CAPACITY_ERROR}})


def thread_result(tid, params):
    cwd = params.get("cwd") or os.getcwd()
    model = params.get("model") or "gpt-5-codex"
    return {"thread": {"id": tid, "cliVersion": VERSION, "cwd": cwd, "model": model},
            "model": model, "cwd": cwd}


def standard(method, rid, params):
    if method == "initialize":
        answer(rid, {"userAgent": "codex_cli_rs/%s (fake)" % VERSION})
    elif method == "thread/start":
        state["thread"] = str(uuid.uuid4())
        answer(rid, thread_result(state["thread"], params))
    elif method == "thread/resume":
        state["thread"] = params.get("threadId")
        answer(rid, thread_result(state["thread"], params))
    elif method == "model/list":
        answer(rid, {"data": [
            {"id": "gpt-5-codex", "model": "gpt-5-codex", "displayName": "GPT-5 Codex",
             "description": "the fake's model", "hidden": False, "contextWindow": 272000},
            {"id": "secret-model", "model": "secret-model", "displayName": "Hidden",
             "description": "", "hidden": True, "contextWindow": 1}],
            "nextCursor": None})
    elif method == "account/rateLimits/read":
        answer(rid, {"rateLimits": {"limitId": "codex", "limitName": None, "planType": "plus",
                                    "credits": None,
                                    "primary": {"usedPercent": 12.5, "resetsAt": 1900000000,
                                                "windowDurationMins": 300},
                                    "secondary": {"usedPercent": 40, "resetsAt": 1900500000,
                                                  "windowDurationMins": 10080}}})
    elif method == "turn/start":
        state["turns"] += 1
        turn_id = "turn-%d" % state["turns"]
        answer(rid, {"turn": {"id": turn_id, "status": "inProgress", "items": []}})
        if state["failed"] < int(CAPACITY.get("failTurns", 0)):
            state["failed"] += 1
            target, args = capacity_turn, (params.get("threadId"), turn_id, "fail")
        else:
            target, args = standard_turn, (params, turn_id)
        threading.Thread(target=target, args=args, daemon=True).start()
    elif method == "thread/read":
        answer(rid, {"thread": {"id": params.get("threadId"), "status": {"type": state["status"]},
                                "cliVersion": VERSION, "turns": []},
                     "readState": {"historyMode": "paginated"}})
    elif method == "thread/compact/start":
        answer(rid, {})
        retries = CAPACITY.get("retries", [])
        outcome = retries[state["compactions"]] if state["compactions"] < len(retries) else "fail"
        state["compactions"] += 1
        turn_id = "compact-%d" % state["compactions"]
        threading.Thread(target=capacity_turn, args=(params.get("threadId"), turn_id, outcome),
                         daemon=True).start()
    elif method == "config/read":
        home = os.path.join(os.environ.get("HOME", "/"), ".codex", "config.toml")
        servers = {"demo": {"command": "/bin/true"}}
        answer(rid, {"config": {"mcp_servers": servers, "profile": None},
                     "origins": {},
                     "layers": [{"name": {"type": "user", "file": home, "profile": None},
                                 "version": "sha256:0", "config": {"mcp_servers": servers}},
                                {"name": {"type": "system", "file": "/etc/codex/config.toml"},
                                 "version": "sha256:1", "config": {}}]})
    elif method == "turn/steer":
        if state.get("running"):
            turn_id = state["running"]
            answer(rid, {"turnId": turn_id})
            text = "".join(i.get("text", "") for i in params.get("input", [])
                           if i.get("type") == "text")
            item = {"type": "userMessage", "id": "s-" + str(rid), "clientId":
                    params.get("clientUserMessageId", ""), "content": [{"type": "text", "text": text}]}
            for m in ("item/started", "item/completed"):
                notify(m, {"threadId": state["thread"], "turnId": turn_id, "item": item})
        else:
            answer(rid, error={"code": -32600, "message": "no active turn to steer"})
    elif method == "thread/delete":
        # As the real app server: the thread's rollout goes, unless told to keep it.
        tid = params.get("threadId", "")
        root = os.path.join(os.environ.get("CODEX_HOME", ""), "sessions")
        found = []
        for dirpath, _, files in os.walk(root):
            found += [os.path.join(dirpath, f) for f in files
                      if f.startswith("rollout-") and f.endswith("-%s.jsonl" % tid)]
        if not found:
            answer(rid, error={"code": -32600, "message": "no rollout found for thread id " + tid})
        else:
            if not SCENARIO.get("keepRollout"):
                for f in found:
                    os.remove(f)
            answer(rid, {})
    elif method == "thread/name/set":
        answer(rid, {})
    elif method == "turn/interrupt":
        answer(rid, {})
        interrupts.setdefault(params.get("turnId"), threading.Event()).set()
    else:
        answer(rid, error={"code": -32601, "message": "unknown method " + method})


def handle(msg):
    method = msg.get("method")
    if not method or "id" not in msg:
        return  # a notification of the client, or an answer to one of our requests
    rid = msg["id"]
    params = msg.get("params") or {}
    over = METHODS.get(method)
    if over is None:
        standard(method, rid, params)
        return
    for line in over.get("stderr", []):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    if "exit" in over:
        os._exit(int(over["exit"]))
    if over.get("delayMs"):
        time.sleep(over["delayMs"] / 1000.0)
    if over.get("held"):
        releases.setdefault(method, threading.Event()).wait()
    for line in over.get("before", []):
        send_scripted(line)
    if over.get("noAnswer"):
        pass
    elif "error" in over:
        answer(rid, error=over["error"])
    elif "result" in over:
        answer(rid, over["result"])
    else:
        standard(method, rid, params)
    for line in over.get("after", []):
        send_scripted(line)


def commands(path):
    fd = os.open(path, os.O_RDWR)  # never sees EOF when a writer goes
    with os.fdopen(fd, "r") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            cmd = json.loads(line)
            if "send" in cmd:
                send(cmd["send"])
            if "big" in cmd:
                write_line("x" * int(cmd["big"]))
            if "stderr" in cmd:
                sys.stderr.write(cmd["stderr"] + "\n")
                sys.stderr.flush()
            if "exit" in cmd:
                sys.stdout.flush()
                os._exit(int(cmd["exit"]))
            if "complete" in cmd:
                completions.add(cmd["complete"])
                interrupts.setdefault(cmd["complete"], threading.Event()).set()
            if "release" in cmd:
                releases.setdefault(cmd["release"], threading.Event()).set()
            if cmd.get("stopReading"):
                state["reading"] = False
                time.sleep(0.3)  # past any read under way
                record("io.jsonl", {"pid": os.getpid(), "dir": "note", "line": "stopped reading"})


def main():
    if len(sys.argv) < 2 or sys.argv[1] != "app-server":
        sys.stderr.write("fake codex: only app-server is served\n")
        sys.exit(2)
    record("runs.jsonl", {"pid": os.getpid(), "argv": sys.argv, "cwd": os.getcwd(),
                          "env": dict(os.environ)})
    for line in SCENARIO.get("stderr", []):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    if os.environ.get("FAKE_CODEX_FIFO"):
        threading.Thread(target=commands, args=(os.environ["FAKE_CODEX_FIFO"],),
                         daemon=True).start()
    buf = b""
    while True:
        if not state["reading"]:
            time.sleep(3600)
            continue
        ready, _, _ = select.select([0], [], [], 0.1)
        if not ready or not state["reading"]:
            continue
        chunk = os.read(0, 65536)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            record("io.jsonl", {"pid": os.getpid(), "dir": "in", "line": text[:4096]})
            try:
                msg = json.loads(text)
            except ValueError:
                continue
            if isinstance(msg, dict):
                handle(msg)
    if SCENARIO.get("ignoreEOF"):
        while True:
            time.sleep(3600)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
