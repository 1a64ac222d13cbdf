#!/usr/bin/python3
"""Golden vectors of device pairing: KMPA envelopes of every kind and status, the invitation
text, the pairing transcript with its keyed digest and comparison code, and the KMHA host
address.

Envelopes are written slot by slot with python3-flatbuffers (no generated code), in the order
the C++ encoder adds their fields, so the bytes must match exactly. The transcript is laid out
byte by byte from its offset table with struct (no FlatBuffers code at all) and checked here
against the same envelope written with python3-flatbuffers; its digest comes from Debian's
b3sum --keyed (the Rust implementation, which shares no code with the C library the engine
uses). Identities come from PyNaCl.

Run: /usr/bin/python3 tools/golden/pairing.py   (writes mesh-vpn/tests/data/pairing/pairing.json
and seeds under mesh-vpn/fuzz/corpus/kmpa_envelope/)
"""

import base64
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import Builder  # noqa: E402  (C++-compatible vtable sharing)
from vpn_codecs import finish, identity, obj  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "mesh-vpn", "tests", "data", "pairing", "pairing.json")
CORPUS = os.path.join(ROOT, "mesh-vpn", "fuzz", "corpus", "kmpa_envelope")

# PairingEnvelope slots.
VERSION, KIND, STATE, INVITATION_ID, PAIR_ID, SECRET, CLIENT_NONCE, HOST_NONCE, DIGEST = range(9)
HOST_IDENTITY, CLIENT_IDENTITY, CODE, HOST_APPROVED, CLIENT_APPROVED, REMAINING = range(9, 15)
CLIENT_NAME, FAILURE, HOST_NAME = range(15, 18)
SLOTS = 18

STRINGS = ["host_identity", "client_identity", "code", "client_name", "host_name"]
VECTORS = ["invitation_id", "pair_id", "secret", "client_nonce", "host_nonce", "digest"]
OFFSET_SLOTS = [("host_name", HOST_NAME), ("client_name", CLIENT_NAME), ("code", CODE),
                ("client_identity", CLIENT_IDENTITY), ("host_identity", HOST_IDENTITY), ("digest", DIGEST),
                ("host_nonce", HOST_NONCE), ("client_nonce", CLIENT_NONCE), ("secret", SECRET),
                ("pair_id", PAIR_ID), ("invitation_id", INVITATION_ID)]

INVITATION_ID_BYTES = bytes(range(1, 17))
PAIR_ID_BYTES = bytes(range(0x21, 0x31))
SECRET_BYTES = bytes(range(0x40, 0x60))
CLIENT_NONCE_BYTES = bytes(range(0x60, 0x80))
HOST_NONCE_BYTES = bytes(range(0xA0, 0xC0))
DIGEST_BYTES = bytes(range(0xC0, 0xE0))

TRANSCRIPT_NAMES = ["A", "Ann", "iPad", "Laptop7", "Kitchen1", "\U0001F600" * 64]


def envelope(kind, **fields):
    """An envelope as the C++ encoder writes it: strings, byte vectors, then the table by size."""
    b = Builder(0)
    offsets = {}
    for name in STRINGS:
        if name in fields:
            offsets[name] = b.CreateString(fields[name])
    for name in VECTORS:
        if name in fields:
            offsets[name] = b.CreateByteVector(fields[name])
    table = [(REMAINING, "u64", fields.get("remaining_millis", 0))]
    table += [(slot, "offset", offsets.get(name)) for name, slot in OFFSET_SLOTS]
    table += [(VERSION, "u16", 2), (FAILURE, "u8", fields.get("failure", 0)),
              (CLIENT_APPROVED, "bool", fields.get("client_approved", False)),
              (HOST_APPROVED, "bool", fields.get("host_approved", False)),
              (STATE, "u8", fields.get("state", 0)), (KIND, "u8", kind)]
    root = obj(b, SLOTS, [(s, k, v) for s, k, v in table if v not in (None, 0, False)])
    return finish(b, root, b"KMPA")


def transcript_layout(host, client, name):
    """The transcript bytes from their offset table alone."""
    n = len(name)
    p = (-(n + 1)) % 4
    c = 197 + n + p
    vtable = [36, 36, 6, 5, 0, 8, 12, 0, 16, 20, 0, 24, 28, 0, 0, 0, 0, 32]
    out = struct.pack("<I", 44) + b"KMPA" + struct.pack("<18H", *vtable)
    out += struct.pack("<i", 36) + bytes([0, 8]) + struct.pack("<H", 2)
    out += struct.pack("<7I", 120, 96, 56, 16, c - 20, c - 72, 116)
    assert len(out) == 80
    for vector in (HOST_NONCE_BYTES, CLIENT_NONCE_BYTES, PAIR_ID_BYTES, INVITATION_ID_BYTES):
        out += struct.pack("<I", len(vector)) + vector
    assert len(out) == 192
    out += struct.pack("<I", n) + name + b"\0" + b"\0" * p
    assert len(out) == c
    for text in (client, host):
        out += struct.pack("<I", 43) + text.encode() + b"\0"
    assert len(out) == c + 96
    return out


def keyed_digest(key, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        result = subprocess.run(["b3sum", "--no-names", "--keyed", f.name], input=key, capture_output=True, check=True)
    return bytes.fromhex(result.stdout.decode().strip())


def comparison_code(digest):
    return "%08d" % (struct.unpack(">I", digest[:4])[0] % 100_000_000)


def transcript_vectors(host, client):
    out = []
    for text in TRANSCRIPT_NAMES:
        name = text.encode()
        layout = transcript_layout(host, client, name)
        # The same envelope written by a FlatBuffers builder must give the same bytes.
        built = envelope(8, host_identity=host, client_identity=client, client_name=text,
                         invitation_id=INVITATION_ID_BYTES, pair_id=PAIR_ID_BYTES, client_nonce=CLIENT_NONCE_BYTES,
                         host_nonce=HOST_NONCE_BYTES)
        assert built == layout, text
        digest = keyed_digest(SECRET_BYTES, layout)
        out.append(dict(client_name=text, name_bytes=len(name), transcript=layout.hex(), digest=digest.hex(),
                        code=comparison_code(digest)))
    return out


def message_vectors(host, client):
    common = dict(invitation_id=INVITATION_ID_BYTES, pair_id=PAIR_ID_BYTES, secret=SECRET_BYTES,
                  client_nonce=CLIENT_NONCE_BYTES, host_nonce=HOST_NONCE_BYTES, digest=DIGEST_BYTES)
    c = common
    cases = [
        ("invitation", envelope(1, host_identity=host, invitation_id=c["invitation_id"], secret=c["secret"])),
        ("invitation_remaining", envelope(1, host_identity=host, invitation_id=c["invitation_id"], secret=c["secret"],
                                          remaining_millis=300_000)),
        ("begin", envelope(2, host_identity=host, invitation_id=c["invitation_id"], secret=c["secret"],
                           client_nonce=c["client_nonce"], client_name="Anna's phone")),
        ("challenge", envelope(3, invitation_id=c["invitation_id"], pair_id=c["pair_id"], host_nonce=c["host_nonce"],
                               digest=c["digest"], remaining_millis=299_000)),
        ("approve", envelope(4, pair_id=c["pair_id"], digest=c["digest"])),
        ("reject", envelope(5, pair_id=c["pair_id"])),
        ("cancel", envelope(6, invitation_id=c["invitation_id"])),
        ("status_idle", envelope(7, state=1)),
        ("status_inviting", envelope(7, state=2, invitation_id=c["invitation_id"], remaining_millis=250_000)),
        ("status_comparing", envelope(7, state=3, client_identity=client, client_name="Anna's phone", code="04817263",
                                      invitation_id=c["invitation_id"], pair_id=c["pair_id"], digest=c["digest"],
                                      remaining_millis=120_000, client_approved=True)),
        ("status_paired", envelope(7, state=4, client_identity=client, host_name="Home", pair_id=c["pair_id"])),
        ("status_paired_unnamed", envelope(7, state=4, client_identity=client, pair_id=c["pair_id"])),
        ("status_rejected", envelope(7, state=5)),
        ("status_expired", envelope(7, state=6)),
        ("status_failed", envelope(7, state=7, failure=4)),
        ("status_failed_unspecified", envelope(7, state=7)),
    ]
    return {name: buffer.hex() for name, buffer in cases}


def host_address(host):
    b = Builder(0)
    text = b.CreateString(host)
    root = obj(b, 3, [(1, "offset", text), (0, "u16", 1), (2, "u8", 1)])
    return base64.urlsafe_b64encode(finish(b, root, b"KMHA")).rstrip(b"=").decode()


def main():
    _, host = identity(1)
    _, client = identity(2)
    messages = message_vectors(host, client)
    vectors = dict(
        _comment="generated by tools/golden/pairing.py (python3-flatbuffers, struct, b3sum --keyed, PyNaCl)",
        host=host, client=client, invitation_id=INVITATION_ID_BYTES.hex(), pair_id=PAIR_ID_BYTES.hex(),
        secret=SECRET_BYTES.hex(), client_nonce=CLIENT_NONCE_BYTES.hex(), host_nonce=HOST_NONCE_BYTES.hex(),
        digest=DIGEST_BYTES.hex(), messages=messages,
        invitation_text=base64.urlsafe_b64encode(bytes.fromhex(messages["invitation"])).rstrip(b"=").decode(),
        transcripts=transcript_vectors(host, client), host_address=host_address(host))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.makedirs(CORPUS, exist_ok=True)
    for name, buffer in messages.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(bytes.fromhex(buffer))
    print("wrote", OUT, "and the fuzz seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
