#!/usr/bin/python3
"""Golden vectors of the host's bearer proof to the maker's service: a compact JSON Web Token
(RFC 7519) signed with EdDSA over Ed25519 (RFC 8037), built here from the token's definition
with Python's json module and python3-cryptography's Ed25519 (deterministic signatures), and
the SHA-256 receipts of request bodies from hashlib.

Run: /usr/bin/python3 tools/golden/host_proof.py   (prints the C++ constants that
mesh-vpn/tests/host_reporting/proof_test.cpp holds)
"""

import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


SEED = bytes(range(1, 33))
KEY = Ed25519PrivateKey.from_private_bytes(SEED)
IDENTITY = b64url(KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def proof(audience, scope, body: bytes, iat, jti):
    header = json.dumps({"alg": "EdDSA", "typ": "JWT"}, separators=(",", ":")).encode()
    claims = json.dumps(
        {
            "iss": IDENTITY,
            "sub": IDENTITY,
            "aud": audience,
            "iat": iat,
            "exp": iat + 60,
            "jti": jti,
            "scope": scope,
            "receipt_sha256": hashlib.sha256(body).hexdigest(),
        },
        separators=(",", ":"),
    ).encode()
    signing_input = b64url(header) + "." + b64url(claims)
    return signing_input + "." + b64url(KEY.sign(signing_input.encode()))


CASES = [
    ("https://service.vantorel.example", "home:metadata",
     b'{"display_name":"Home","approved_clients":[]}', 1_700_000_000,
     "0f8fad5b-d9cb-469f-a165-70867728950e"),
    ("https://localhost:8443", "home:device-pairing",
     b'{"operation_id":"00112233445566778899aabbccddeeff","expires_at":1700000300}', 1_700_000_000,
     "7c9e6679-7425-40de-944b-e07fc1f90ae7"),
    ("https://service.vantorel.example", "home:metadata", b"", 18_446_744_073_709_551_555,
     "16fd2706-8baf-433b-82eb-8c7fada847da"),
]

print(f'// identity of the seed 01..20: "{IDENTITY}"')
for audience, scope, body, iat, jti in CASES:
    print(f'{{"{audience}", "{scope}", R"({body.decode()})", {iat}u, "{jti}",')
    print(f'  "{hashlib.sha256(body).hexdigest()}",')
    print(f'  "{proof(audience, scope, body, iat, jti)}"}},')
