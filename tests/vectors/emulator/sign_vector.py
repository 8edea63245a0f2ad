#!/usr/bin/env python3
"""Independent QOZ4-HMAC-SHA256 signer (hmac/hashlib only) that prints the frozen vectors used by
tests/emulator/signing_test.cpp. Run it and compare with the constants there."""
import hashlib
import hmac
from urllib.parse import quote

UNRESERVED = "-._~"
EMPTY_HASH = hashlib.sha256(b"").hexdigest()


def enc(text, keep=""):
    return quote(text, safe=UNRESERVED + keep)


def sign(method, key, query, headers, secret, region, date_time, payload_hash=EMPTY_HASH):
    names = sorted(n.lower() for n in headers)
    lookup = {n.lower(): v.strip() for n, v in headers.items()}
    signed = [n for n in names if n in ("host", "content-type") or n.startswith("x-qoz-")]
    canonical_headers = "".join(f"{n}:{lookup[n]}\n" for n in signed)
    canonical_query = "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(query.items()))
    canonical = "\n".join([method, "/" + enc(key, "/"), canonical_query, canonical_headers,
                           ";".join(signed), payload_hash])
    date = date_time[:8]
    scope = f"{date}/{region}/qoz/request"
    to_sign = "\n".join(["QOZ4-HMAC-SHA256", date_time, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = hmac.new(secret.encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, "qoz", "request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return canonical, to_sign, signature, ";".join(signed)


if __name__ == "__main__":
    headers = {
        "Host": "photos.emulator.qoz.test",
        "x-qoz-date": "20240102T030405Z",
        "X-Qoz-Meta-Color": "  a  b  ",
        "Content-Type": "text/plain",
        "Content-Length": "5",
    }
    query = {"versionId": "7", "name": "a b&c=d"}
    canonical, to_sign, signature, signed = sign("PUT", "dir/a b+c.txt", query, headers,
                                                 "secret-key", "r1", "20240102T030405Z")
    print("canonical_request:")
    print(canonical)
    print("string_to_sign:")
    print(to_sign)
    print("signed_headers:", signed)
    print("signature:", signature)
