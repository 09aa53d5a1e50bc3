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
import json, sys, time
sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from phone_common import PairedPhone, fail

base, qr = sys.argv[1], json.loads(sys.argv[2])
queries = sys.argv[3:]
until_found = bool(queries) and queries[0] == "--until-found"
if until_found:
    queries = queries[1:]

phone = PairedPhone(base, qr, "Search phone")


def search(q):
    st, body, _ = phone.http("POST", "/sync/search", phone.seal({"query": q}).encode(),
                             {"X-Glimmerdeck-Device": phone.id})
    if st != 200: fail("search %r: %d %r" % (q, st, body))
    return [item["filename"] for item in phone.unseal(body.decode())["items"]]


for i, q in enumerate(queries):
    names = search(q)
    deadline = time.monotonic() + 60
    while i == 0 and until_found and not names and time.monotonic() < deadline:
        time.sleep(0.05)
        names = search(q)
    print(json.dumps(names))
