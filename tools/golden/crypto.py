#!/usr/bin/python3
"""Writes the golden vectors of relay-lib's cryptography from independent code.

Only Debian's python3-cryptography, python3-cryptography-vectors, python3-nacl,
python3-flatbuffers and the b3sum tool are used, never our own C++, so that a mistake
shared by our encoder and decoder cannot pass the tests.

Run:  /usr/bin/python3 tools/golden/crypto.py [output-dir]
(default output: relay-lib/tests/data/crypto). The output is deterministic.

Every file is a list of records separated by blank lines; a record is "NAME = hex" lines
(text values are marked "NAME_TEXT = ..."); lines starting with "#" are comments.
"""

import hashlib
import os
import pathlib
import struct
import subprocess
import sys

import cryptography_vectors
import flatbuffers
import nacl.bindings
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "relay-lib/tests/data/crypto"

# The labels of relay-lib/include/relay_lib/labels.hpp, repeated here on purpose: a label
# changed on one side only must break the tests.
E2E_AES_KEY = b"korvanemesh/aeskey/v1"
SESSION_MAC_KEY = b"korvanemesh/session-auth/mac-key-hkdf/v1"
assert len(E2E_AES_KEY) == 21 and len(SESSION_MAC_KEY) == 40


def det(name, length=32):
    """Deterministic pseudo-random bytes for the vectors (not for anything secret)."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(b"relay-lib golden " + name.encode() + counter.to_bytes(4, "little")).digest()
        counter += 1
    return out[:length]


def write(name, header, records):
    lines = [f"# {line}" for line in header] + [""]
    for record in records:
        for key, value in record.items():
            if isinstance(value, (bytes, bytearray)):
                lines.append(f"{key} = {bytes(value).hex()}")
            else:
                lines.append(f"{key} = {value}")
        lines.append("")
    (OUT / name).write_text("\n".join(lines))


def vector_path(*parts):
    return pathlib.Path(cryptography_vectors.__file__).parent.joinpath(*parts)


def parse_rsp(path):
    """Records of a NIST .rsp or RFC vector file, with the bracketed section values."""
    records, current, section = [], {}, {}
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            key, _, value = line[1:-1].partition("=")
            section[key.strip()] = value.strip()
            continue
        if not line:
            if current:
                records.append(current)
                current = {}
            continue
        if line == "FAIL":
            current["FAIL"] = "1"
            continue
        key, _, value = line.partition("=")
        current[key.strip()] = value.strip()
        current.setdefault("_section", dict(section))
    if current:
        records.append(current)
    return records


# ---------------------------------------------------------------------------------------
# Known-answer vectors copied from the published sources.

def ed25519_vectors():
    # sign.input (the Ed25519 authors' test file) starts with RFC 8032 section 7.1 TEST 1,
    # 2 and 3; its last line is TEST 1024 (a 1023-byte message).
    lines = vector_path("asymmetric", "Ed25519", "sign.input").read_text().splitlines()
    chosen = [0, 1, 2, 100, 500, len(lines) - 1]
    records = []
    for index in chosen:
        secret, public, message, signature, _ = lines[index].split(":")
        records.append({"LINE": index + 1, "SEED": bytes.fromhex(secret[:64]), "PUBLIC": bytes.fromhex(public),
                        "MESSAGE": bytes.fromhex(message), "SIGNATURE": bytes.fromhex(signature[:128])})
    write("ed25519_sign_input.txt",
          ["RFC 8032 section 7.1 TEST 1, 2, 3 and 1024, with three more lines of the same",
           "file: cryptography_vectors/asymmetric/Ed25519/sign.input"], records)


def x25519_vectors():
    records = []
    for r in parse_rsp(vector_path("asymmetric", "X25519", "rfc7748.txt")):
        records.append({"SCALAR": bytes.fromhex(r["INPUT_SCALAR"]), "U": bytes.fromhex(r["INPUT_U"]),
                        "OUTPUT": bytes.fromhex(r["OUTPUT_U"])})
    write("x25519_rfc7748.txt", ["RFC 7748 section 5.2, from cryptography_vectors/asymmetric/X25519"], records)


def hkdf_vectors():
    records = []
    merged = {}
    for part in parse_rsp(vector_path("KDF", "rfc-5869-HKDF-SHA256.txt")):
        merged.update(part)  # the file splits some cases with blank lines
        if "OKM" not in merged:
            continue
        r, merged = merged, {}
        records.append({"IKM": bytes.fromhex(r["IKM"]), "SALT": bytes.fromhex(r["salt"]),
                        "INFO": bytes.fromhex(r["info"]), "OKM": bytes.fromhex(r["OKM"])})
    write("hkdf_rfc5869.txt", ["RFC 5869 appendix A.1-A.3, from cryptography_vectors/KDF"], records)


def aes_gcm_vectors():
    """AES-256-GCM, 96-bit nonce, no associated data, 128-bit tag: our only profile."""
    def fits(r):
        s = r["_section"]
        return s.get("Keylen") == "256" and s.get("IVlen") == "96" and s.get("AADlen") == "0" and \
            s.get("Taglen") == "128"

    records = []
    per_length = {}
    for name in ("gcmEncryptExtIV256.rsp", "gcmDecrypt256.rsp"):
        for r in parse_rsp(vector_path("ciphers", "AES", "GCM", name)):
            if not fits(r):
                continue
            group = (name, r["_section"]["PTlen"], "FAIL" in r)
            if per_length.get(group, 0) >= 2:
                continue
            per_length[group] = per_length.get(group, 0) + 1
            record = {"KEY": bytes.fromhex(r["Key"]), "NONCE": bytes.fromhex(r["IV"]),
                      "PLAINTEXT": bytes.fromhex(r.get("PT", "")), "CIPHERTEXT": bytes.fromhex(r["CT"]),
                      "TAG": bytes.fromhex(r["Tag"]), "VALID": 0 if "FAIL" in r else 1}
            records.append(record)
    write("aes_gcm_nist.txt", ["NIST CAVS 14.0 GCM vectors (gcmEncryptExtIV256.rsp, gcmDecrypt256.rsp), the",
                               "256-bit key, 96-bit IV, no AAD, 128-bit tag cases, two per length and",
                               "verdict, from cryptography_vectors/ciphers/AES/GCM"], records)


# ---------------------------------------------------------------------------------------
# Our own formats, computed by independent code.

def ed_public(seed):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x_public(secret):
    return x25519.X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x_exchange(secret, public):
    return x25519.X25519PrivateKey.from_private_bytes(secret).exchange(x25519.X25519PublicKey.from_public_bytes(public))


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def ed_to_x25519(seed):
    public = ed_public(seed)
    x_secret = nacl.bindings.crypto_sign_ed25519_sk_to_curve25519(seed + public)
    x_pub = nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(public)
    return public, x_secret, x_pub


def conversion_vectors():
    records = []
    for i in range(8):
        seed = det(f"conversion seed {i}")
        public, x_secret, x_pub = ed_to_x25519(seed)
        # The converted pair must agree with itself: X25519 base-point multiplication of
        # the converted secret is the converted public key.
        assert x_public(x_secret) == x_pub
        records.append({"SEED": seed, "ED_PUBLIC": public, "X_SECRET": x_secret, "X_PUBLIC": x_pub})
    write("ed_to_x25519.txt", ["Ed25519 seed and public key with their X25519 conversions (libsodium through",
                               "python3-nacl: crypto_sign_ed25519_sk_to_curve25519 / _pk_to_curve25519)"], records)


def seal(aes_key, sender_public, nonce, plaintext):
    return sender_public + nonce + AESGCM(aes_key).encrypt(nonce, plaintext, None)


def e2e_vectors():
    records = []
    plaintexts = [b"", b"hello relay mesh", det("e2e plaintext long", 1500)]
    for i, plaintext in enumerate(plaintexts):
        recipient_seed = det(f"e2e recipient {i}")
        _, _, recipient_x = ed_to_x25519(recipient_seed)
        ephemeral = det(f"e2e ephemeral {i}")
        nonce = det(f"e2e nonce {i}", 12)
        key = hkdf(None, x_exchange(ephemeral, recipient_x), E2E_AES_KEY)
        records.append({"KIND_TEXT": "ephemeral", "RECIPIENT_SEED": recipient_seed, "EPHEMERAL_SECRET": ephemeral,
                        "AES_KEY": key, "PLAINTEXT": plaintext,
                        "PAYLOAD": seal(key, x_public(ephemeral), nonce, plaintext)})
    # A static sender: the sender's converted identity key instead of an ephemeral one.
    sender_seed, recipient_seed = det("e2e static sender"), det("e2e static recipient")
    _, sender_x_secret, sender_x_public = ed_to_x25519(sender_seed)
    _, _, recipient_x = ed_to_x25519(recipient_seed)
    key = hkdf(None, x_exchange(sender_x_secret, recipient_x), E2E_AES_KEY)
    plaintext = b"static sender block"
    records.append({"KIND_TEXT": "static", "SENDER_SEED": sender_seed, "RECIPIENT_SEED": recipient_seed,
                    "AES_KEY": key, "PLAINTEXT": plaintext,
                    "PAYLOAD": seal(key, sender_x_public, det("e2e static nonce", 12), plaintext)})
    write("e2e_payloads.txt", ["End-to-end payloads: sender X25519 key || nonce || AES-256-GCM ciphertext || tag,",
                               "key = HKDF-SHA256(no salt, X25519 agreement, info E2E_AES_KEY)"], records)


def prepared_counter_vectors():
    """PreparedEncryption in counter mode is deterministic given its ephemeral secret."""
    records = []
    for i, counter in enumerate([0, 1, 0x3FFFFF]):
        recipient_seed = det(f"prepared recipient {i}")
        _, _, recipient_x = ed_to_x25519(recipient_seed)
        ephemeral = det(f"prepared ephemeral {i}")
        key = hkdf(None, x_exchange(ephemeral, recipient_x), E2E_AES_KEY)
        nonce = bytes(4) + counter.to_bytes(8, "big")
        plaintext = det(f"prepared plaintext {i}", 7 + 100 * i)
        records.append({"RECIPIENT_SEED": recipient_seed, "EPHEMERAL_SECRET": ephemeral, "COUNTER": counter,
                        "PLAINTEXT": plaintext, "PAYLOAD": seal(key, x_public(ephemeral), nonce, plaintext)})
    write("prepared_counter.txt", ["Prepared encryption in counter mode: nonce = 4 zero bytes || counter (big-endian)"],
          records)


def chunked_cipher_vectors():
    """The framing the symmetric message cipher reads: 8-byte header, then chunks."""
    records = []
    for i, size in enumerate([1, 1000]):
        key = det(f"chunked key {i}")
        plaintext = det(f"chunked plaintext {i}", size)
        nonce = det(f"chunked nonce {i}", 12)
        body = AESGCM(key).encrypt(nonce, plaintext, None)
        data = det(f"chunked header {i}", 8) + struct.pack(">I", len(body)) + nonce + body
        records.append({"AES_KEY": key, "INPUT": data, "PLAINTEXT": plaintext})
    write("aes_chunked.txt", ["Chunked AES-256-GCM messages: header (8) || length (4, big-endian) || nonce (12)",
                              "|| ciphertext and tag"], records)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    ed25519_vectors()
    x25519_vectors()
    hkdf_vectors()
    aes_gcm_vectors()
    conversion_vectors()
    e2e_vectors()
    prepared_counter_vectors()
    chunked_cipher_vectors()


if __name__ == "__main__":
    main()
