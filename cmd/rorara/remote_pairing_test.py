#!/usr/bin/python3
"""Pairs a device with a real daemon over TLS 1.3 on loopback and drives it over wss.

Usage: remote_pairing_test.py RORARA_BINARY
"""
import asyncio, json, os, re, socket, ssl, subprocess, sys, tempfile, time, urllib.request

import websockets

BIN = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


tmp = tempfile.mkdtemp(prefix="remote-pair-")
pki = os.path.join(tmp, "pki")
P, R = free_port(), free_port()
env = dict(os.environ, XDG_STATE_HOME=os.path.join(tmp, "state"), HOME=tmp, KEVRO_NO_CLI_CHECK="1")


def start(extra=()):
    log = open(os.path.join(tmp, "daemon.log"), "ab")
    args = [BIN, "-addr", f"127.0.0.1:{P}", "-state", os.path.join(tmp, "state.json")]
    args += list(extra)
    proc = subprocess.Popen(args, env=env, stderr=subprocess.PIPE, stdout=log)
    lines = []
    while True:
        line = proc.stderr.readline().decode()
        if not line:
            break
        lines.append(line)
        if line.startswith("rorara remote listener on" if extra else "rorara listening on"):
            break
    return proc, lines


def stop(proc):
    proc.terminate()
    rest = proc.stderr.read().decode()
    proc.wait(timeout=20)
    return rest


def post(url, body, ctx=None, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.status, r.read().decode(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), dict(e.headers)


def csr(name):
    key = os.path.join(tmp, name + ".key")
    out = subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-subj",
                          "/CN=" + name], capture_output=True, check=True)
    pub = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    import hashlib
    return out.stdout.decode(), key, "sha256:" + hashlib.sha256(pub).hexdigest()


def tls_ctx(cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class Conn:
    def __init__(self, ws):
        self.ws, self.n = ws, 0

    async def ask(self, type_, **params):
        self.n += 1
        await self.ws.send(json.dumps(dict(id=self.n, type=type_, **params)))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == self.n:
                return msg


async def hello(ws):
    c = Conn(ws)
    r = await c.ask("hello", protocols=[2], client="test")
    return c, r


async def local(fn):
    async with websockets.connect(f"ws://127.0.0.1:{P}/ws/control", max_size=None) as ws:
        c, _ = await hello(ws)
        return await fn(c)


async def remote(ctx, fn):
    async with websockets.connect(f"wss://127.0.0.1:{R}/ws/control", ssl=ctx, max_size=None) as ws:
        c, h = await hello(ws)
        return await fn(c, h, ws)


def main():
    # Remote off first.
    proc, _ = start()
    st, body, _ = post(f"http://127.0.0.1:{P}/pair/code", {})
    check(st == 503 and json.loads(body)["error"] ==
          "remote access is disabled; restart kevrod with --allow-remote", f"/pair/code off: {st} {body}")
    r = asyncio.run(local(lambda c: c.ask("pair.mint")))
    check(r.get("error", {}).get("message", "").startswith("remote access is off"), f"pair.mint off: {r}")
    r = asyncio.run(local(lambda c: c.ask("devices.preauthorize", key="sha256:" + "a" * 64,
                                          name="lap", scopes=["agent"],
                                          expires_at=int(time.time() * 1000) + 3600000)))
    check(r.get("error", {}).get("data", {}).get("reason") == "no_remote", f"preauth off: {r}")
    stop(proc)

    proc, lines = start(["-allow-remote", "-remote-addr", f"127.0.0.1:{R}", "-pki", pki])
    text = "".join(lines)
    m = re.search(r"rorara remote listener on 127\.0\.0\.1:(\d+) \(CA (sha256:[0-9a-f]{64})\)", text)
    check(m and int(m.group(1)) == R, "listener line: " + text)
    check(oct(os.stat(pki).st_mode & 0o777) == "0o700", "pki mode")
    for f, mode in [("ca.key", 0o600), ("server.key", 0o600), ("ca.crt", 0o644), ("server.crt", 0o644)]:
        check(os.stat(os.path.join(pki, f)).st_mode & 0o777 == mode, f + " mode")

    # TLS 1.2 fails the handshake; 1.3 without a certificate is refused on /ws/control.
    s12 = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{R}", "-tls1_2"],
                         input=b"", capture_output=True, timeout=20)
    check(s12.returncode != 0, "TLS 1.2 handshake should fail")
    try:
        with urllib.request.urlopen(f"https://127.0.0.1:{R}/ws/control", context=tls_ctx(), timeout=10):
            check(False, "no-cert request should be refused")
    except urllib.error.HTTPError as e:
        check(e.code == 403 and e.read().decode() == "forbidden" and
              e.headers["Server"].startswith("rorara/"), f"no-cert refusal {e.code}")

    # A code from the loopback listener; a page may not mint one.
    st, body, _ = post(f"http://127.0.0.1:{P}/pair/code", {}, headers={"Origin": "http://evil.example"})
    check(st == 403 and "not browsers" in body, f"origin refusal {st} {body}")
    st, body, _ = post(f"http://127.0.0.1:{P}/pair/code", {})
    check(st == 200, f"/pair/code {st} {body}")
    pay = json.loads(body)
    check(list(pay) == ["addresses", "ca_fingerprint", "code", "expires_at", "host", "port", "qr",
                        "uri", "words"], f"payload keys {list(pay)}")
    check(re.fullmatch(r"\d{8}", pay["code"]) and pay["port"] == R and len(pay["words"]) == 6 and
          pay["ca_fingerprint"] == (m.group(2) if m else None), f"payload {pay}")
    check(pay["qr"]["size"] == len(pay["qr"]["rows"]) > 0, "qr")
    check(pay["uri"].startswith(f"kevro://pair?v=1&host=") and f"&port={R}&code={pay['code']}&fp=sha256:" in pay["uri"], pay["uri"])

    pem, key, _ = csr("phone")
    st, body, _ = post(f"https://127.0.0.1:{R}/pair/request",
                       {"code": pay["code"], "device_name": "phone", "csr": pem}, tls_ctx())
    check(st == 200, f"pair/request {st} {body}")
    issued = json.loads(body)
    cert = os.path.join(tmp, "phone.crt")
    open(cert, "w").write(issued["device_cert"])
    t0 = time.time()
    st, body, _ = post(f"https://127.0.0.1:{R}/pair/request",
                       {"code": pay["code"], "device_name": "phone", "csr": pem}, tls_ctx())
    check(st == 403 and body == "forbidden" and time.time() - t0 >= 1.0, f"reuse {st} {body}")
    try:
        urllib.request.urlopen(f"https://127.0.0.1:{R}/pair/request", context=tls_ctx(), timeout=10)
    except urllib.error.HTTPError as e:
        check(e.code == 405, f"GET pair/request {e.code}")

    ctx = tls_ctx(cert, key)

    async def as_device(c, h, ws):
        info = await c.ask("machine.info")
        mint = await c.ask("pair.mint")
        lst = await c.ask("devices.list")
        return h, info, mint, lst

    h, info, mint, lst = asyncio.run(remote(ctx, as_device))
    check(h["result"]["scopes"] == ["agent", "terminal", "view", "workspace"], f"hello {h}")
    check(info["result"]["transport"] == "tls" and info["result"]["device"]["name"] == "phone", f"info {info}")
    serial = info["result"]["device"]["serial"]
    check(mint["error"]["message"] == "pairing codes are minted on the machine itself", f"mint {mint}")
    check(lst["error"]["message"] == "machine scope required", f"list {lst}")

    lst = asyncio.run(local(lambda c: c.ask("devices.list")))["result"]
    d = lst["devices"][0]
    check(d["serial"] == serial and d["name"] == "phone" and "last_seen" in d, f"devices {lst}")
    check(lst["preauthorizations"] == [], "no preauths")

    # Re-scope: the answer comes, then the device's socket closes; it comes back with view.
    async def rescoped():
        async with websockets.connect(f"wss://127.0.0.1:{R}/ws/control", ssl=ctx) as dev:
            await hello(dev)
            async def edits(c):
                return [await c.ask("devices.set_scopes", serial=serial, scopes=["view"]),
                        await c.ask("devices.set_scopes", serial="", scopes=[]),
                        await c.ask("devices.set_scopes", serial=serial, scopes=["peer"]),
                        await c.ask("devices.set_scopes", serial="ff", scopes=[])]
            answers = await local(edits)
            try:
                await asyncio.wait_for(dev.recv(), 10)
                closed = False
            except websockets.ConnectionClosed:
                closed = True
            return answers, closed

    answers, closed = asyncio.run(rescoped())
    check(answers[0]["result"]["device"]["scopes"] == ["view"], f"set_scopes {answers[0]}")
    check([a["error"]["message"] for a in answers[1:]] == ["serial is required", "unknown scope peer", "no device ff"], f"refusals {answers[1:]}")
    check(closed, "device socket should close after a scope change")
    h2 = asyncio.run(remote(ctx, lambda c, h, ws: asyncio.sleep(0, h)))
    check(h2["result"]["scopes"] == ["view"], f"hello after rescope {h2}")

    # Pre-authorised enrolment.
    lpem, lkey, lfp = csr("lap")
    exp = int(time.time() * 1000) + 3600000

    async def preauths(c):
        out = [await c.ask("devices.preauthorize", key=lfp, name="lap", scopes=["agent"], expires_at=exp),
               await c.ask("devices.preauthorize", key="sha256:" + "A" * 64, name="x", scopes=[], expires_at=exp),
               await c.ask("devices.preauthorize", key=lfp, name="x", scopes=[], expires_at=exp + 8 * 86400000),
               await c.ask("devices.preauthorize", key=lfp, name="x", scopes=["peer", "view"], expires_at=exp)]
        return out

    pa = asyncio.run(local(preauths))
    check(pa[0]["result"]["preauthorization"]["scopes"] == ["agent", "view"], f"preauth {pa[0]}")
    check([p["error"]["message"] for p in pa[1:]] ==
          ["key must be sha256: and 64 lowercase hex characters",
           "expires_at must be at most 7 days ahead", "peer cannot be combined with another scope"],
          f"preauth refusals {pa[1:]}")
    st, body, _ = post(f"https://127.0.0.1:{R}/pair/request", {"csr": lpem, "enroll": {"key": lfp}}, tls_ctx())
    check(st == 200, f"enrol {st} {body}")

    async def cap(c):
        last = None
        for i in range(65):
            last = await c.ask("devices.preauthorize", key="sha256:%064x" % (i + 1), name="n",
                               scopes=[], expires_at=exp)
        return last

    last = asyncio.run(local(cap))
    check(last.get("error", {}).get("data", {}).get("reason") == "preauth_cap", f"cap {last}")

    # The device revokes itself: the answer, then the close; the certificate is refused after.
    async def self_revoke(c, h, ws):
        r = await c.ask("devices.revoke", serial=serial)
        try:
            await asyncio.wait_for(ws.recv(), 10)
            closed = False
        except websockets.ConnectionClosed:
            closed = True
        return r, closed

    r, closed = asyncio.run(remote(ctx, self_revoke))
    check(r["result"]["device"]["revoked"] is True and closed, f"self revoke {r} {closed}")
    try:
        asyncio.run(remote(ctx, lambda c, h, ws: asyncio.sleep(0)))
        check(False, "revoked certificate should be refused")
    except Exception:
        pass
    dj = os.path.join(pki, "devices.json")
    check(os.stat(dj).st_mode & 0o777 == 0o600, "devices.json mode")
    text = open(dj).read()
    check(text.startswith('{\n  "version": 1,') and not text.endswith("\n"), "devices.json form")

    rest = stop(proc)
    log = "".join(lines) + rest
    check(re.search(r'kevro: devices: preauthorized "lap" \(key sha256:[0-9a-f]{12}, scopes agent,view, until [^)]+\), by "', log), "preauth log")
    check(re.search(r'kevro: pairing: enrolment accepted for "lap" \(key sha256:[0-9a-f]{12}, serial [0-9a-f]+, scopes agent,view\)', log), "enrol log")

    # ca.key gone: the restart fails naming it and ca.crt stays.
    crt = open(os.path.join(pki, "ca.crt")).read()
    os.remove(os.path.join(pki, "ca.key"))
    proc = subprocess.run([BIN, "-addr", f"127.0.0.1:{P}", "-state", os.path.join(tmp, "state.json"),
                           "-allow-remote", "-remote-addr", f"127.0.0.1:{R}", "-pki", pki],
                          env=env, capture_output=True, timeout=60)
    check(proc.returncode != 0 and os.path.join(pki, "ca.key") in proc.stderr.decode(), "ca.key restart: " + proc.stderr.decode()[-300:])
    check(open(os.path.join(pki, "ca.crt")).read() == crt, "ca.crt unchanged")


main()
print("FAILED" if failures else "PASSED", len(failures))
sys.exit(1 if failures else 0)
