#!/usr/bin/env python3
"""Opens /ws/control on 127.0.0.1:PORT, sends hello and then each frame of FRAMES (a JSON
list of objects), and writes every answer, one per line, to OUT (renamed into place once
complete). With "double" as the fourth argument it first double-forks, so that the process
that connects has lost its parent. A "token" of "@own" stands for the MCP token of the pane
the probe runs in, read from the "mcp" folder beside OUT."""

import base64
import json
import os
import socket
import sys

sys.dont_write_bytecode = True  # no cache of the shared module in the source tree
from ws_frames import recv_exact, recv_frame, send


def recv(sock):
    """The next text message, its fragments joined."""
    parts, text = [], False
    while True:
        b0, data = recv_frame(sock)
        op = b0 & 0x0F
        if op == 1:
            parts, text = [data], True
        elif op == 0 and text:
            parts.append(data)
        else:
            continue
        if b0 & 0x80:
            return b"".join(parts).decode()


def main():
    port, out, frames = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    if len(sys.argv) > 4 and sys.argv[4] == "double":
        if os.fork() > 0:
            os._exit(0)
        os.setsid()
        if os.fork() > 0:
            os._exit(0)
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += recv_exact(sock, 1)
    answers = []
    for f in frames:
        if f.get("token") == "@own":
            path = os.path.join(os.path.dirname(out), "mcp", os.environ["KEVRO_PANE_ID"] + ".json")
            with open(path) as cfg:
                f["token"] = json.load(cfg)["mcpServers"]["kevro"]["env"]["KEVRO_MCP_TOKEN"]
    frames = [{"type": "hello", "protocols": [2]}] + frames
    for i, f in enumerate(frames, 1):
        f = dict(f, id=i)
        send(sock, json.dumps(f).encode())
        while True:
            msg = recv(sock)
            if json.loads(msg).get("id") == i:
                answers.append(json.dumps(json.loads(msg), separators=(",", ":")))
                break
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(answers) + "\n")
    os.rename(out + ".tmp", out)


main()
