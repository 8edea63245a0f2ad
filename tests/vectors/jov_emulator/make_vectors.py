#!/usr/bin/env python3
"""Frozen signature vectors for the directory-service emulator's tests, computed with the Python
standard library straight from the signing rules (no code shared with the C++ side)."""
import hashlib, hmac

def enc(text, keep_slash):
    out = []
    for b in text.encode():
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "-._~" or (keep_slash and c == "/")):
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)

def canonical(method, path, query_pairs, headers, payload):
    kept = [(n.lower(), " ".join(v.split())) for n, v in headers
            if n.lower() in ("host", "x-date", "x-security-token") or n.lower().startswith("x-jov-")]
    kept.sort(key=lambda p: p[0])
    ch = "".join("%s:%s\n" % p for p in kept)
    sh = ";".join(n for n, _ in kept)
    q = "&".join("%s=%s" % (enc(k, False), enc(v, False)) for k, v in sorted(query_pairs))
    return "\n".join([method, enc(path, True) or "/", q, ch, sh, payload]), sh

def hm(k, m):
    return hmac.new(k, m.encode(), hashlib.sha256).digest()

payload = hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()
x_date = "20260102T030405Z"
region = "cn-beijing"
secret = "secret/example+key"
headers = [("content-type", "application/octet-stream"), ("host", "jov.example.test:8080"),
           ("x-date", x_date), ("x-jov-meta-color", "  dark   red ")]
creq, sh = canonical("PUT", "/v1/instances/i1/spaces/s1/files/dir/a b.txt",
                     [("uploadId", "u+1"), ("partNumber", "2")], headers, payload)
sts = "HMAC-SHA256\n%s\n%s/%s/qoz/request\n%s" % (x_date, x_date[:8], region,
                                                   hashlib.sha256(creq.encode()).hexdigest())
k = hm(hm(hm(hm(secret.encode(), x_date[:8]), region), "qoz"), "request")
print("payload_hash", payload)
print("canonical_request", repr(creq))
print("signed_headers", sh)
print("string_to_sign", repr(sts))
print("signature", hmac.new(k, sts.encode(), hashlib.sha256).hexdigest())
