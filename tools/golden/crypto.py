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
import nacl.exceptions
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


def b3(data, key=None):
    """BLAKE3 through the b3sum tool (plain, or keyed with a 32-byte key)."""
    import tempfile
    with tempfile.NamedTemporaryFile() as message:
        message.write(data)
        message.flush()
        args = ["b3sum", "--raw", message.name] + (["--keyed"] if key is not None else [])
        return subprocess.run(args, input=key or b"", capture_output=True, check=True).stdout


def tag_header(role, kind, cert_digest, session_id, sequence, context):
    """The 160-byte header a session tag is computed over; context None for confirmations."""
    ctx = context or {}
    block_digest = ctx.get("block_digest", bytes(32))
    reserved16, reserved32 = ctx.get("reserved16"), ctx.get("reserved32")
    hop_digest, hop_index = ctx.get("hop_digest"), ctx.get("hop_index")
    header = struct.pack("<HBB", 1, role, kind) + cert_digest + session_id + bytes(4) + struct.pack("<Q", sequence)
    header += block_digest
    header += struct.pack("<BBH", 1 if reserved16 is not None else 0, 0, reserved16 or 0)
    header += struct.pack("<B3xI", 1 if reserved32 is not None else 0, reserved32 or 0)
    header += bytes([1 if hop_digest is not None else 0]) + (hop_digest or bytes(32))
    header += struct.pack("<BH", 0 if hop_index is not None else 1, hop_index or 0)
    assert len(header) == 160
    return header


def context_fields(context):
    """The record context as vector-file fields."""
    if context is None:
        return {"CONTEXT_TEXT": "none"}
    out = {"CONTEXT_TEXT": "some", "BLOCK_DIGEST": context["block_digest"]}
    if context.get("reserved16") is not None:
        out["RESERVED16"] = context["reserved16"]
    if context.get("reserved32") is not None:
        out["RESERVED32"] = context["reserved32"]
    if context.get("hop_digest") is not None:
        out["HOP_DIGEST"] = context["hop_digest"]
    if context.get("hop_index") is not None:
        out["HOP_INDEX"] = context["hop_index"]
    return out


def tag_vectors():
    cases = [
        (0, 1, 0, None),  # owner confirmation
        (1, 2, 0, None),  # receiver confirmation of a hop session
        (0, 0, 7, {"block_digest": det("tag block 1")}),
        (1, 0, 0x3FFFFF, {"block_digest": det("tag block 2"), "hop_digest": det("tag hop 2"), "hop_index": 3}),
        (1, 0, 0x1234, {"block_digest": det("tag block 3"), "reserved16": 0xBEEF, "reserved32": 0xDEADBEEF,
                        "hop_digest": det("tag hop 3"), "hop_index": 0}),
    ]
    records = []
    for i, (role, kind, sequence, context) in enumerate(cases):
        cert_digest, session_id, mac_key = det(f"tag cert {i}"), det(f"tag session {i}"), det(f"tag mac {i}")
        header = tag_header(role, kind, cert_digest, session_id, sequence, context)
        record = {"ROLE": role, "KIND": kind, "SEQUENCE": sequence, "CERT_DIGEST": cert_digest,
                  "SESSION_ID": session_id, "MAC_KEY": mac_key}
        record.update(context_fields(context))
        record.update({"HEADER": header, "TAG": b3(header, mac_key)})
        records.append(record)
    write("session_tags.txt", ["Session tag headers (160 bytes, little-endian) and their BLAKE3 keyed hashes",
                               "(b3sum --keyed) under the session MAC key"], records)


def derive_session_keys(shared, cert_digest):
    return hkdf(None, shared, E2E_AES_KEY), hkdf(cert_digest, shared, SESSION_MAC_KEY)


def certificate(version, network_version, role, owner, recipient, ephemeral, challenge, session_id, context):
    b = flatbuffers.Builder(0)
    vectors = [b.CreateByteVector(v) for v in (network_version, owner, recipient, ephemeral, challenge,
                                                session_id, context)]
    b.StartObject(9)
    b.PrependUint16Slot(0, version, 0)
    b.PrependUOffsetTRelativeSlot(1, vectors[0], 0)
    b.PrependUint8Slot(2, role, 0)
    for slot, vector in zip(range(3, 9), vectors[1:]):
        b.PrependUOffsetTRelativeSlot(slot, vector, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def establishment(cert, signature, owner_confirmation):
    b = flatbuffers.Builder(0)
    vectors = [b.CreateByteVector(v) for v in (cert, signature, owner_confirmation)]
    b.StartObject(3)
    for slot, vector in enumerate(vectors):
        b.PrependUOffsetTRelativeSlot(slot, vector, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def establishment_vectors():
    """Whole establishments and a first record, made by independent code end to end."""
    cases = [(0, 1, bytes([0, 1, 168]), 0), (1, 7, bytes([9]), 5)]  # role, version, network version, sequence
    records = []
    for i, (role, version, network_version, sequence) in enumerate(cases):
        owner_seed, recipient_seed = det(f"est owner {i}"), det(f"est recipient {i}")
        owner_public = ed_public(owner_seed)
        recipient_public, _, recipient_x = ed_to_x25519(recipient_seed)
        ephemeral = det(f"est ephemeral {i}")
        challenge, session_id, context = det(f"est challenge {i}"), det(f"est session {i}"), det(f"est context {i}")
        cert = certificate(version, network_version, role, owner_public, recipient_public, x_public(ephemeral),
                           challenge, session_id, context)
        cert_digest = b3(cert)
        aes_key, mac_key = derive_session_keys(x_exchange(ephemeral, recipient_x), cert_digest)
        owner_confirmation = b3(tag_header(role, 1, cert_digest, session_id, 0, None), mac_key)
        signature = ed25519.Ed25519PrivateKey.from_private_bytes(owner_seed).sign(cert)
        receiver_confirmation = b3(tag_header(role, 2, cert_digest, session_id, 0, None), mac_key)

        plaintext = det(f"est record {i}", 300)
        nonce = bytes(4) + (0).to_bytes(8, "big")  # the session cipher's first counter nonce
        sealed = seal(aes_key, x_public(ephemeral), nonce, plaintext)
        block_digest = b3(det(f"est block {i}", 500))
        context_record = {"block_digest": block_digest}
        if role == 1:
            context_record.update({"hop_digest": det(f"est hop {i}"), "hop_index": 2})
        record_tag = b3(tag_header(role, 0, cert_digest, session_id, sequence, context_record), mac_key)

        record = {"OWNER_SEED": owner_seed, "RECIPIENT_SEED": recipient_seed, "ROLE": role, "CONTEXT": context,
                  "CHALLENGE": challenge, "ESTABLISHMENT": establishment(cert, signature, owner_confirmation),
                  "SESSION_ID": session_id, "CERT_DIGEST": cert_digest, "AES_KEY": aes_key, "MAC_KEY": mac_key,
                  "RECEIVER_CONFIRMATION": receiver_confirmation, "PLAINTEXT": plaintext, "SEALED": sealed,
                  "SEQUENCE": sequence}
        record.update({"RECORD_" + k if not k.endswith("_TEXT") else k: v
                       for k, v in context_fields(context_record).items()})
        record["RECORD_TAG"] = record_tag
        records.append(record)
    write("session_establishments.txt",
          ["Session establishments (certificate, Ed25519 signature, owner confirmation) built with",
           "python3-flatbuffers, with the keys, the receiver confirmation, and a first record sealed",
           "under counter nonce 0 with its tag. The second has version 7 and a one-byte network",
           "version, which readers accept."], records)


# ---------------------------------------------------------------------------------------
# Ed25519 points and weak keys. A verifying key exists for every encoding that names a
# curve point (y from the low 255 bits, reduced; x = 0 with the sign bit set allowed), and
# verification is RFC 8032's cofactorless check with R compared byte for byte. Points are
# computed with libsodium (python3-nacl) where it accepts them; the few field operations
# it refuses (non-canonical and small-order encodings) follow RFC 8032 section 5.1.3 and
# the curve's addition law here, checked against libsodium wherever both apply.

P = 2**255 - 19
D = -121665 * pow(121666, -1, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
L = 2**252 + 27742317777372353535851937790883648493
IDENTITY = (0, 1)


def decode_point(encoding):
    """The point an encoding names, or None; no canonical or small-order refusal."""
    y = int.from_bytes(encoding, "little") & (2**255 - 1)
    y %= P
    sign = encoding[31] >> 7
    x2 = (y * y - 1) * pow(D * y * y + 1, -1, P) % P
    if x2 == 0:
        return (0, y)
    x = pow(x2, (P + 3) // 8, P)
    if x * x % P != x2:
        x = x * SQRT_M1 % P
    if x * x % P != x2:
        return None
    if x & 1 != sign:
        x = P - x
    return (x, y)


def encode_point(point):
    x, y = point
    return (y | (x & 1) << 255).to_bytes(32, "little")


def add_points(a, b):
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2 % P
    return ((x1 * y2 + y1 * x2) * pow(1 + t, -1, P) % P, (y1 * y2 + x1 * x2) * pow(1 - t, -1, P) % P)


def multiply(k, point):
    result = IDENTITY
    while k:
        if k & 1:
            result = add_points(result, point)
        point = add_points(point, point)
        k >>= 1
    return result


BASE = decode_point(nacl.bindings.crypto_scalarmult_ed25519_base_noclamp((1).to_bytes(32, "little")))


def montgomery_u(y):
    return ((1 + y) * pow(1 - y, P - 2, P) % P).to_bytes(32, "little")  # 1 / 0 taken as 0


def torsion_points():
    """The eight points of order dividing 8: [L]Q for points Q of full order."""
    found, i = {}, 0
    while len(found) < 8:
        q = decode_point(det(f"torsion source {i}"))
        i += 1
        if q is not None:
            t = multiply(L, q)
            found[encode_point(t)] = t
    order = lambda t: next(n for n in (1, 2, 4, 8) if multiply(n, t) == IDENTITY)
    return sorted(((encode_point(t), t, order(t)) for t in found.values()), key=lambda e: (e[2], e[0]))


def point_vectors():
    encodings = []
    for y in range(19):  # the only y with a second, non-canonical encoding (y + p)
        for sign in (0, 1):
            encodings.append((y | sign << 255).to_bytes(32, "little"))
            encodings.append((y + P | sign << 255).to_bytes(32, "little"))
    encodings += [(P - 1 | sign << 255).to_bytes(32, "little") for sign in (0, 1)]  # (0, -1) and its x = 0 twin
    encodings += [encoding for encoding, _, _ in torsion_points()]
    encodings += [det(f"point encoding {i}") for i in range(160)]
    records = []
    neutral = encode_point(IDENTITY)
    for encoding in encodings:
        # libsodium's point addition decodes without canonical or subgroup checks; adding
        # the neutral element returns the canonical encoding of the point.
        try:
            canonical = nacl.bindings.crypto_core_ed25519_add(encoding, neutral)
        except nacl.exceptions.RuntimeError:
            canonical = None
        point = decode_point(encoding)
        assert (canonical is None) == (point is None) and (point is None or canonical == encode_point(point))
        record = {"ENCODING": encoding, "VALID": int(point is not None)}
        if point is not None:
            record["Y"] = point[1].to_bytes(32, "little")
            record["X_PUBLIC"] = montgomery_u(point[1])
            if nacl.bindings.crypto_core_ed25519_is_valid_point(encoding):  # libsodium converts these
                assert record["X_PUBLIC"] == nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(encoding)
        records.append(record)
    write("ed25519_points.txt",
          ["32-byte encodings with VALID = 1 when they name a curve point (y from the low 255 bits,",
           "reduced mod p; x = 0 with the sign bit set accepted), the reduced y and the Montgomery",
           "u = (1 + y) / (1 - y) (0 for y = 1): every non-canonical y, both sign bits, the eight",
           "small-order points and random encodings"], records)


def challenge_scalar(r_bytes, key, message):
    return int.from_bytes(hashlib.sha512(r_bytes + key + message).digest(), "little") % L


def cofactorless_verify(key, message, signature):
    """RFC 8032 section 5.1.7 with [S]B = R + [k]A checked by comparing encodings of R."""
    a, s = decode_point(key), int.from_bytes(signature[32:], "little")
    if a is None or s >= L:
        return False
    k = challenge_scalar(signature[:32], key, message)
    minus_ka = multiply(k, a)
    minus_ka = ((P - minus_ka[0]) % P, minus_ka[1])
    return encode_point(add_points(multiply(s, BASE), minus_ka)) == signature[:32]


def message_where(key, r_bytes, wanted, label):
    """A message whose challenge scalar k satisfies wanted(k)."""
    for i in range(10_000):
        message = f"{label} {i}".encode()
        if wanted(challenge_scalar(r_bytes, key, message)):
            return message
    raise RuntimeError("no message found")


def weak_key_vectors():
    records = []
    base_r = encode_point(BASE)
    one = (1).to_bytes(32, "little")
    # Small-order keys with (R, S) = (B, 1): valid exactly when [k]A is the neutral element.
    keys = [(encoding, order, "") for encoding, _, order in torsion_points()]
    keys += [((1 | 1 << 255).to_bytes(32, "little"), 1, ", x = 0 with the sign bit"),
             ((P + 1).to_bytes(32, "little"), 1, ", non-canonical y"),
             ((P - 1 | 1 << 255).to_bytes(32, "little"), 2, ", x = 0 with the sign bit"),
             (P.to_bytes(32, "little"), 4, ", non-canonical y")]
    for key, order, variant in keys:
        for verdict, wanted in ((1, lambda k: k % 8 == 0), (0, lambda k: k % order != 0)):
            if order == 1 and verdict == 0:
                continue
            message = message_where(key, base_r, wanted, f"small order {key.hex()} {verdict}")
            signature = base_r + one
            assert cofactorless_verify(key, message, signature) == bool(verdict)
            records.append({"CASE_TEXT": f"order {order} key{variant}", "KEY": key, "MESSAGE": message,
                            "SIGNATURE": signature, "VALID": verdict})
    # The neutral element signs with S = 0 and R = O; R's non-canonical encoding differs.
    for r_bytes, verdict in ((encode_point(IDENTITY), 1), ((P + 1).to_bytes(32, "little"), 0)):
        signature = r_bytes + bytes(32)
        assert cofactorless_verify(encode_point(IDENTITY), b"neutral", signature) == bool(verdict)
        records.append({"CASE_TEXT": "R compared byte for byte", "KEY": encode_point(IDENTITY), "MESSAGE": b"neutral",
                        "SIGNATURE": signature, "VALID": verdict})
    # A mixed-order key A = [a]B + T (T of order 8), signed honestly with a: the
    # cofactorless check accepts when 8 divides k and refuses otherwise.
    t8 = next(encoding for encoding, _, order in torsion_points() if order == 8)
    a = int.from_bytes(det("mixed key scalar"), "little") % L
    key = nacl.bindings.crypto_core_ed25519_add(
        nacl.bindings.crypto_scalarmult_ed25519_base_noclamp(a.to_bytes(32, "little")), t8)
    assert key == encode_point(add_points(multiply(a, BASE), decode_point(t8)))
    for verdict, wanted in ((1, lambda k: k % 8 == 0), (0, lambda k: k % 8 != 0)):
        r = int.from_bytes(det(f"mixed nonce {verdict}"), "little") % L
        r_bytes = nacl.bindings.crypto_scalarmult_ed25519_base_noclamp(r.to_bytes(32, "little"))
        message = message_where(key, r_bytes, wanted, f"mixed {verdict}")
        signature = r_bytes + ((r + challenge_scalar(r_bytes, key, message) * a) % L).to_bytes(32, "little")
        assert cofactorless_verify(key, message, signature) == bool(verdict)
        records.append({"CASE_TEXT": "mixed-order key", "KEY": key, "MESSAGE": message, "SIGNATURE": signature,
                        "VALID": verdict})
    write("ed25519_weak_keys.txt",
          ["Signatures under small-order, non-canonical and mixed-order keys, with the verdict of",
           "RFC 8032's cofactorless check ([S]B = R + [k]A, R compared byte for byte)"], records)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    ed25519_vectors()
    x25519_vectors()
    hkdf_vectors()
    aes_gcm_vectors()
    conversion_vectors()
    point_vectors()
    weak_key_vectors()
    e2e_vectors()
    prepared_counter_vectors()
    chunked_cipher_vectors()
    tag_vectors()
    establishment_vectors()


if __name__ == "__main__":
    main()
