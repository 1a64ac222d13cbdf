#!/usr/bin/python3
"""Golden vectors for the QUIC endpoint's tokens and identifiers, computed with
python3-cryptography and plain Python, independently of the C++ code under test:

- stateless-reset tokens: the first 16 bytes of HMAC-SHA256(reset key, connection id);
- the keyed check value of 8-byte hashed connection ids;
- sealed address-validation tokens: HKDF-SHA256 (empty salt, info = the token's 16-byte
  nonce) over the master key gives an AES-256-GCM key; the payload is sealed with a zero
  nonce and no associated data, and the token nonce follows the sealed payload.

Writes quic-proto/tests/data/quic_tokens/golden.txt, one vector per line: a name, then
space-separated fields.
"""

import ipaddress
import os
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "quic-proto", "tests", "data", "quic_tokens",
                   "golden.txt")
MASK = (1 << 64) - 1

# The constants of the connection-id check value (an odd multiplier and two mixing words).
M = 0x9E3779B97F4A7C15
A = 0x243F6A8885A308D3
B = 0x13198A2E03707344


def pattern(length, start):
    return bytes((start + 7 * i) % 256 for i in range(length))


def reset_token(key, cid):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(cid)
    return h.finalize()[:16]


def cid_hash(key, nonce):
    h = (key * M) & MASK
    x = A ^ nonce[0]
    y = B ^ (nonce[2] * 256 + nonce[1])
    p = x * y
    m = (p >> 64) ^ (p & MASK) ^ 3
    h = ((h + m) * M) & MASK
    return ((h << 26) | (h >> 38)) & MASK


def encode_ip(text):
    ip = ipaddress.ip_address(text)
    return (b"\x00" if ip.version == 4 else b"\x01") + ip.packed


def seal(master, nonce, payload):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=nonce).derive(master)
    return AESGCM(key).encrypt(b"\x00" * 12, payload, None) + nonce


def main():
    lines = []
    for i, (key_start, cid_len) in enumerate([(1, 8), (2, 20), (3, 0), (4, 1)]):
        key = pattern(64, key_start)
        cid = pattern(cid_len, 100 + i)
        lines.append(f"reset_token {key.hex()} {cid.hex() or '-'} {reset_token(key, cid).hex()}")

    for key, nonce in [(0, b"\x00\x00\x00"), (1, b"\x01\x02\x03"), (0xFFFFFFFFFFFFFFFF, b"\xff\xff\xff"),
                       (0x0123456789ABCDEF, b"\x10\x20\x30")]:
        lines.append(f"cid_hash {key} {nonce.hex()} {cid_hash(key, nonce)}")

    master = pattern(64, 9)
    retry_cases = [("192.0.2.7", 4433, pattern(8, 50), 1_700_000_000),
                   ("2001:db8::5", 443, pattern(20, 60), 1_800_000_123),
                   ("198.51.100.1", 65535, b"", 0)]
    for n, (ip, port, cid, issued) in enumerate(retry_cases):
        nonce = pattern(16, 200 + n)
        payload = b"\x00" + encode_ip(ip) + struct.pack(">HB", port, len(cid)) + cid + struct.pack(">Q", issued)
        token = seal(master, nonce, payload)
        lines.append(f"retry_token {master.hex()} {nonce.hex()} {ip} {port} {cid.hex() or '-'} {issued} {token.hex()}")
    for n, (ip, issued) in enumerate([("203.0.113.9", 1_750_000_000), ("2001:db8::77", 42)]):
        nonce = pattern(16, 210 + n)
        payload = b"\x01" + encode_ip(ip) + struct.pack(">Q", issued)
        token = seal(master, nonce, payload)
        lines.append(f"validation_token {master.hex()} {nonce.hex()} {ip} {issued} {token.hex()}")

    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
