#!/usr/bin/env python3
"""Independent computation of one QOZ4-HMAC-SHA256 request signature.

Written from the signing rules alone (hmac/hashlib, no project code) so that the C++ signer can be
checked against a second implementation. Run it and compare with sign_vector.out, which the C++
test freezes.
"""
import hashlib
import hmac
import urllib.parse

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
ACCESS_KEY = "AKLTexampleaccesskey"
REGION = "cn-beijing"
DATE_TIME = "20240102T030405Z"
METHOD = "PUT"
KEY = "dir one/\u4e2d\u6587 file+1.txt"
QUERY = {"partNumber": "3", "uploadId": "a b&c=d", "x-empty": ""}
HEADERS = {
    "Host": "my-bucket.qoz-cn-beijing.qozcloud.com",
    "x-qoz-date": DATE_TIME,
    "Content-Type": "  text/plain  ",
    "Content-Length": "11",
    "x-qoz-security-token": "token-value",
}
META_HEADERS = {"x-qoz-meta-color": "red%20blue"}
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def enc(text, keep=""):
    return urllib.parse.quote(text.encode("utf-8"), safe=keep + "-._~")


def canonical_headers():
    values = {}
    names = []
    for mapping in (META_HEADERS, HEADERS):
        for name, value in mapping.items():
            lower = name.lower()
            values[lower] = value
            names.append(lower)
    names.sort(key=lambda n: n.encode())
    lines, signed = [], []
    for name in names:
        if name in ("host", "content-type") or name.startswith("x-qoz-"):
            lines.append(f"{name}:{values[name].strip()}\n")
            signed.append(name)
    return "".join(lines), ";".join(signed)


def main():
    canonical, signed = canonical_headers()
    query = "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(QUERY.items(), key=lambda kv: kv[0].encode()))
    creq = "\n".join([METHOD, "/" + enc(KEY, "/"), query, canonical, signed, EMPTY_SHA256])
    date = DATE_TIME[:8]
    scope = f"{date}/{REGION}/qoz/request"
    sts = "\n".join(["QOZ4-HMAC-SHA256", DATE_TIME, scope, hashlib.sha256(creq.encode()).hexdigest()])
    k = hmac.new(SECRET.encode(), date.encode(), hashlib.sha256).digest()
    for part in (REGION, "qoz", "request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    print("canonical_request_sha256=" + hashlib.sha256(creq.encode()).hexdigest())
    print("signed_headers=" + signed)
    print("string_to_sign_sha256=" + hashlib.sha256(sts.encode()).hexdigest())
    print("signature=" + signature)
    print(f"authorization=QOZ4-HMAC-SHA256 Credential={ACCESS_KEY}/{scope}, SignedHeaders={signed}, Signature={signature}")


if __name__ == "__main__":
    main()
