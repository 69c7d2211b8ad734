"""Checks the AWS Signature Version 4 of recorded S3 requests with botocore's own signer.

Usage: verify_sigv4.py HEADS_FILE SECRET_KEY. The file holds request heads (request line and
header lines) separated by lines of "=====". Prints one line per request and exits 1 on the
first signature that botocore computes differently.
"""
import re
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def check(head, secret):
    lines = head.strip("\r\n").split("\r\n")
    method, target, _ = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    auth = headers["authorization"]
    m = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                 r"SignedHeaders=([^,]+), Signature=([0-9a-f]+)", auth)
    if not m:
        return False, "unreadable Authorization header: " + auth
    access, _, region, signed, signature = m.groups()
    req = AWSRequest(method=method, url="http://" + headers["host"] + target,
                     headers={h: headers[h] for h in signed.split(";")})
    req.context["timestamp"] = headers["x-amz-date"]
    signer = S3SigV4Auth(Credentials(access, secret, headers.get("x-amz-security-token")), "s3", region)
    canonical = signer.canonical_request(req)
    expected = signer.signature(signer.string_to_sign(req, canonical), req)
    if expected != signature:
        return False, "signature mismatch for " + lines[0] + "\ncanonical request:\n" + canonical
    return True, "ok " + lines[0]


def main():
    text = open(sys.argv[1], encoding="utf-8", newline="").read()
    for head in text.split("\n=====\n"):
        if not head.strip():
            continue
        good, message = check(head, sys.argv[2])
        print(message)
        if not good:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
