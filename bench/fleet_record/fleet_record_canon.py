# The canonical form and digest of a fleet record, the way a Python peer would make them:
# json.dumps with sorted keys and no blanks, then the HTML and line-separator escapes. Reads
# {name: {"raw": text, "updated_at": n, "machine_id": id}} and writes the canonical values, the
# digest and the time of one pass in seconds.
import hashlib, json, sys, time

def canon(raw):
    s = json.dumps(json.loads(raw), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s

def one_pass(rec):
    values = {name: canon(f["raw"]) for name, f in rec.items()}
    h = hashlib.sha256()
    for name in sorted(rec, key=lambda n: n.encode()):
        f = rec[name]
        h.update(b"%s\0%d\0%s\0%s\n" % (name.encode(), f["updated_at"], f["machine_id"].encode(),
                                       hashlib.sha256(values[name].encode()).hexdigest().encode()))
    return values, h.hexdigest()[:16]

rec = json.load(open(sys.argv[1], encoding="utf-8"))
rounds = int(sys.argv[2])
values, digest = one_pass(rec)
start = time.perf_counter()
for _ in range(rounds):
    one_pass(rec)
took = (time.perf_counter() - start) / rounds
json.dump({"values": values, "digest": digest, "seconds": took}, open(sys.argv[3], "w", encoding="utf-8"),
          ensure_ascii=False)
