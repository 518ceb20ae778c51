#!/usr/bin/env python3
"""Opens pane streams on 127.0.0.1:PORT as a program inside a pane would, and writes what each
upgrade was answered, one JSON object a line ({"pane", "status", "body"}), to OUT (renamed into
place once complete). TARGETS is a JSON list of {"pane": id, "frames": [...], "wait": text}; a
pane of "@own" is the pane the probe runs in (KEVRO_PANE_ID). Once a stream is open the probe
reads until a message holds "wait" (when given), then sends each frame: a string goes as a
binary message (terminal input), an object as a JSON text message. A target {"post": path,
"body": {...}} posts the body as JSON to that path instead."""

import base64
import json
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # no cache of the shared module in the source tree
from ws_frames import recv_exact, recv_frame, send


def read_answer(sock):
    """The status and body of an HTTP answer."""
    head = b""
    while b"\r\n\r\n" not in head:
        head += recv_exact(sock, 1)
    status = int(head.split(b" ", 2)[1])
    if status == 101:
        return status, b""
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return status, recv_exact(sock, length)


def post(port, target):
    body = json.dumps(target.get("body", {})).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                  "Content-Length: %d\r\nConnection: close\r\n\r\n"
                  % (target["post"], port, len(body))).encode() + body)
    status, answer = read_answer(sock)
    sock.close()
    return {"post": target["post"], "status": status, "body": answer.decode()}


def probe(port, target):
    if "post" in target:
        return post(port, target)
    pane = target["pane"]
    if pane == "@own":
        pane = os.environ["KEVRO_PANE_ID"]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws/panes/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (pane, port, key)).encode())
    status, body = read_answer(sock)
    if status == 101:
        if target.get("wait"):
            deadline = time.time() + 20
            while time.time() < deadline and target["wait"].encode() not in recv_frame(sock)[1]:
                pass
        for f in target.get("frames", []):
            if isinstance(f, str):
                send(sock, f.encode(), 0x2)
            else:
                send(sock, json.dumps(f).encode(), 0x1)
        time.sleep(1)  # the daemon reads what was sent before the close
    sock.close()
    return {"pane": pane, "status": status, "body": body.decode()}


def main():
    port, out, targets = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    answers = [json.dumps(probe(port, t), separators=(",", ":")) for t in targets]
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(answers) + "\n")
    os.rename(out + ".tmp", out)


main()
