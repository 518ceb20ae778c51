#!/usr/bin/env python3
# A small external plug-in for tests: answers the protocol's methods, reports its
# environment on stderr, and behaves badly on request (MODE in its settings).
import json, os, sys, time

values = {}
sys.stderr.write("env: " + " ".join(sorted(os.environ.keys())) + "\n")
sys.stderr.flush()
mode = os.environ.get("ECHO_MODE", "")
if mode == "crash":
    sys.stderr.write("crashing now\n")
    sys.exit(3)

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    mid, method, params = msg["id"], msg.get("method"), msg.get("params", {})
    if method == "initialize":
        sys.stderr.write("initialize " + json.dumps(params, sort_keys=True) + "\n")
        sys.stderr.flush()
        send({"jsonrpc": "2.0", "id": 9000, "method": "x", "params": {}})
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocol": 1}})
    elif method == "configure":
        values = params.get("values", {})
        sys.stderr.write("configure " + json.dumps(params, sort_keys=True) + "\n")
        sys.stderr.flush()
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method == "status":
        if mode == "slow_status":
            time.sleep(5)
        send({"jsonrpc": "2.0", "id": mid, "result": {"state": "ready", "summary": "Echoing " + str(values.get("greeting", ""))}})
    elif method == "options":
        opts = [{"id": "w%d" % i, "label": "word %d" % i} for i in range(80)]
        send({"jsonrpc": "2.0", "id": mid, "result": {"options": opts}})
    elif method == "run":
        cmd = params["command"]
        if cmd == "say":
            opt = params.get("option", {})
            send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "text", "message": "%s: %s" % (values.get("greeting", ""), opt.get("label", ""))}})
        elif cmd == "shell":
            send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "pane", "argv": ["/bin/sh", "-c", "echo from-echo; sleep 30"], "title": "Echo shell"}})
        elif cmd == "page":
            send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "pane_view", "pane": "main", "title": "Echo page"}})
        elif cmd == "extra":
            send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "text", "message": "m", "extra": 1}})
        elif cmd == "sleep":
            time.sleep(3)
            send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "text", "message": "late"}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": 404, "message": "no such command\x07 " + cmd}})
    elif method == "action":
        send({"jsonrpc": "2.0", "id": mid, "result": {"kind": "text", "message": "pong"}})
    elif method == "call":
        send({"jsonrpc": "2.0", "id": mid, "result": {"text": "called " + json.dumps(params["arguments"], sort_keys=True)}})
    elif method == "pane_call":
        send({"jsonrpc": "2.0", "id": mid, "result": {"method": params["method"], "params": params.get("params"), "odd": True}})
    elif method == "shutdown":
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
        sys.exit(0)
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": 500, "message": "unknown " + str(method)}})
