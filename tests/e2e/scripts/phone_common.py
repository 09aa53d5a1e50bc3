"""What the scripted mobile companions share, written from the protocol text
(src/sync/PROTOCOL.md) with python3-cryptography only: pairing with a code,
sealing and opening bodies with the pair key, and the per-request proof.
The scripts run as `python3 SCRIPT`, so this folder is on their import path.
"""
import base64, hashlib, json, os, sys, time, urllib.request, urllib.error
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization

# The desktop is on the LAN (here loopback): never through a proxy.
urllib.request.install_opener(urllib.request.build_opener(urllib.request.ProxyHandler({})))


def b64(b): return base64.b64encode(b).decode().rstrip("=")
def unb64(t): return base64.b64decode(t + "=" * (-len(t) % 4))
def fail(msg):
    print("phone: " + msg, file=sys.stderr)
    sys.exit(1)


class PairedPhone:
    """Pairs with the QR payload's code under `name`, always sending its own
    id, and checks that the desktop's key is the one the QR showed."""

    def __init__(self, base, qr, name):
        self.base = base
        priv = X25519PrivateKey.generate()
        self.pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.id = os.urandom(16).hex()
        st, body, _ = self.http("POST", "/sync/pair/complete", json.dumps(
            {"code": qr["code"], "mobile_pub": b64(self.pub), "mobile_name": name,
             "mobile_device_id": self.id}).encode())
        if st != 200: fail("pair: %d %r" % (st, body))
        self.ident = json.loads(body)
        if self.ident["desktop_pub"] != qr["pk"]: fail("pair: key differs from the QR")
        shared = priv.exchange(X25519PublicKey.from_public_bytes(unb64(self.ident["desktop_pub"])))
        self.aead = AESGCM(HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                                info=b"glimmerdeck-v1").derive(shared))

    def http(self, method, path, body=None, headers=None):
        """(status, body, headers) of one request; error statuses are answers too."""
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def seal(self, obj):
        n = os.urandom(12)
        return b64(n + self.aead.encrypt(n, json.dumps(obj, separators=(",", ":")).encode(), None))

    def unseal(self, text):
        raw = unb64(text)
        return json.loads(self.aead.decrypt(raw[:12], raw[12:], None))

    def proof(self, method, target, body=b""):
        return self.seal({"m": method, "p": target, "t": int(time.time()), "n": os.urandom(16).hex(),
                          "b": hashlib.sha256(body).hexdigest() if body else ""})
