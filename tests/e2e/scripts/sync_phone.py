#!/usr/bin/python3
"""A scripted mobile companion, written from the protocol text (src/sync/PROTOCOL.md)
with python3-cryptography only: pairs with a code, seals requests, proves the
pair key, uploads a photo and downloads files. Exits 1 with a message on the
first unexpected answer.

usage: sync_phone.py BASE_URL QR_PAYLOAD PHOTO_FILE KNOWN_SHA THUMB_SHA
(THUMB_SHA: the SHA-256 of the desktop's "sm" thumbnail of the KNOWN_SHA photo)
"""
import hashlib, json, sys, time
sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from phone_common import PairedPhone, b64, fail

base, qr, photo_path, known_sha, thumb_sha = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

phone = PairedPhone(base, qr, "Test phone")
if phone.ident["device_id"] != qr["did"]: fail("pair: identity differs from the QR")
http, seal, unseal, proof, pub, my_id = phone.http, phone.seal, phone.unseal, phone.proof, phone.pub, phone.id
dev = {"X-Glimmerdeck-Device": my_id}

# A used code answers the error object.
st, body, _ = http("POST", "/sync/pair/complete", json.dumps({"code": qr["code"], "mobile_pub": b64(pub)}).encode())
if st != 400 or "Code already used" not in body.decode(): fail("second pair: %d %r" % (st, body))

# Sealed ping, twice, increasing times.
times = []
for _ in range(2):
    st, body, _ = http("POST", "/sync/ping", seal({"client_time": "x"}).encode(), dev)
    if st != 200: fail("ping: %d %r" % (st, body))
    r = unseal(body.decode())
    if r["ok"] is not True or not r["serverTime"].endswith("+00:00"): fail("ping reply %r" % r)
    times.append(r["serverTime"])
    time.sleep(0.01)
if not times[0] < times[1]: fail("serverTime not increasing: %r" % times)

st, body, _ = http("POST", "/sync/ping", seal({}).encode(), {"X-Glimmerdeck-Device": "someone-else"})
if st != 401: fail("ping from an unknown device answered %d" % st)

# Upload with the proof over the multipart body.
data = open(photo_path, "rb").read()
sha = hashlib.sha256(data).hexdigest()
bnd = "phoneboundary"
parts = [("photo", data), ("sha256", sha.encode()), ("filename", b"IMG_0001.HEIC"), ("captured_at", b"2024-05-01T10:00:00")]
mp = b"".join(b"--" + bnd.encode() + b"\r\nContent-Disposition: form-data; name=\"" + n.encode() + b"\"\r\n\r\n" + v + b"\r\n"
              for n, v in parts) + b"--" + bnd.encode() + b"--\r\n"
hdr = dict(dev, **{"Content-Type": "multipart/form-data; boundary=" + bnd})
st, body, _ = http("POST", "/sync/upload", mp, hdr)
if st != 401: fail("upload without proof answered %d" % st)
hdr["X-Sync-Proof"] = proof("POST", "/sync/upload", mp)
st, body, _ = http("POST", "/sync/upload", mp, hdr)
if st != 200 or json.loads(body) != {"ok": True, "sha": sha}: fail("upload: %d %r" % (st, body))

st, body, _ = http("POST", "/sync/exists", seal({"sha256": sha}).encode(), dev)
if st != 200 or unseal(body.decode())["exists"] is not True: fail("exists after upload")

# Downloads: the file just uploaded and one the desktop had.
for s in (sha, known_sha):
    target = "/sync/file/%s?device=%s" % (s, my_id)
    st, body, _ = http("GET", target)
    if st != 401: fail("file without proof answered %d" % st)
    st, body, h = http("GET", target, headers={"X-Sync-Proof": proof("GET", target)})
    if st != 200 or hashlib.sha256(body).hexdigest() != s: fail("file %s: %d" % (s, st))
# The thumbnail the desktop made, byte for byte, as a JPEG.
target = "/sync/thumb/%s?device=%s&size=sm" % (known_sha, my_id)
st, body, _ = http("GET", target)
if st != 401: fail("thumb without proof answered %d" % st)
st, body, h = http("GET", target, headers={"X-Sync-Proof": proof("GET", target)})
if st != 200 or h.get("Content-Type") != "image/jpeg" or not body.startswith(b"\xff\xd8\xff") \
        or hashlib.sha256(body).hexdigest() != thumb_sha:
    fail("thumb sm: %d %r %d bytes" % (st, h.get("Content-Type"), len(body)))
target = "/sync/thumb/%s?device=%s&size=../x" % (known_sha, my_id)
st, body, _ = http("GET", target, headers={"X-Sync-Proof": proof("GET", target)})
if st != 404 or body != b"file gone": fail("thumb ../x: %d %r" % (st, body))

st, body, _ = http("POST", "/sync/manifest", seal({"page_size": 1}).encode(), dev)
if st != 200: fail("manifest: %d" % st)
page = unseal(body.decode())
if len(page["items"]) != 1 or page["next_cursor"] is None: fail("manifest page %r" % page)
print("phone ok")
