#!/usr/bin/python3
"""Writes the seed files of each fuzz target's corpus (corpus/<target>/), the
small well-formed and broken inputs the replay test feeds every build. The
edit-record corpus is written by hand. Run from anywhere: python3 make_corpus.py"""
import os, struct, io, zipfile, re
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, 'corpus')
def put(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    if isinstance(data, str): data = data.encode()
    open(os.path.join(d, name), 'wb').write(data)

# album documents: "GDAD" v1, count, (actor u16, actor, counter u64, payload u32, payload)
def album(changes, magic=b'GDAD', version=1, count=None):
    out = magic + bytes([version]) + struct.pack('<I', len(changes) if count is None else count)
    for actor, counter, payload in changes:
        out += struct.pack('<H', len(actor)) + actor + struct.pack('<Q', counter) + struct.pack('<I', len(payload)) + payload
    return out
put('album_document', 'empty_document.bin', album([]))
put('album_document', 'two_changes.bin', album([(b'dev-a', 1, b'{"add":1}'), (b'dev-b', 7, b'')]))
put('album_document', 'out_of_order.bin', album([(b'dev-b', 1, b'x'), (b'dev-a', 1, b'x')]))
put('album_document', 'duplicate.bin', album([(b'dev', 1, b'x'), (b'dev', 1, b'x')]))
put('album_document', 'count_past_end.bin', album([(b'dev', 1, b'x')], count=0xFFFFFFFF))
put('album_document', 'payload_past_end.bin', album([(b'dev', 1, b'x')])[:-1] + b'')
put('album_document', 'empty_actor.bin', album([(b'', 1, b'x')]))
put('album_document', 'wrong_version.bin', album([], version=2))
put('album_document', 'trailing_byte.bin', album([(b'dev', 1, b'x')]) + b'\0')

# DNS messages
def name(n):
    return b''.join(bytes([len(l)]) + l.encode() for l in n.split('.') if l) + b'\0'
def rr(nm, typ, data, cls=1, ttl=120):
    return (nm if isinstance(nm, bytes) else name(nm)) + struct.pack('>HHIH', typ, cls, ttl, len(data)) + data
hdr = lambda qd, an, ns=0, ar=0, flags=0x8400: struct.pack('>HHHHHH', 0, flags, qd, an, ns, ar)
svc = '_glimmerdeck._tcp.local'
inst = 'Desk._glimmerdeck._tcp.local'
query = hdr(1, 0, flags=0) + name(svc) + struct.pack('>HH', 12, 1)
put('dns_message', 'ptr_query.bin', query)
txt = b''.join(bytes([len(s)]) + s for s in [b'device_id=0123456789abcdef0123456789abcdef', b'port=47100', b'v=1'])
answer = hdr(0, 4) + rr(svc, 12, name(inst)) + rr(inst, 33, struct.pack('>HHH', 0, 0, 47100) + name('desk.local')) \
    + rr(inst, 16, txt) + rr('desk.local', 1, bytes([10, 77, 0, 1]))
put('dns_message', 'announcement.bin', answer)
# compression pointers: a name that points at itself, and one that points forward
loop = hdr(1, 0, flags=0) + b'\xc0\x0c' + struct.pack('>HH', 12, 1)
put('dns_message', 'pointer_loop.bin', loop)
fwd = hdr(0, 1) + rr(b'\xc0\x30', 1, b'\x01\x02\x03\x04')
put('dns_message', 'pointer_forward.bin', fwd)
put('dns_message', 'truncated_answer.bin', answer[:len(answer) - 7])
put('dns_message', 'counts_past_end.bin', hdr(300, 300, 300, 300))
put('dns_message', 'long_label.bin', hdr(1, 0, flags=0) + bytes([63]) + b'a' * 63 + bytes([63]) + b'b' * 63 + b'\0' + struct.pack('>HH', 1, 1))

# envelopes and key texts
put('envelope', 'key_text.txt', 'AQIDAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA')
put('envelope', 'short.txt', 'AAAA')
put('envelope', 'not_base64.txt', '!!!!????****')
put('envelope', 'long_base64.txt', 'QUJD' * 40)
put('envelope', 'proof_like.txt', '1700000000.dev.' + 'A' * 43)
put('envelope', 'nonce_hex.txt', '00112233445566778899aabbccddeeff0011223344556677')

# EXIF: TIFF blocks and a JPEG carrying one
def tiff(le=True, entries=((0x0112, 3, 1, 6),), next_ifd=0, extra=b''):
    e = '<' if le else '>'
    out = (b'II' if le else b'MM') + struct.pack(e + 'HI', 42, 8)
    out += struct.pack(e + 'H', len(entries))
    for tag, typ, count, value in entries:
        if typ == 3:
            out += struct.pack(e + 'HHI', tag, typ, count) + struct.pack(e + 'HH', value, 0)
        else:
            out += struct.pack(e + 'HHII', tag, typ, count, value)
    out += struct.pack(e + 'I', next_ifd) + extra
    return out
t = tiff()
put('exif', 'orientation_le.bin', b'Exif\0\0' + t)
put('exif', 'orientation_be.bin', b'Exif\0\0' + tiff(le=False))
put('exif', 'ifd_loop.bin', b'Exif\0\0' + tiff(next_ifd=8))
put('exif', 'count_past_end.bin', b'Exif\0\0' + tiff(entries=((0x010F, 2, 0x7FFFFFFF, 0x1000),)))
put('exif', 'exif_pointer_loop.bin', b'Exif\0\0' + tiff(entries=((0x8769, 4, 1, 8), (0x8825, 4, 1, 8))))
put('exif', 'make_model.bin', b'Exif\0\0' + tiff(entries=((0x010F, 2, 4, 0x41424300), (0x0110, 2, 40, 38)),
                                                  extra=b'Camera model that is rather long........\0'))
app1 = b'Exif\0\0' + t
jpeg = b'\xff\xd8' + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + b'\xff\xd9'
put('exif', 'jpeg_app1.jpg', jpeg)
put('exif', 'jpeg_segment_past_end.jpg', b'\xff\xd8\xff\xe1\xff\xffExif\0\0II*\0')

# HTTP requests
put('http_request', 'get.txt', 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
put('http_request', 'get_query.txt', 'GET /s/abc?pw=x%20y&x=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n'
    'GET /s/abc HTTP/1.1\r\nHost: h\r\n\r\n')
put('http_request', 'post_length.txt', 'POST /sync/pair HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n{"code":12}')
put('http_request', 'post_chunked.txt', 'POST /sync/photo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n'
    '5\r\nhello\r\n0\r\n\r\n')
put('http_request', 'length_and_chunked.txt', 'POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
put('http_request', 'huge_length.txt', 'POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n')
put('http_request', 'bad_chunk.txt', 'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\nx')
put('http_request', 'folded_header.txt', 'GET / HTTP/1.1\r\nHost: h\r\n x: folded\r\n\r\n')
put('http_request', 'bare_lf.txt', 'GET /../../etc/passwd HTTP/1.0\nHost: h\n\n')
put('http_request', 'no_version.txt', 'GET /\r\n\r\n')

# multipart bodies (boundary "B")
put('multipart', 'two_parts.txt', '--B\r\nContent-Disposition: form-data; name="meta"\r\n\r\n{"a":1}\r\n'
    '--B\r\nContent-Disposition: form-data; name="file"; filename="a.jpg"\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8\xff\xd9\r\n--B--\r\n')
put('multipart', 'no_end.txt', '--B\r\nContent-Disposition: form-data; name="x"\r\n\r\nabc')
put('multipart', 'content_type.txt', 'multipart/form-data; boundary="quoted boundary"; charset=utf-8')
put('multipart', 'empty_part.txt', '--B\r\n\r\n\r\n--B--')
put('multipart', 'boundary_in_data.txt', '--B\r\nContent-Disposition: form-data; name="x"\r\n\r\n--Bx--B\r\n--B--\r\n')

# PHC strings
for i, s in enumerate([
    '$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfc',
    '$argon2i$v=16$m=1024,t=2,p=1$dmVyc2lvbnNpeHRlZW4$w+CczwGHJDujUePuc8gNR/fVSUSSXeEe6W5o688VaCQ',
    '$argon2d$m=256,t=1,p=1$ZHNhbHRkc2FsdA$hWaqn2BWC/RjnxJyqF1/ug',
    '$argon2id$v=19$m=4294967296,t=0,p=99999$$',
    '$argon2id$v=19$m=1,t=1,p=1,data=abc$c2FsdA$aGFzaA',
    '$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA',
    '$argon2id$v=19$m=19456,t=2,p=1$c2FsdA==$aGFzaA==',
]):
    put('phc', 'phc_%d.txt' % i, s)

# smart rules (and pHash texts)
for i, s in enumerate([
    '{"kind":"Any","rules":[{"kind":"Tag","tag_id":5,"x":[1,2]},{"to":"b","kind":"DateRange","from":"a"}]}',
    '{"kind":"All","rules":[{"kind":"IsVideo"},{"kind":"IsRaw"},{"kind":"HasGps"},{"kind":"Favorite"}]}',
    '{"kind":"Camera","value":"Can_n"}',
    '{"kind":"Filename","contains":"50%"}',
    '{"kind":"All","rules":[{"kind":"Any","rules":[{"kind":"All","rules":[{"kind":"Any","rules":[]}]}]}]}',
    '{"kind":"Tag","tag_id":9223372036854775808}',
    '{"kind":"Rating","min":-1}',
    '{"kind":"Nope"}',
    '[' * 200 + ']' * 200,
    'ffffffffffffffff',
    '0123456789abcdeX',
]):
    put('smart_rule', 'rule_%02d.txt' % i, s)

# tokenizer files (up to a NUL) and texts after it
src = open(os.path.join(here, 'tokenizer_fuzz.cpp')).read()
clip = re.search(r'kClipStyle = R"\((.*?)\)";', src, re.S).group(1)
put('tokenizer', 'clip_style.bin', clip.encode() + b'\0' + 'A photo of an ab caf\u00e9 \U0001F436'.encode())
put('tokenizer', 'broken_utf8.bin', clip.encode() + b'\0' + b'ab \xc3 \xff\xfe a\xe2\x82')
put('tokenizer', 'no_nul_text_only.bin', 'a b ab  AB'.encode())
put('tokenizer', 'bad_regex.bin', clip.replace("'s|'t|", "'s|(").encode() + b'\0ab')
put('tokenizer', 'wordpiece.bin', b'{"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1,"##b":2}},'
    b'"normalizer":{"type":"BertNormalizer","lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"}}\0ab a')
put('tokenizer', 'merge_unknown.bin', b'{"model":{"type":"BPE","vocab":{"a":0},"merges":["a zz"]}}\0a')

# XMP packets
x = ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
     '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
     '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" '
     'xmp:Rating="4" xmp:Label="Red"><dc:title><rdf:Alt><rdf:li xml:lang="x-default">T &amp; t</rdf:li></rdf:Alt></dc:title>'
     '<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject></rdf:Description>'
     '</rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
put('xmp', 'packet.xmp', x)
put('xmp', 'unclosed.xmp', x[:len(x) // 2])
put('xmp', 'entity_expansion.xmp', '<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
    '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><x:xmpmeta xmlns:x="adobe:ns:meta/">&c;</x:xmpmeta>')
put('xmp', 'external_entity.xmp', '<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x:xmpmeta xmlns:x="adobe:ns:meta/">&e;</x:xmpmeta>')
put('xmp', 'deep.xmp', '<a>' * 300 + '</a>' * 300)
put('xmp', 'rating_text.xmp', x.replace('xmp:Rating="4"', 'xmp:Rating="-99999999999999999999"'))

# zip archives
def z(members, compression=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', compression) as f:
        for n, d in members:
            info = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = compression
            f.writestr(info, d)
    return b.getvalue()
put('zip_reader', 'deflated.zip', z([('manifest.json', '{"v":1}'), ('db/glimmerdeck.db', b'SQLite format 3\0' * 20)]))
put('zip_reader', 'stored.zip', z([('README.txt', 'hello'), ('xmp/a.xmp', '<x/>')], zipfile.ZIP_STORED))
put('zip_reader', 'unsafe_names.zip', z([('../evil.txt', 'x'), ('/abs.txt', 'y'), ('a\\b.txt', 'z')], zipfile.ZIP_STORED))
whole = z([('a.txt', 'a' * 1000)])
put('zip_reader', 'truncated.zip', whole[:len(whole) - 10])
# a member whose declared size is smaller than its data
lie = bytearray(z([('a.txt', 'abcdefgh')], zipfile.ZIP_STORED))
cd = lie.rfind(b'PK\x01\x02')
struct.pack_into('<I', lie, cd + 24, 2)
put('zip_reader', 'size_lie.zip', bytes(lie))
b = io.BytesIO()
with zipfile.ZipFile(b, 'w', zipfile.ZIP_STORED, allowZip64=True) as f:
    with f.open(zipfile.ZipInfo('big.bin', date_time=(2020, 1, 1, 0, 0, 0)), 'w', force_zip64=True) as m:
        m.write(b'x' * 10)
put('zip_reader', 'zip64.zip', b.getvalue())
put('zip_reader', 'empty_archive.zip', z([]))
