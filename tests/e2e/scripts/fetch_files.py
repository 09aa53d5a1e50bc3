#!/usr/bin/python3
"""A scripted mobile companion that pairs with a code and downloads files:
for each SHA given, GET /sync/file/<sha> with a fresh proof, and one line on
standard output, "<sha> <status> <sha256 of the body> <first 16 body bytes in hex>".

usage: fetch_files.py BASE_URL QR_PAYLOAD SHA...
"""
import hashlib, json, sys
sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from phone_common import PairedPhone

base, qr, shas = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]
phone = PairedPhone(base, qr, "Fetching phone")
for s in shas:
    target = "/sync/file/%s?device=%s" % (s, phone.id)
    st, body, _ = phone.http("GET", target, headers={"X-Sync-Proof": phone.proof("GET", target)})
    print(s, st, hashlib.sha256(body).hexdigest(), body[:16].hex())
