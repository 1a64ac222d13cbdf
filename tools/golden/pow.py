#!/usr/bin/python3
"""Golden vectors for proof of work and block records.

Everything here comes from code independent of ours: Debian's python3-argon2 (raw
Argon2d through the reference library's low-level API), b3sum for every BLAKE3 digest,
and python3-flatbuffers for block buffers written slot by slot. The output is committed
as relay-lib/tests/data/pow/vectors.json; run this script again only when a vector is
added on purpose.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

import flatbuffers
from argon2.low_level import Type, hash_secret_raw

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "relay-lib", "tests", "data", "pow", "vectors.json")
SEEDS = os.path.join(ROOT, "relay-lib", "fuzz", "corpus")

# Fixed labels of the wire protocol; the C++ side defines them in relay_lib/labels.hpp.
EXPRESS_CONTEXT = "korvanemesh 2024-06-01 express proof-of-work content v01"
COMMITMENT_LABEL = b"korvanemesh circuit bind v1"


def b3sum(data, key=None, context=None):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        args = ["b3sum", "--no-names"]
        if key is not None:
            args.append("--keyed")
        if context is not None:
            args += ["--derive-key", context]
        out = subprocess.run(args + [f.name], input=key or b"", capture_output=True, check=True)
        return bytes.fromhex(out.stdout.decode().split()[0])


def deterministic_bytes(seed, n):
    """Reproducible filler bytes (BLAKE3 output stream of the seed)."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(seed.encode())
        f.flush()
        out = subprocess.run(["b3sum", "--no-names", "-l", str(n), f.name], capture_output=True, check=True)
        return bytes.fromhex(out.stdout.decode().split()[0])


# --- difficulty -------------------------------------------------------------------

def difficulty(t=1, m=8, p=1, n=1, hash_len=32, level=0, ctype=0, express=0):
    return dict(t_cost=t, m_cost=m, p_cost=p, n_bits=n, hash_len_chars=hash_len,
                compression_level=level, compression_type=ctype, express=express)


def difficulty_wire(d):
    return struct.pack("<IIBBBBB", d["t_cost"], d["m_cost"], d["p_cost"], d["n_bits"],
                       d["hash_len_chars"], d["compression_level"], d["compression_type"])


# --- proof of work ----------------------------------------------------------------

def nonce_input(data, nonce):
    """The input read as a little-endian integer plus the nonce, minimal bytes, at least one."""
    if not data:
        value, width = nonce, 8
    else:
        value, width = int.from_bytes(data, "little") + nonce, len(data)
    raw = value.to_bytes(max(width, (value.bit_length() + 7) // 8), "little")
    return raw.rstrip(b"\0") or b"\0"


def zero_bits(output, from_last):
    seq = reversed(output) if from_last else output
    count = 0
    for byte in seq:
        if byte:
            return count + 8 - byte.bit_length()
        count += 8
    return count


def argon2_attempt(block_hash, d, nonce):
    password = nonce_input(block_hash, nonce)
    salt = b3sum(password)[:16]
    out = hash_secret_raw(secret=password, salt=salt, time_cost=d["t_cost"], memory_cost=d["m_cost"],
                          parallelism=d["p_cost"], hash_len=d["hash_len_chars"], type=Type.D, version=19)
    return password, salt, out


def express_output(block_hash, nonce):
    return b3sum(struct.pack("<Q", nonce), key=block_hash)


def first_normal_nonce(block_hash, d):
    nonce = 0
    while zero_bits(argon2_attempt(block_hash, d, nonce)[2], True) < d["n_bits"]:
        nonce += 1
    return nonce


def first_express_nonce(block_hash, n_bits):
    # Batches of nonces go through one b3sum call per nonce; keep n_bits small.
    nonce = 0
    while zero_bits(express_output(block_hash, nonce), False) < n_bits:
        nonce += 1
    return nonce


# --- blocks -----------------------------------------------------------------------

def block_hash_stream(b):
    d = b["difficulty"]
    s = struct.pack("<Q", b["index"] & 0xFFFFFFFFFF)[:5]
    s += difficulty_wire(d)
    s += bytes.fromhex(b["prev_hash"])
    s += struct.pack("<d", float(b["timestamp"]))
    s += bytes.fromhex(b["data"])
    s += b["pub_key"].encode()
    route = b["route"] or []
    s += struct.pack("<Q", len(route))
    for entry in route:
        s += bytes.fromhex(entry or "")
    return s


def commitment_stream(b):
    d = b["difficulty"]
    prev, data, key = bytes.fromhex(b["prev_hash"]), bytes.fromhex(b["data"]), b["pub_key"].encode()
    s = COMMITMENT_LABEL + struct.pack("<Q", b["index"]) + difficulty_wire(d)
    s += struct.pack("<Q", len(prev)) + prev
    s += struct.pack("<q", b["timestamp"])
    s += struct.pack("<Q", len(data)) + data
    s += struct.pack("<Q", len(key)) + key
    return s


def hash_with_mode(stream, d):
    return b3sum(stream, context=EXPRESS_CONTEXT) if d["express"] else b3sum(stream)


def block_buffer(b):
    """A BlockWire buffer written slot by slot: 0 route, 1 pub_key, 2 index, 3 diff,
    4 prev_hash, 5 nonce, 6 timestamp, 7 data, 8 signature, 9 express."""
    builder = flatbuffers.Builder(256)
    route_offset = None
    if b["route"] is not None:
        tables = []
        for entry in b["route"]:
            data = builder.CreateByteVector(bytes.fromhex(entry)) if entry is not None else None
            builder.StartObject(1)
            if data is not None:
                builder.PrependUOffsetTRelativeSlot(0, data, 0)
            tables.append(builder.EndObject())
        builder.StartVector(4, len(tables), 4)
        for t in reversed(tables):
            builder.PrependUOffsetTRelative(t)
        route_offset = builder.EndVector()
    key = builder.CreateString(b["pub_key"])
    diff = builder.CreateByteVector(difficulty_wire(b["difficulty"]))
    prev = builder.CreateByteVector(bytes.fromhex(b["prev_hash"]))
    data = builder.CreateByteVector(bytes.fromhex(b["data"]))
    sig = builder.CreateByteVector(bytes.fromhex(b["signature"])) if b["signature"] is not None else None
    builder.StartObject(10)
    builder.PrependInt64Slot(6, b["timestamp"], 0)
    builder.PrependUint64Slot(5, b["nonce"], 0)
    builder.PrependUint64Slot(2, b["index"], 0)
    if sig is not None:
        builder.PrependUOffsetTRelativeSlot(8, sig, 0)
    builder.PrependUOffsetTRelativeSlot(7, data, 0)
    builder.PrependUOffsetTRelativeSlot(4, prev, 0)
    builder.PrependUOffsetTRelativeSlot(3, diff, 0)
    builder.PrependUOffsetTRelativeSlot(1, key, 0)
    if route_offset is not None:
        builder.PrependUOffsetTRelativeSlot(0, route_offset, 0)
    builder.PrependBoolSlot(9, bool(b["difficulty"]["express"]), False)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


KEY_TEXT = "n9Ej3MkbP_7uZ2qWx0fA1cVt8LrYgHs4DoKi5eJp6Ql"  # 43 characters, shape of a key text


def blocks():
    normal = difficulty(t=1, m=8, p=1, n=8, level=9)
    express = difficulty(n=12, express=1)
    cases = [
        dict(name="normal with route and signature", index=7, prev_hash="00112233", difficulty=normal,
             route=["a1a2a3", "b1"], data=deterministic_bytes("payload-1", 40).hex(), pub_key=KEY_TEXT,
             timestamp=1_717_200_000_123_456_789, nonce=42, signature="5151"),
        dict(name="index above five bytes", index=(1 << 40) + 7, prev_hash="00112233", difficulty=normal,
             route=["a1a2a3", "b1"], data=deterministic_bytes("payload-1", 40).hex(), pub_key=KEY_TEXT,
             timestamp=1_717_200_000_123_456_789, nonce=42, signature=None),
        dict(name="timestamp near 2^60 rounds", index=1, prev_hash="", difficulty=normal, route=[],
             data="", pub_key="", timestamp=(1 << 60) + 100, nonce=0, signature=None),
        dict(name="negative timestamp", index=0, prev_hash="ff", difficulty=normal, route=[],
             data="00", pub_key=KEY_TEXT, timestamp=-1_000_000_007, nonce=1, signature=""),
        dict(name="express", index=7, prev_hash="00112233", difficulty=express,
             route=["a1a2a3", "b1"], data=deterministic_bytes("payload-1", 40).hex(), pub_key=KEY_TEXT,
             timestamp=1_717_200_000_123_456_789, nonce=9, signature=None),
        dict(name="no route list", index=3, prev_hash="", difficulty=express, route=None,
             data="abcd", pub_key=KEY_TEXT, timestamp=5, nonce=0, signature=None),
        dict(name="route entry without data", index=3, prev_hash="", difficulty=normal, route=[None, "cc"],
             data="abcd", pub_key=KEY_TEXT, timestamp=5, nonce=0, signature=None),
    ]
    out = []
    for b in cases:
        b = dict(b)
        b["buffer"] = block_buffer(b).hex()
        b["hash"] = hash_with_mode(block_hash_stream(b), b["difficulty"]).hex()
        b["commitment"] = hash_with_mode(commitment_stream(b), b["difficulty"]).hex()
        out.append(b)
    return out


# --- bandwidth assignments ---------------------------------------------------------

# Slot, builder method and width of each field of the assignment table.
ASSIGNMENT_SLOTS = [
    ("assigned_bytes_per_second", "Uint64"), ("generation", "Uint64"), ("valid_for_milliseconds", "Uint32"),
    ("work_quantum_bytes", "Uint32"), ("t_cost", "Uint32"), ("m_cost", "Uint32"), ("p_cost", "Uint8"),
    ("n_bits", "Uint8"), ("hash_len_chars", "Uint8"), ("compression_level", "Uint8"),
    ("compression_type", "Uint8"), ("cooperative_pacing", "Bool"), ("assigned_total_bytes_per_second", "Uint64"),
    ("assigned_upload_bytes_per_second", "Uint64"), ("assigned_download_bytes_per_second", "Uint64"),
    ("note", "Uint8"), ("express", "Uint8"), ("custom_mbps", "Uint16"),
]


def assignment_buffer(fields):
    """Writes exactly the given fields, zeros included, into their slots."""
    builder = flatbuffers.Builder(128)
    builder.StartObject(len(ASSIGNMENT_SLOTS))
    for slot, (name, kind) in enumerate(ASSIGNMENT_SLOTS):
        if name in fields:
            getattr(builder, "Prepend%sSlot" % kind)(slot, fields[name], None)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def assignments():
    base = dict(assigned_bytes_per_second=1_000_000, generation=7, valid_for_milliseconds=30_000,
                work_quantum_bytes=16_384, t_cost=1, m_cost=8, p_cost=1, n_bits=8, hash_len_chars=32,
                compression_level=9, compression_type=0)
    normal = dict(t_cost=1, m_cost=8, p_cost=1, n_bits=8, hash_len_chars=32, compression_level=9,
                  compression_type=0, express=0)

    def record(total, upload, download, coop=False, note=0, custom=0, diff=normal, generation=7):
        return dict(difficulty=diff, total=total, upload=upload, download=download, generation=generation,
                    valid_for_milliseconds=30_000, work_quantum_bytes=16_384, note=note, custom_mbps=custom,
                    cooperative_pacing=coop)

    def case(name, changes, expected=None, error=None, drop=()):
        fields = {k: v for k, v in base.items() if k not in drop}
        fields.update(changes)
        return dict(name=name, buffer=assignment_buffer(fields).hex(), expected=expected, error=error)

    largest = dict(t_cost=10_000, m_cost=32_768, p_cost=4, n_bits=13, hash_len_chars=32, compression_level=9,
                   compression_type=0)
    return [
        case("one rate", {}, record(1_000_000, 1_000_000, 1_000_000)),
        case("cooperative halves", dict(assigned_bytes_per_second=1_000_001, cooperative_pacing=True),
             record(1_000_001, 500_000, 500_001, coop=True)),
        case("explicit split", dict(assigned_bytes_per_second=40, cooperative_pacing=True,
                                    assigned_total_bytes_per_second=100, assigned_upload_bytes_per_second=40,
                                    assigned_download_bytes_per_second=60),
             record(100, 40, 60, coop=True)),
        case("split without cooperative pacing", dict(assigned_bytes_per_second=40,
                                                      assigned_total_bytes_per_second=100,
                                                      assigned_upload_bytes_per_second=40,
                                                      assigned_download_bytes_per_second=60),
             error="InvalidAdvertisement"),
        case("split with the larger share as rate", dict(assigned_bytes_per_second=60, cooperative_pacing=True,
                                                         assigned_total_bytes_per_second=100,
                                                         assigned_upload_bytes_per_second=40,
                                                         assigned_download_bytes_per_second=60),
             error="InvalidAdvertisement"),
        case("split that does not add up", dict(assigned_bytes_per_second=40, cooperative_pacing=True,
                                                assigned_total_bytes_per_second=101,
                                                assigned_upload_bytes_per_second=40,
                                                assigned_download_bytes_per_second=60),
             error="InvalidAdvertisement"),
        case("split that overflows", dict(assigned_bytes_per_second=2**63, cooperative_pacing=True,
                                          assigned_total_bytes_per_second=0,
                                          assigned_upload_bytes_per_second=2**63,
                                          assigned_download_bytes_per_second=2**63),
             error="InvalidAdvertisement"),
        case("total without download", dict(cooperative_pacing=True, assigned_total_bytes_per_second=100,
                                            assigned_upload_bytes_per_second=40), error="InvalidAdvertisement"),
        case("upload share without total", dict(assigned_upload_bytes_per_second=40), error="InvalidAdvertisement"),
        case("download share without total", dict(assigned_download_bytes_per_second=0),
             error="InvalidAdvertisement"),
        case("rate zero", dict(assigned_bytes_per_second=0), record(0, 0, 0)),
        case("validity absent", {}, error="InvalidAdvertisement", drop=("valid_for_milliseconds",)),
        case("validity zero", dict(valid_for_milliseconds=0), error="InvalidAdvertisement"),
        case("quantum absent", {}, error="InvalidAdvertisement", drop=("work_quantum_bytes",)),
        case("mode 2", dict(express=2), error="InvalidDifficulty: unsupported proof-of-work mode"),
        case("difficulty absent", {}, error="InvalidDifficulty: difficulty t_cost is outside the supported range",
             drop=("t_cost", "m_cost", "p_cost", "n_bits", "hash_len_chars", "compression_level")),
        case("mode checked before validity", dict(express=3, valid_for_milliseconds=0),
             error="InvalidDifficulty: unsupported proof-of-work mode"),
        case("custom note", dict(note=5, custom_mbps=250), record(1_000_000, 1_000_000, 1_000_000, note=5, custom=250)),
        case("custom note without rate", dict(note=5), error="InvalidAdvertisement"),
        case("custom note with rate zero", dict(note=5, custom_mbps=0), error="InvalidAdvertisement"),
        case("plain note with a rate", dict(note=3, custom_mbps=1), error="InvalidAdvertisement"),
        case("plain note four", dict(note=4), record(1_000_000, 1_000_000, 1_000_000, note=4)),
        case("note six", dict(note=6), error="InvalidAdvertisement"),
        case("express 32 bits", dict(express=1, n_bits=32, compression_level=0),
             record(1_000_000, 1_000_000, 1_000_000,
                    diff=dict(normal, n_bits=32, compression_level=0, express=1))),
        case("largest normal work", largest,
             record(1_000_000, 1_000_000, 1_000_000, diff=dict(largest, express=0))),
        case("above the largest normal work", dict(largest, n_bits=14),
             record(1_000_000, 1_000_000, 1_000_000, diff=dict(largest, n_bits=14, express=0))),
    ]


def main():
    hash_a = deterministic_bytes("block-hash-a", 32)
    hash_tail_zero = deterministic_bytes("block-hash-b", 30) + b"\0\0"
    nonce_inputs = [
        ("0100", 0), ("ff", 1), ("", 0), ("", 0x0102), ("100000", 0xF0),
        (hash_a.hex(), 0), (hash_a.hex(), 0xFFFFFFFFFFFFFFFF), (hash_tail_zero.hex(), 0),
        ("ffffffffffffffffffff", 1), ("01", 0xFFFFFFFFFFFFFFFF),
    ]
    normal_cases = [
        (hash_a, difficulty(n=1), 0),
        (hash_a, difficulty(n=1), 1),
        (hash_tail_zero, difficulty(t=2, m=16, n=3, hash_len=16), 0),
        (hash_a, difficulty(t=1, m=24, p=2, n=2, hash_len=4), 5),
        (hash_a, difficulty(t=1, m=100, p=3, n=4, hash_len=20), 77),
        (hash_a, difficulty(t=3, m=11, p=1, n=2, hash_len=32, level=9), 2**40),
    ]
    searches_normal = [(hash_a, difficulty(n=6)), (hash_tail_zero, difficulty(t=2, m=12, n=5, hash_len=8))]
    searches_express = [(hash_a, 10), (hash_tail_zero, 9)]

    vectors = dict(
        express_context=EXPRESS_CONTEXT,
        commitment_label=COMMITMENT_LABEL.decode(),
        nonce_inputs=[dict(input=i, nonce=n, expected=nonce_input(bytes.fromhex(i), n).hex())
                      for i, n in nonce_inputs],
        normal_attempts=[],
        express_attempts=[],
        normal_searches=[],
        express_searches=[],
        blocks=blocks(),
        bandwidth_assignments=assignments(),
    )
    for h, d, nonce in normal_cases:
        password, salt, out = argon2_attempt(h, d, nonce)
        vectors["normal_attempts"].append(dict(block_hash=h.hex(), difficulty=d, nonce=nonce,
                                               nonce_input=password.hex(), salt=salt.hex(), output=out.hex(),
                                               zero_bits=zero_bits(out, True)))
    for h, nonce in [(hash_a, 0), (hash_a, 1), (hash_a, 2**63 + 5), (hash_tail_zero, 12345)]:
        out = express_output(h, nonce)
        vectors["express_attempts"].append(dict(block_hash=h.hex(), nonce=nonce, output=out.hex(),
                                                zero_bits=zero_bits(out, False)))
    for h, d in searches_normal:
        vectors["normal_searches"].append(dict(block_hash=h.hex(), difficulty=d, nonce=first_normal_nonce(h, d)))
    for h, n in searches_express:
        vectors["express_searches"].append(dict(block_hash=h.hex(), n_bits=n, nonce=first_express_nonce(h, n)))

    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=1)
        f.write("\n")
    print("wrote", OUT, file=sys.stderr)
    write_seeds(vectors)


def write_seeds(vectors):
    """Starting inputs for the fuzz targets of the block reader, the assignment decoder and
    the difficulty wire form."""
    def put(stem, name, data):
        os.makedirs(os.path.join(SEEDS, stem), exist_ok=True)
        with open(os.path.join(SEEDS, stem, name), "wb") as f:
            f.write(data)

    for i, b in enumerate(vectors["blocks"]):
        put("block_reader", "golden-%d" % i, bytes.fromhex(b["buffer"]))
    for i, a in enumerate(vectors["bandwidth_assignments"]):
        put("bandwidth_assignment", "golden-%d" % i, bytes.fromhex(a["buffer"]))
    for i, b in enumerate(vectors["blocks"]):
        d = b["difficulty"]
        put("pow_difficulty_wire", "golden-%d" % i, bytes([d["express"]]) + difficulty_wire(d))


if __name__ == "__main__":
    main()
