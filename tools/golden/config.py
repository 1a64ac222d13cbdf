#!/usr/bin/python3
"""Golden records of the device registry (KMDS), the host-pairing challenge (KMHP), the
signed management record (KMVM) and the update lifecycle record (KMVU).

Written with the FlatBuffers Python builder field by field (no generated code), signed with
PyNaCl and hashed with b3sum, so the C++ readers are checked against code they share
nothing with. The KMDS and KMHP records are built in the order the C++ encoders use, so
their bytes must match exactly.

Usage: /usr/bin/python3 tools/golden/config.py [output directory]
(default: relay-lib/tests/data/config next to this repository's tools folder)
"""

import base64
import pathlib
import subprocess
import sys

import flatbuffers
import nacl.signing

OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
    pathlib.Path(__file__).resolve().parents[2] / "relay-lib" / "tests" / "data" / "config")


def blake3(data: bytes) -> bytes:
    hexdigest = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout
    return bytes.fromhex(hexdigest.decode().strip())


def key(seed: int) -> nacl.signing.SigningKey:
    return nacl.signing.SigningKey(bytes([seed]) * 32)


def public(seed: int) -> bytes:
    return bytes(key(seed).verify_key)


def identity_text(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def fill(byte: int, n: int = 32) -> bytes:
    return bytes([byte]) * n


def uuid(first: int) -> bytes:
    return bytes(range(first, first + 16))


# A table is a list of (slot, kind, value) in the order the fields are added.
def table(b: flatbuffers.Builder, fields) -> int:
    b.StartObject(max(slot for slot, _, _ in fields) + 1 if fields else 0)
    for slot, kind, value in fields:
        if kind == "offset":
            b.PrependUOffsetTRelativeSlot(slot, value, 0)
        elif kind == "u8":
            b.PrependUint8Slot(slot, value, 0)
        elif kind == "bool":
            b.PrependBoolSlot(slot, value, False)
        elif kind == "u16":
            b.PrependUint16Slot(slot, value, 0)
        elif kind == "u32":
            b.PrependUint32Slot(slot, value, 0)
        elif kind == "u64":
            b.PrependUint64Slot(slot, value, 0)
        else:
            raise ValueError(kind)
    return b.EndObject()


def offsets_vector(b: flatbuffers.Builder, offsets) -> int:
    b.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        b.PrependUOffsetTRelative(offset)
    return b.EndVector()


def finish(b: flatbuffers.Builder, root: int, identifier=None) -> bytes:
    if identifier is None:
        b.Finish(root)
    else:
        b.Finish(root, file_identifier=identifier)
    return bytes(b.Output())


def write(name: str, data: bytes) -> None:
    (OUT / name).write_bytes(data)


# --- KMDS ---------------------------------------------------------------------------

DEVICES = [
    # client seed, display name, pairing id, confirmation request id, confirmed
    (10, "Kitchen iPad", uuid(1), uuid(0xA1), True),
    (11, "Anna's phone \u2713", uuid(0x21), uuid(0xA1), False),  # confirmation ids may repeat
    (12, "\u6771\u4eac Mac", uuid(0x41), uuid(0xC1), True),
]


def device_registry(devices) -> bytes:
    b = flatbuffers.Builder(0)
    host = b.CreateByteVector(public(1))
    registrations = []
    for seed, name, pairing_id, confirmation_id, confirmed in devices:
        pairing = b.CreateByteVector(pairing_id)
        confirmation = b.CreateByteVector(confirmation_id)
        client = b.CreateByteVector(public(seed))
        display = b.CreateString(name)
        fields = [(3, "offset", display), (2, "offset", client), (1, "offset", confirmation), (0, "offset", pairing)]
        if confirmed:
            fields.append((4, "bool", True))
        registrations.append(table(b, fields))
    device_list = offsets_vector(b, registrations)
    registry = table(b, [(1, "offset", device_list), (0, "offset", host)])
    state = table(b, [(2, "offset", registry), (0, "u16", 1), (1, "u8", 2)])
    return finish(b, state, b"KMDS")


# --- KMHP ---------------------------------------------------------------------------

def host_pairing_challenge(pin: str) -> bytes:
    b = flatbuffers.Builder(0)
    registration = b.CreateByteVector(uuid(0x61))
    host = b.CreateByteVector(public(1))
    receipt = b.CreateByteVector(fill(0x55))
    name = b.CreateString("Living room Mac")
    pin_text = b.CreateString(pin)
    root = table(b, [(4, "u64", 1767225600), (5, "offset", pin_text), (3, "offset", name), (2, "offset", receipt),
                     (1, "offset", host), (0, "offset", registration)])
    return finish(b, root, b"KMHP")


# --- KMVM ---------------------------------------------------------------------------

def release_version(b, major, minor, patch) -> int:
    return table(b, [(0, "u32", major), (1, "u32", minor), (2, "u32", patch)])


def management_body(domain: int, request_id: bytes, nonce, sequence: int, tag: int, payload) -> bytes:
    """payload(builder) -> offset of the payload table."""
    b = flatbuffers.Builder(0)
    host = b.CreateByteVector(public(1))
    transport = b.CreateByteVector(public(2))
    request = b.CreateByteVector(request_id)
    boot_nonce = b.CreateByteVector(nonce) if nonce is not None else None
    payload_table = payload(b)
    fields = [(0, "u16", 1), (1, "u8", domain), (2, "offset", host), (3, "offset", transport), (4, "offset", request)]
    if boot_nonce is not None:
        fields.append((5, "offset", boot_nonce))
    fields += [(6, "u64", sequence), (7, "u8", tag), (8, "offset", payload_table)]
    return finish(b, table(b, fields))


def signed_record(body: bytes, signer_seed: int) -> bytes:
    signature = key(signer_seed).sign(blake3(body)).signature
    b = flatbuffers.Builder(0)
    body_vector = b.CreateByteVector(body)
    signer = b.CreateByteVector(public(signer_seed))
    signed_over = b.CreateByteVector(signature)
    return finish(b, table(b, [(0, "offset", body_vector), (1, "offset", signer), (2, "offset", signed_over)]), b"KMVM")


NONCE = fill(0x77)
TRANSFER = fill(0x21)


def manifest_record() -> bytes:
    def manifest(b):
        transfer = b.CreateByteVector(TRANSFER)
        admin = b.CreateByteVector(public(3))
        challenge = b.CreateByteVector(fill(0x22))
        desired = release_version(b, 1, 2, 0)
        expected = release_version(b, 1, 1, 9)
        compressed_hash = b.CreateByteVector(fill(0x23))
        executable_hash = b.CreateByteVector(fill(0x24))
        return table(b, [(0, "u8", 1), (1, "offset", transfer), (2, "offset", admin), (3, "offset", challenge),
                         (4, "u64", 7), (5, "offset", desired), (6, "offset", expected), (7, "u8", 2), (8, "u8", 1),
                         (9, "u64", 100000), (10, "u64", 200000), (11, "u32", 49152), (12, "u32", 3),
                         (13, "offset", compressed_hash), (14, "offset", executable_hash)])
    return signed_record(management_body(2, TRANSFER, NONCE, 0, 10, manifest), 3)


def transfer_ids(b):
    return b.CreateByteVector(fill(0x41)), b.CreateByteVector(fill(0x42))


CHUNK = bytes(i % 251 for i in range(1696))


def kmvm_records() -> dict:
    def host_info(b):
        version = release_version(b, 3, 4, 5)
        challenge = b.CreateByteVector(fill(0x31))
        last = b.CreateByteVector(fill(0x32))
        return table(b, [(0, "u8", 1), (1, "offset", version), (2, "u8", 2), (3, "u16", 1), (4, "bool", True),
                         (5, "u8", 4), (6, "offset", challenge), (7, "u64", 12), (8, "u32", 30), (9, "offset", last),
                         (10, "u8", 8), (11, "u8", 30)])

    manifest = manifest_record()

    def begin_update(b):
        return table(b, [(0, "offset", b.CreateByteVector(manifest))])

    def artifact_chunk(b):
        transfer, digest = transfer_ids(b)
        data = b.CreateByteVector(CHUNK)
        chunk_hash = b.CreateByteVector(blake3(CHUNK))
        return table(b, [(0, "offset", transfer), (1, "offset", digest), (2, "u32", 2), (3, "u64", 98304),
                         (4, "offset", data), (5, "offset", chunk_hash)])

    def update_ack(b):
        transfer, digest = transfer_ids(b)
        return table(b, [(0, "offset", transfer), (1, "offset", digest), (2, "u32", 3), (3, "u64", 147456),
                         (4, "u8", 2), (5, "u8", 21)])

    request = fill(0x11)
    return {
        "kmvm_info_request_opening.bin": signed_record(management_body(1, request, None, 0, 1, lambda b: table(b, [])), 2),
        "kmvm_host_info.bin": signed_record(management_body(1, request, NONCE, 1, 2, host_info), 2),
        "kmvm_manifest.bin": manifest,
        "kmvm_begin_update.bin": signed_record(management_body(1, request, NONCE, 2, 3, begin_update), 2),
        "kmvm_artifact_chunk.bin": signed_record(management_body(1, request, NONCE, 3, 5, artifact_chunk), 2),
        "kmvm_update_ack.bin": signed_record(management_body(1, request, NONCE, 4, 7, update_ack), 2),
        "kmvm_reject.bin": signed_record(management_body(1, request, NONCE, 5, 9, lambda b: table(b, [(0, "u8", 33)])), 2),
    }


# --- KMVU ---------------------------------------------------------------------------

def lifecycle_record(tag: int, payload) -> bytes:
    b = flatbuffers.Builder(0)
    payload_table = payload(b)
    return finish(b, table(b, [(0, "u8", tag), (1, "offset", payload_table)]), b"KMVU")


def health_body() -> bytes:
    b = flatbuffers.Builder(0)
    transfer = b.CreateByteVector(fill(0x61))
    host = b.CreateByteVector(public(1))
    nonce = b.CreateByteVector(fill(0x62))
    executable = b.CreateByteVector(fill(0x63))
    version = release_version(b, 2, 0, 1)
    return finish(b, table(b, [(0, "offset", transfer), (1, "offset", host), (2, "offset", nonce),
                               (3, "offset", executable), (4, "offset", version)]))


def kmvu_records() -> dict:
    def journal(b):
        lists = [b.CreateByteVector(fill(n)) for n in range(1, 6)]
        versions = [release_version(b, 1, 0, 0), release_version(b, 1, 1, 0), release_version(b, 0, 9, 0)]
        return table(b, [(0, "u64", 77), (1, "u8", 6)] + [(2 + i, "offset", lists[i]) for i in range(5)] +
                     [(7 + i, "offset", versions[i]) for i in range(3)] + [(10, "bool", True)])

    def status(b):
        challenge = b.CreateByteVector(fill(7))
        transfer = b.CreateByteVector(fill(8))
        nonce = b.CreateByteVector(fill(9))
        return table(b, [(0, "u64", 3), (1, "u8", 3), (2, "offset", challenge), (3, "u32", 45), (4, "offset", transfer),
                         (5, "offset", nonce), (6, "u8", 33)])

    manifest = manifest_record()
    body = health_body()
    signature = key(1).sign(blake3(body)).signature

    def receipt(b):
        body_vector = b.CreateByteVector(body)
        signer = b.CreateByteVector(public(1))
        signed_over = b.CreateByteVector(signature)
        return table(b, [(0, "offset", body_vector), (1, "offset", signer), (2, "offset", signed_over)])

    def probe(b):
        version = release_version(b, 4, 5, 6)
        return table(b, [(0, "offset", version), (1, "u8", 2), (2, "u16", 1)])

    return {
        "kmvu_root_journal.bin": lifecycle_record(1, journal),
        "kmvu_root_status.bin": lifecycle_record(2, status),
        "kmvu_apply_request.bin": lifecycle_record(3, lambda b: table(b, [(0, "offset", b.CreateByteVector(manifest))])),
        "kmvu_health_receipt.bin": lifecycle_record(4, receipt),
        "kmvu_executable_probe.bin": lifecycle_record(5, probe),
        "kmvu_challenge_request.bin": lifecycle_record(6, lambda b: table(b, [])),
    }


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    write("kmds_registry.bin", device_registry(DEVICES))
    write("kmds_empty.bin", device_registry([]))
    write("kmhp_challenge.bin", host_pairing_challenge(""))
    write("kmhp_challenge_pin.bin", host_pairing_challenge("0421"))
    for name, data in {**kmvm_records(), **kmvu_records()}.items():
        write(name, data)
    # The identity texts the C++ tests expect, as a cross-check of the key derivation.
    lines = [f"{seed} {identity_text(public(seed))}" for seed in (1, 2, 3, 10, 11, 12)]
    write("identities.txt", ("\n".join(lines) + "\n").encode())


if __name__ == "__main__":
    main()
