#!/usr/bin/env python3
"""A scripted model endpoint on loopback, so the real agent CLIs run whole turns offline.

It listens on 127.0.0.1 only, on a free port, prints "model endpoint listening on
http://127.0.0.1:PORT" on standard output once it serves, and stops when its standard input
ends (the test that started it closes the pipe or is gone).

It speaks two streaming wire formats:
  POST /v1/messages[?beta=true]      server-sent message events (the claude CLI)
  POST /v1/messages/count_tokens     a token count
  POST /v1/responses                 server-sent response events (the codex CLI)

The script (JSON) is a list of rules, tried in order:
  {"rules": [{"name": "text turn", "match": "say hello",
              "replies": [reply for the prompt, reply for the first tool result, ...]}],
   "fallback": reply}
A rule matches when its "match" text is part of the last user message that is not a tool
result. Its replies are taken by round: the first answers the prompt, the next answers the
first round of tool results, and so on; the last one repeats. A request no rule matches
gets "fallback" (a short text by default). A reply is
  {"text": "..."}                                  the assistant's text
  {"tool": {"name": "...", "input": {...}, "namespace": "..."}}   one tool call
  or both keys: the text, then the call.
A tool reply with "until": "TEXT" is made again (up to five times) while its call's result
does not hold TEXT, so a read of output that is still on its way does not race it.
In a tool input, "{{result.KEY}}" becomes the value of KEY in the last tool result (read
as JSON where it is JSON, else found as "KEY": "value" in its text).

Every request is logged as one JSON line to --log: method, path, the rule and reply it
matched, what was answered, the tool names the request offered, which key it carried (the
LABEL of a --key LABEL=VALUE, never the value) and the body.
"""

import argparse
import http.server
import json
import re
import socketserver
import sys
import threading

REQ_LOCK = threading.Lock()


class Script:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        self.rules = doc.get("rules", [])
        self.fallback = doc.get("fallback", {"text": "(no rule of the script matched)"})

    def pick(self, prompt, results):
        """The rule that matches, the reply's index and the reply."""
        for rule in self.rules:
            if not rule.get("match", "") or rule["match"] not in prompt:
                continue
            replies = rule.get("replies") or [self.fallback]
            at, repeats = 0, 0
            for result in results:
                until = replies[at].get("until")
                if until and until not in result and repeats < 5:
                    repeats += 1
                    continue
                at, repeats = min(at + 1, len(replies) - 1), 0
            return rule.get("name", rule["match"]), at, replies[at]
        return None, 0, self.fallback


def text_of(content):
    """The text of a message's content (a string or a list of blocks)."""
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict):
            if isinstance(block.get("text"), str):
                out.append(block["text"])
            elif "content" in block:
                out.append(text_of(block["content"]))
    return "\n".join(out)


def find_key(text, key):
    """The value of key in a tool result: through nested JSON first, else by pattern."""
    def walk(v):
        if isinstance(v, dict):
            if key in v and isinstance(v[key], (str, int, float)):
                return str(v[key])
            for x in v.values():
                got = walk(x)
                if got is not None:
                    return got
        elif isinstance(v, list):
            for x in v:
                got = walk(x)
                if got is not None:
                    return got
        elif isinstance(v, str):
            try:
                return walk(json.loads(v))
            except ValueError:
                return None
        return None

    got = walk(text)
    if got is not None:
        return got
    m = re.search(r'\\*"' + re.escape(key) + r'\\*"\s*:\s*\\*"([^"\\]+)', text)
    return m.group(1) if m else ""


def fill(value, last_result):
    if isinstance(value, str):
        return re.sub(r"\{\{result\.([A-Za-z0-9_]+)\}\}",
                      lambda m: find_key(last_result, m.group(1)), value)
    if isinstance(value, dict):
        return {k: fill(v, last_result) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, last_result) for v in value]
    return value


# ---- the claude wire -------------------------------------------------------------------

def messages_turn(body):
    """The prompt (the last user message without tool results) and the text of each tool
    result after it."""
    msgs = body.get("messages") or []
    at = -1
    for i, m in enumerate(msgs):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        has_result = isinstance(content, list) and any(
            isinstance(b, dict) and b.get("type") == "tool_result" for b in content)
        if not has_result:
            at = i
    if at < 0:
        return "", []
    results = []
    for m in msgs[at + 1:]:
        content = m.get("content")
        if m.get("role") == "user" and isinstance(content, list):
            for b in content:
                if isinstance(b, dict) and b.get("type") == "tool_result":
                    results.append(text_of(b.get("content")))
    return text_of(msgs[at].get("content")), results


def messages_events(reply, model, n, last_result):
    blocks = []
    if reply.get("text"):
        blocks.append(("text", reply["text"]))
    if reply.get("tool"):
        blocks.append(("tool", reply["tool"]))
    yield "message_start", {"type": "message_start", "message": {
        "id": f"msg_script_{n}", "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 1}}}
    for i, (kind, v) in enumerate(blocks):
        if kind == "text":
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": {"type": "text", "text": ""}}
            half = len(v) // 2
            for piece in (v[:half], v[half:]):
                if piece:
                    yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                                  "delta": {"type": "text_delta", "text": piece}}
        else:
            name = v["name"]
            if v.get("namespace"):
                name = v["namespace"] + "__" + name
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": {"type": "tool_use",
                                                            "id": f"toolu_script_{n}",
                                                            "name": name, "input": {}}}
            args = json.dumps(fill(v.get("input", {}), last_result))
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "input_json_delta",
                                                    "partial_json": args}}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    stop = "tool_use" if reply.get("tool") else "end_turn"
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 5}}
    yield "message_stop", {"type": "message_stop"}


def messages_whole(events):
    """The same reply as one message, for a request that did not ask for a stream."""
    msg, blocks = None, []
    for kind, ev in events:
        if kind == "message_start":
            msg = ev["message"]
        elif kind == "content_block_start":
            blocks.append(dict(ev["content_block"]))
        elif kind == "content_block_delta":
            d = ev["delta"]
            if d["type"] == "text_delta":
                blocks[-1]["text"] += d["text"]
            else:
                blocks[-1]["input"] = json.loads(d["partial_json"])
        elif kind == "message_delta":
            msg["stop_reason"] = ev["delta"]["stop_reason"]
    msg["content"] = blocks
    return msg


# ---- the codex wire --------------------------------------------------------------------

def responses_turn(body):
    items = body.get("input") or []
    if isinstance(items, str):
        return items, []
    at = -1
    for i, it in enumerate(items):
        if it.get("type", "message") == "message" and it.get("role") == "user":
            at = i
    if at < 0:
        return "", []
    results = []
    for it in items[at + 1:]:
        if it.get("type") in ("function_call_output", "custom_tool_call_output"):
            out = it.get("output")
            results.append(out if isinstance(out, str) else json.dumps(out))
    return text_of(items[at].get("content")), results


def responses_events(reply, model, n, last_result):
    rid = f"resp_script_{n}"
    base = {"id": rid, "object": "response", "created_at": 0, "model": model, "output": []}
    yield "response.created", {"type": "response.created",
                               "response": dict(base, status="in_progress")}
    yield "response.in_progress", {"type": "response.in_progress",
                                   "response": dict(base, status="in_progress")}
    output = []
    if reply.get("text"):
        text, mid, idx = reply["text"], f"msg_script_{n}", len(output)
        yield "response.output_item.added", {
            "type": "response.output_item.added", "output_index": idx,
            "item": {"type": "message", "id": mid, "role": "assistant",
                     "status": "in_progress", "content": []}}
        part = {"type": "output_text", "text": "", "annotations": []}
        yield "response.content_part.added", {"type": "response.content_part.added",
                                              "item_id": mid, "output_index": idx,
                                              "content_index": 0, "part": part}
        half = len(text) // 2
        for piece in (text[:half], text[half:]):
            if piece:
                yield "response.output_text.delta", {"type": "response.output_text.delta",
                                                     "item_id": mid, "output_index": idx,
                                                     "content_index": 0, "delta": piece}
        yield "response.output_text.done", {"type": "response.output_text.done",
                                            "item_id": mid, "output_index": idx,
                                            "content_index": 0, "text": text}
        done_part = {"type": "output_text", "text": text, "annotations": []}
        yield "response.content_part.done", {"type": "response.content_part.done",
                                             "item_id": mid, "output_index": idx,
                                             "content_index": 0, "part": done_part}
        item = {"type": "message", "id": mid, "role": "assistant", "status": "completed",
                "content": [done_part]}
        output.append(item)
        yield "response.output_item.done", {"type": "response.output_item.done",
                                            "output_index": idx, "item": item}
    if reply.get("tool"):
        v, idx = reply["tool"], len(output)
        item = {"type": "function_call", "id": f"fc_script_{n}", "call_id": f"call_script_{n}",
                "name": v["name"], "arguments": json.dumps(fill(v.get("input", {}), last_result)),
                "status": "completed"}
        if v.get("namespace"):
            item["namespace"] = v["namespace"]
        yield "response.output_item.added", {"type": "response.output_item.added",
                                             "output_index": idx,
                                             "item": dict(item, arguments="",
                                                          status="in_progress")}
        output.append(item)
        yield "response.output_item.done", {"type": "response.output_item.done",
                                            "output_index": idx, "item": item}
    usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
             "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0},
             "total_tokens": 15}
    yield "response.completed", {"type": "response.completed",
                                 "response": dict(base, status="completed", output=output,
                                                  usage=usage)}


# ---- the server ------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-model-endpoint"

    def log_message(self, fmt, *args):
        pass

    def record(self, entry):
        with REQ_LOCK:
            self.server.count += 1
            entry["n"] = self.server.count
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            return entry["n"]

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"null")
        except ValueError:
            return {"unreadable": raw[:200].decode("utf-8", "replace")}

    def answer(self, status, doc):
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, events):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        for kind, ev in events:
            self.wfile.write(f"event: {kind}\ndata: {json.dumps(ev)}\n\n".encode())
            self.wfile.flush()

    def key_label(self):
        value = self.headers.get("x-api-key") or ""
        auth = self.headers.get("Authorization") or ""
        if not value and auth.lower().startswith("bearer "):
            value = auth[7:].strip()
        if not value:
            return "none"
        return self.server.keys.get(value, "unknown")

    def do_HEAD(self):
        self.record({"method": "HEAD", "path": self.path})
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.record({"method": "GET", "path": self.path})
        self.answer(404, {"error": {"type": "not_found_error", "message": "not scripted"}})

    def do_POST(self):
        body = self.body()
        path = self.path.split("?", 1)[0]
        entry = {"method": "POST", "path": self.path, "key": self.key_label()}
        if not isinstance(body, dict):
            body = {}
        tools = []
        for t in body.get("tools") or []:
            if isinstance(t, dict):
                tools.append(t.get("name") or t.get("type") or "?")
        entry["tools"] = tools
        entry["model"] = body.get("model", "")
        entry["stream"] = bool(body.get("stream"))
        if path.endswith("/messages/count_tokens"):
            self.record(dict(entry, answer="count", body=body))
            self.answer(200, {"input_tokens": 10})
            return
        if path.endswith("/messages"):
            prompt, results = messages_turn(body)
            make = messages_events
        elif path.endswith("/responses"):
            prompt, results = responses_turn(body)
            make = responses_events
        else:
            self.record(dict(entry, answer="404", body=body))
            self.answer(404, {"error": {"type": "not_found_error", "message": "not scripted"}})
            return
        rule, at, reply = self.server.script.pick(prompt, results)
        n = self.record(dict(entry, rule=rule, reply=at, results=len(results),
                             prompt=prompt[-300:], answer=reply, body=body))
        last = results[-1] if results else ""
        events = list(make(reply, entry["model"] or "scripted", n, last))
        if make is messages_events and not entry["stream"]:
            self.answer(200, messages_whole(events))
        else:
            self.stream(events)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--key", action="append", default=[], metavar="LABEL=VALUE",
                    help="a key the log names by its label")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.script = Script(args.script)
    srv.log_path = args.log
    srv.count = 0
    srv.keys = {}
    for k in args.key:
        label, _, value = k.partition("=")
        srv.keys[value] = label
    open(args.log, "w").close()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"model endpoint listening on http://127.0.0.1:{srv.server_address[1]}", flush=True)
    sys.stdin.read()  # ends when the test closes the pipe or is gone
    srv.shutdown()


if __name__ == "__main__":
    main()
