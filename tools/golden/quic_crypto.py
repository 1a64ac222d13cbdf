#!/usr/bin/python3
"""Golden vectors for QUIC packet protection that RFC 9001 Appendix A does not cover:
draft-29 Initial keys and Retry tag, AES-256-GCM and AES-128-GCM short-header packets,
and a chain of "quic ku" key updates. Computed with python3-cryptography, independently
of the C++ code under test.

Writes quic-proto/tests/data/crypto/golden.txt (name, a space, hex).
"""

import os
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "quic-proto", "tests", "data", "crypto", "golden.txt")

DRAFT29_SALT = bytes.fromhex("afbfec289993d24c9e9786f19c6111e04390a899")
DRAFT29_RETRY_KEY = bytes.fromhex("ccce187ed09a09d05728155a6cb96be1")
DRAFT29_RETRY_NONCE = bytes.fromhex("e54930f97f2136f0530a8c1c")
# The Retry example of draft-ietf-quic-tls-29 Appendix A.4.
DRAFT29_RETRY_PACKET = bytes.fromhex("ffff00001d0008f067a5502a4262b5746f6b656ed16926d81f6f9ca2953a8aa4575e1e49")
DCID = bytes.fromhex("8394c8f03e515708")


def hmac_digest(algorithm, key, data):
    h = hmac.HMAC(key, algorithm)
    h.update(data)
    return h.finalize()


def hkdf_extract(algorithm, salt, ikm):
    return hmac_digest(algorithm, salt, ikm)


def hkdf_expand_label(algorithm, secret, label, length):
    full = b"tls13 " + label.encode()
    info = struct.pack(">H", length) + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(algorithm, length, info).derive(secret)


def packet_keys(algorithm, secret, key_len):
    return (hkdf_expand_label(algorithm, secret, "quic key", key_len),
            hkdf_expand_label(algorithm, secret, "quic iv", 12),
            hkdf_expand_label(algorithm, secret, "quic hp", key_len))


def aes_mask(hp, sample):
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return encryptor.update(sample) + encryptor.finalize()


def protect_short(aead, iv, hp, dcid, pn, pn_len, key_phase, payload):
    first = 0x40 | (0x04 if key_phase else 0) | (pn_len - 1)
    header = bytes([first]) + dcid + (pn & ((1 << (8 * pn_len)) - 1)).to_bytes(pn_len, "big")
    nonce = bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))
    sealed = aead.encrypt(nonce, payload, header)
    pn_offset = 1 + len(dcid)
    sample = sealed[4 - pn_len:4 - pn_len + 16]
    mask = aes_mask(hp, sample)
    masked = bytearray(header)
    masked[0] ^= mask[0] & 0x1f
    for i in range(pn_len):
        masked[pn_offset + i] ^= mask[1 + i]
    return bytes(masked) + sealed


def main():
    values = []
    sha256, sha384 = hashes.SHA256(), hashes.SHA384()

    initial = hkdf_extract(sha256, DRAFT29_SALT, DCID)
    for side, label in (("client", "client in"), ("server", "server in")):
        secret = hkdf_expand_label(sha256, initial, label, 32)
        key, iv, hp = packet_keys(sha256, secret, 16)
        values += [(f"draft29_{side}_key", key), (f"draft29_{side}_iv", iv), (f"draft29_{side}_hp", hp)]

    # The draft's published Retry must carry the tag this key and nonce give.
    body = DRAFT29_RETRY_PACKET[:-16]
    pseudo = bytes([len(DCID)]) + DCID + body
    tag = AESGCM(DRAFT29_RETRY_KEY).encrypt(DRAFT29_RETRY_NONCE, b"", pseudo)
    assert tag == DRAFT29_RETRY_PACKET[-16:], "draft-29 Retry key or nonce do not match the draft's example"
    values.append(("draft29_retry_packet", DRAFT29_RETRY_PACKET))

    payload = bytes([0x01]) + bytes(40)  # PING and PADDING
    dcid = bytes.fromhex("0102030405060708")
    for name, algorithm, key_len, aead_class in (("aes128", sha256, 16, AESGCM), ("aes256", sha384, 32, AESGCM)):
        secret = bytes(range(algorithm.digest_size))
        key, iv, hp = packet_keys(algorithm, secret, key_len)
        packet = protect_short(aead_class(key), iv, hp, dcid, 0x12345, 2, True, payload)
        values += [(f"{name}_secret", secret), (f"{name}_key", key), (f"{name}_iv", iv), (f"{name}_hp", hp),
                   (f"{name}_short_packet", packet)]
        next_secret = hkdf_expand_label(algorithm, secret, "quic ku", algorithm.digest_size)
        values.append((f"{name}_ku", next_secret))
    values.append(("short_packet_payload", payload))

    # Two updates of the RFC 9001 A.5 ChaCha20-Poly1305 secret.
    secret = bytes.fromhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b")
    for step in (1, 2):
        secret = hkdf_expand_label(sha256, secret, "quic ku", 32)
        key = hkdf_expand_label(sha256, secret, "quic key", 32)
        iv = hkdf_expand_label(sha256, secret, "quic iv", 12)
        sealed = ChaCha20Poly1305(key).encrypt(bytes(a ^ b for a, b in zip(iv, (7).to_bytes(12, "big"))),
                                               b"update", b"aad")
        values += [(f"chacha_ku{step}", secret), (f"chacha_ku{step}_sealed_pn7", sealed)]

    with open(OUT, "w") as out:
        out.write("# Generated by tools/golden/quic_crypto.py with python3-cryptography; do not edit.\n")
        for name, value in values:
            out.write(f"{name} {value.hex()}\n")


if __name__ == "__main__":
    main()
