#!/usr/bin/python3
"""A scripted mobile companion that pairs with a code and searches, written
from the protocol text (src/sync/PROTOCOL.md) with python3-cryptography only.
Prints one line per query: the JSON list of the file names answered, in order.
Exits 1 with a message on the first unexpected answer.

usage: search_phone.py BASE_URL QR_PAYLOAD [--until-found] QUERY...
--until-found: the first query is asked again (every 50 ms, for at most 60 s)
while it answers no photo, for a desktop whose image index may still be
loading when the phone arrives.
"""
import base64, json, os, sys, time, urllib.request, urllib.error
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization

# The desktop is on the LAN (here loopback): never through a proxy.
urllib.request.install_opener(urllib.request.build_opener(urllib.request.ProxyHandler({})))

base, qr = sys.argv[1], json.loads(sys.argv[2])
queries = sys.argv[3:]
until_found = bool(queries) and queries[0] == "--until-found"
if until_found:
    queries = queries[1:]


def b64(b): return base64.b64encode(b).decode().rstrip("=")
def unb64(t): return base64.b64decode(t + "=" * (-len(t) % 4))
def fail(msg):
    print("phone: " + msg, file=sys.stderr)
    sys.exit(1)


def http(method, path, body=None, headers=None):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


priv = X25519PrivateKey.generate()
pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
my_id = os.urandom(16).hex()
st, body = http("POST", "/sync/pair/complete", json.dumps(
    {"code": qr["code"], "mobile_pub": b64(pub), "mobile_name": "Search phone", "mobile_device_id": my_id}).encode())
if st != 200: fail("pair: %d %r" % (st, body))
ident = json.loads(body)
if ident["desktop_pub"] != qr["pk"]: fail("pair: key differs from the QR")
shared = priv.exchange(X25519PublicKey.from_public_bytes(unb64(ident["desktop_pub"])))
aead = AESGCM(HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"glimmerdeck-v1").derive(shared))


def seal(obj):
    n = os.urandom(12)
    return b64(n + aead.encrypt(n, json.dumps(obj, separators=(",", ":")).encode(), None))


def unseal(text):
    raw = unb64(text)
    return json.loads(aead.decrypt(raw[:12], raw[12:], None))


def search(q):
    st, body = http("POST", "/sync/search", seal({"query": q}).encode(), {"X-Glimmerdeck-Device": my_id})
    if st != 200: fail("search %r: %d %r" % (q, st, body))
    return [item["filename"] for item in unseal(body.decode())["items"]]


for i, q in enumerate(queries):
    names = search(q)
    deadline = time.monotonic() + 60
    while i == 0 and until_found and not names and time.monotonic() < deadline:
        time.sleep(0.05)
        names = search(q)
    print(json.dumps(names))
