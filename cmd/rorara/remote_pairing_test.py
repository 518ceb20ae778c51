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
bindir = os.path.join(tmp, "bin")
os.makedirs(bindir)
# A tailscale that answers the one status query the pairing payload makes.
with open(os.path.join(bindir, "tailscale"), "w") as f:
    f.write("#!/bin/sh\necho \"$@\" > %s/tailscale.args\n"
            "echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"box.tail1234.ts.net.\","
            "\"TailscaleIPs\":[\"100.101.102.103\",\"fd7a:115c:a1e0::1\"]}}'\n" % tmp)
os.chmod(os.path.join(bindir, "tailscale"), 0o755)
TAB = "t_000000000001"
os.makedirs(os.path.join(tmp, "work"))
with open(os.path.join(tmp, "state.json"), "w") as f:
    json.dump({"version": 1, "workspaces": [{"id": "w_000000000001", "name": "work",
               "cwd": os.path.join(tmp, "work"),
               "tabs": [{"id": TAB, "name": "main", "panes": []}]}]}, f)
env = dict(os.environ, XDG_STATE_HOME=os.path.join(tmp, "state"), HOME=tmp, KEVRO_NO_CLI_CHECK="1",
           PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))


def cli(*args):
    r = subprocess.run([BIN] + list(args), env=env, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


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


async def pane_stream(ctx, pane, send=None, until=lambda msgs: False):
    """Opens a pane stream over TLS: the first frame, what came until `until` held (or the
    stream closed, or 10 s), and whether it closed."""
    msgs, closed = [], False
    async with websockets.connect(f"wss://127.0.0.1:{R}/ws/panes/{pane}", ssl=ctx, max_size=None) as ws:
        first = await ws.recv()
        if send is not None:
            await ws.send(send)
        try:
            while not until(msgs):
                msgs.append(await asyncio.wait_for(ws.recv(), 10))
        except asyncio.TimeoutError:
            pass
        except websockets.ConnectionClosed:
            closed = True
    return first, msgs, closed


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
    rc, out, err = cli("pair", "-addr", f"127.0.0.1:{P}", "-no-wait")
    check(rc == 1 and out == "" and "rorara: daemon replied 503: remote access is disabled; "
          "restart kevrod with --allow-remote" in err, f"pair off: {rc} {out!r} {err!r}")
    rc, out, err = cli("devices", "revoke", "-addr", f"127.0.0.1:{P}", "-pki", pki, "ab")
    check(rc == 1 and "daemon replied 503" in err and not os.path.exists(pki),
          f"devices revoke off: {rc} {err!r}")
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
    check(pay["addresses"][:2] == [{"host": "box.tail1234.ts.net", "kind": "tailscale"},
                                   {"host": "100.101.102.103", "kind": "tailscale"}] and
          pay["host"] == "box.tail1234.ts.net", f"tailscale addresses {pay['addresses']}")
    check(open(os.path.join(tmp, "tailscale.args")).read().split() ==
          ["status", "--self", "--peers=false", "--json"], "tailscale arguments")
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

    # The subcommands against the running daemon.
    rc, out, err = cli("pair", "-addr", f"127.0.0.1:{P}", "-no-wait")
    check(rc == 0 and re.search(r"^pairing code: \d{8}\nexpires at:   \d{4}-\d\d-\d\dT[\d:]+Z\n"
                                r"host:         box\.tail1234\.ts\.net\nport:         %d\n" % R, out) and
          re.search(r"^CA words:     (\S+ ){5}\S+\nCA:           sha256:[0-9a-f]{64}\n", out, re.M),
          f"pair -no-wait: {rc} {out!r} {err!r}")
    rc, out, err = cli("devices", "-addr", f"127.0.0.1:{P}")
    rows = out.splitlines()
    check(rc == 0 and re.fullmatch(r"SERIAL +NAME +LAST SEEN +CREATED +STATUS +SCOPES", rows[0]) and
          re.fullmatch(serial + r" +phone +just now +\d{4}-\d\d-\d\d +active +agent,terminal,view,workspace",
                       rows[1]), f"devices table: {rc} {out!r} {err!r}")
    rc, out, _ = cli("devices", "scopes", "-addr", f"127.0.0.1:{P}", serial)
    check(rc == 0 and out == serial + "\tagent,terminal,view,workspace\n", f"devices scopes: {out!r}")
    for spec, want in [("+machine,terminal", 'mix of "terminal" and a replacement list: use either '
                        "+scope -scope or a plain list"),
                       ("-view", "view cannot be removed; revoke the device instead")]:
        rc, out, err = cli("devices", "scopes", "-addr", f"127.0.0.1:{P}", serial, spec)
        check(rc == 1 and out == "" and want in err, f"devices scopes {spec}: {rc} {err!r}")

    # A pane stream over TLS: the device with the terminal scope types into a cat and reads
    # it back; an unknown pane is 404.
    made = asyncio.run(local(lambda c: c.ask("pane.create", tab_id=TAB, kind="terminal",
                                             command=["/bin/cat"])))
    pane = made["result"]["pane"]["id"]
    first, msgs, _ = asyncio.run(pane_stream(
        ctx, pane, send=b"through-tls\n",
        until=lambda m: b"through-tls" in b"".join(x[9:] for x in m if isinstance(x, bytes))))
    check(isinstance(first, bytes) and first[0] == 1, f"pane stream first frame {first!r}")
    check(b"through-tls" in b"".join(x[9:] for x in msgs if isinstance(x, bytes)),
          f"pane stream echo {msgs!r}")
    try:
        asyncio.run(pane_stream(ctx, "p_000000000000"))
        check(False, "unknown pane should be refused")
    except websockets.InvalidStatus as e:
        check(e.response.status_code == 404, f"unknown pane {e.response.status_code}")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 404, f"unknown pane {e.status_code}")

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
    lcert = os.path.join(tmp, "lap.crt")
    open(lcert, "w").write(json.loads(body)["device_cert"])
    lctx = tls_ctx(lcert, lkey)
    # Without the terminal scope the stream is read, but typing is refused once.
    _, msgs, _ = asyncio.run(pane_stream(lctx, pane, send=b"x", until=lambda m: any(isinstance(x, str) for x in m)))
    errs = [json.loads(x) for x in msgs if isinstance(x, str)]
    check(errs[:1] == [{"type": "error", "code": "forbidden", "scope": "terminal",
                        "message": "terminal scope required"}], f"lap typing {msgs!r}")

    # Refused enrolments log one line per 10 s.
    async def bad_enrolments():
        def one():
            return post(f"https://127.0.0.1:{R}/pair/request",
                        {"csr": lpem, "enroll": {"key": "sha256:" + "b" * 64}}, tls_ctx())
        return await asyncio.gather(*[asyncio.to_thread(one) for _ in range(4)])

    outs = asyncio.run(bad_enrolments())
    check(all(o[0] == 403 for o in outs), f"bad enrolments {outs}")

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
        stream = asyncio.ensure_future(pane_stream(ctx, pane))
        await asyncio.sleep(0.5)
        r = await c.ask("devices.revoke", serial=serial)
        try:
            await asyncio.wait_for(ws.recv(), 10)
            closed = False
        except websockets.ConnectionClosed:
            closed = True
        _, _, stream_closed = await stream
        return r, closed, stream_closed

    r, closed, stream_closed = asyncio.run(remote(ctx, self_revoke))
    check(r["result"]["device"]["revoked"] is True and closed, f"self revoke {r} {closed}")
    check(stream_closed, "the revoked device's pane stream should close")
    try:
        asyncio.run(remote(ctx, lambda c, h, ws: asyncio.sleep(0)))
        check(False, "revoked certificate should be refused")
    except Exception:
        pass
    dj = os.path.join(pki, "devices.json")
    check(os.stat(dj).st_mode & 0o777 == 0o600, "devices.json mode")
    text = open(dj).read()
    check(text.startswith('{\n  "version": 1,') and not text.endswith("\n"), "devices.json form")

    lap_serial = [d for d in asyncio.run(local(lambda c: c.ask("devices.list")))["result"]["devices"]
                  if d["name"] == "lap"][0]["serial"]
    rest = stop(proc)
    log = "".join(lines) + rest
    check(len(re.findall(r"kevro: pairing: enrolment refused for key sha256:[0-9a-f]{12}: ", log)) == 1,
          "one refusal line per 10 s: " + "".join(l for l in log.splitlines(True) if "refused" in l))

    # The daemon is stopped: the device subcommands work on devices.json.
    rc, out, err = cli("devices", "-addr", f"127.0.0.1:{P}", "-pki", pki)
    check(rc == 0 and re.search(serial + r" +phone .* revoked +view\n", out) and
          re.search(lap_serial + r" +lap .* active +agent,view\n", out), f"devices from file: {out!r} {err!r}")
    rc, out, err = cli("devices", "scopes", "-addr", f"127.0.0.1:{P}", "-pki", pki, lap_serial, "+terminal")
    check(rc == 0 and out == lap_serial + " scopes: agent,terminal,view (daemon not running, written to devices.json)\n",
          f"scopes from file: {rc} {out!r} {err!r}")
    rc, out, err = cli("devices", "revoke", "-addr", f"127.0.0.1:{P}", "-pki", pki, lap_serial)
    check(rc == 0 and out == f"revoked {lap_serial} (daemon not running, flag written to devices.json)\n",
          f"revoke from file: {rc} {out!r} {err!r}")
    on_disk = {d["serial"]: d for d in json.load(open(dj))["devices"]}
    check(on_disk[lap_serial]["revoked"] is True and on_disk[lap_serial]["scopes"] == ["agent", "terminal", "view"],
          f"devices.json after the fallback {on_disk[lap_serial]}")
    check(os.stat(dj).st_mode & 0o777 == 0o600, "devices.json mode after the fallback")
    rc, out, err = cli("devices", "revoke", "-addr", f"127.0.0.1:{P}", "-pki", pki, "ffff")
    check(rc == 1 and "rorara: no device ffff: unknown device" in err, f"revoke unknown from file: {rc} {err!r}")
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
