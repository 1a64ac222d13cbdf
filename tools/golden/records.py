#!/usr/bin/python3
"""Golden vectors for the relay record formats: signed envelopes with command signatures,
session envelopes, a stream batch, file-transfer frames, mailbox records, channel
handshakes and peer-session control frames.

Everything here is independent of the C++ code: buffers are written slot by slot with
python3-flatbuffers, signatures come from python3-nacl, digests from b3sum, and blocks from
the proof-of-work generator beside this file. The C++ tests decode every vector and, where
the output is deterministic, encode the same bytes again.

Run: /usr/bin/python3 tools/golden/records.py   (writes relay-lib/tests/data/records/records.json
and seeds under relay-lib/fuzz/corpus/ for the record decoders' fuzz targets)
"""

import base64
import json
import os
import struct
import sys

import flatbuffers
import nacl.signing
from flatbuffers import encode, packer
from flatbuffers import number_types as N

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pow as powgen  # noqa: E402  (the block and proof-of-work generator)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "relay-lib", "tests", "data", "records", "records.json")

# Fixed label of the wire protocol; the C++ side defines it in relay_lib/labels.hpp.
COMMAND_SIGNATURE_LABEL = b"korvanemesh/cmdsig/v1"


class Builder(flatbuffers.Builder):
    """python3-flatbuffers' builder, sharing a vtable only between tables of the same size,
    as the reference C++ builder does (the Python one ignores the size when it looks for
    an equal vtable, so tables padded differently would share one there)."""

    def WriteVtable(self):
        self.PrependSOffsetTRelative(0)
        object_offset = self.Offset()
        object_size = object_offset - self.objectEnd
        entries = list(self.current_vtable)
        while entries and entries[-1] == 0:
            entries.pop()
        key = (object_size,) + tuple(object_offset - e if e else 0 for e in entries)
        existing = self.vtables.get(key)
        if existing is None:
            for e in reversed(entries):
                self.PrependVOffsetT(object_offset - e if e else 0)
            self.PrependVOffsetT(object_size)
            self.PrependVOffsetT((len(entries) + 2) * N.VOffsetTFlags.bytewidth)
            encode.Write(packer.soffset, self.Bytes, len(self.Bytes) - object_offset, self.Offset() - object_offset)
            self.vtables[key] = self.Offset()
        else:
            self.head = len(self.Bytes) - object_offset
            encode.Write(packer.soffset, self.Bytes, self.Head(), existing - object_offset)
        self.current_vtable = None
        return object_offset


def b3(data):
    return powgen.b3sum(data)


def seeded(name, n):
    return powgen.deterministic_bytes(name, n)


def key_text(verify_key_bytes):
    return base64.urlsafe_b64encode(verify_key_bytes).rstrip(b"=").decode()


def aligned_byte_vector(builder, data):
    """A byte list whose first byte sits on a 16-byte boundary of the finished buffer (the
    writers place blocks and batch members so that readers can read them in place)."""
    if data:
        builder.Prep(16, len(data))
    return builder.CreateByteVector(data)


def table_vector(builder, tables):
    """A vector of the given tables, in their order."""
    builder.StartVector(4, len(tables), 4)
    for t in reversed(tables):
        builder.PrependUOffsetTRelative(t)
    return builder.EndVector()


# --- blocks and envelopes -----------------------------------------------------------

def mined_block(author, route, data, index):
    d = powgen.difficulty(n=3, express=1)
    b = dict(index=index, prev_hash=seeded(f"prev-{index}", 32).hex(), difficulty=d, route=route,
             data=data.hex(), pub_key=author, timestamp=1_733_000_000_000_000_000 + index, nonce=0,
             signature=None)
    block_hash = powgen.hash_with_mode(powgen.block_hash_stream(b), d)
    b["nonce"] = powgen.first_express_nonce(block_hash, d["n_bits"])
    return powgen.block_buffer(b)


def finish_envelope(builder, offsets, ttl=0, cmd=0):
    """Ends the Envelope table (offsets: slot -> offset or None) the way the C++ builder
    does: the four-byte fields, ttl (slot 7) among them, from the highest slot down, then
    cmd (slot 4). Absent fields and default values are left out."""
    builder.StartObject(11)
    for slot in sorted(set(offsets) | {7}, reverse=True):
        if slot == 7:
            builder.PrependInt32Slot(7, ttl, 0)
        elif offsets[slot] is not None:
            builder.PrependUOffsetTRelativeSlot(slot, offsets[slot], 0)
    builder.PrependUint16Slot(4, cmd, 0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def envelope_buffer(pub_key, sig, data, target=None, cmd=0, csig=None, cpub=None, ttl=0, circuit_hop=None):
    """The Envelope table: strings and byte lists first (pub_key, sig, data, target, csig,
    cpub, circuit_hop), then the table."""
    builder = Builder(256)
    pub_key_o = builder.CreateString(pub_key)
    sig_o = builder.CreateByteVector(sig)
    data_o = aligned_byte_vector(builder, data)
    target_o = builder.CreateString(target) if target is not None else None
    csig_o = builder.CreateByteVector(csig) if csig is not None else None
    cpub_o = builder.CreateString(cpub) if cpub is not None else None
    hop_o = builder.CreateByteVector(circuit_hop) if circuit_hop is not None else None
    return finish_envelope(builder, {0: pub_key_o, 1: sig_o, 2: data_o, 3: target_o, 5: csig_o, 6: cpub_o, 8: hop_o},
                           ttl, cmd)


def envelopes():
    out = []
    cases = [
        dict(name="routed with command and ttl", seed="envelope-key-1", route=["c0ffee01", "b2"],
             data=seeded("envelope-data-1", 300), target="ignored for routed blocks", cmd=7, ttl=3600),
        dict(name="unrouted with target", seed="envelope-key-2", route=[],
             data=seeded("envelope-data-2", 64), target="recipient-identity", cmd=None, ttl=None),
        dict(name="command without target", seed="envelope-key-1", route=[],
             data=b"", target=None, cmd=1, ttl=None),
    ]
    for index, c in enumerate(cases):
        seed = seeded(c["seed"], 32)
        signing = nacl.signing.SigningKey(seed)
        author = key_text(bytes(signing.verify_key))
        block = mined_block(author, c["route"], c["data"], index + 1)
        digest = b3(block)
        sig = signing.sign(digest).signature
        routed = bool(c["route"])
        target = None if routed else c["target"]
        hop = bytes.fromhex(c["route"][0]) if routed else None
        csig = cpub = command_digest = None
        if c["cmd"] is not None:
            command_digest = b3(COMMAND_SIGNATURE_LABEL + digest + struct.pack("<H", c["cmd"]))
            csig = signing.sign(command_digest).signature
            cpub = author
        envelope = envelope_buffer(author, sig, block, target, c["cmd"] or 0, csig, cpub, c["ttl"] or 0, hop)
        out.append(dict(name=c["name"], seed=seed.hex(), key_text=author, block=block.hex(),
                        target=c["target"], cmd=c["cmd"], ttl=c["ttl"], block_digest=digest.hex(),
                        command_digest=command_digest.hex() if command_digest else None,
                        envelope=envelope.hex()))
    return out


# --- session envelopes ----------------------------------------------------------------

def session_envelope_buffer(owner, block, proofs, target=None, circuit_hop=None):
    """Owner, block, recipient fields, then each proof's id, tag and table, the proof list,
    the authentication table and the envelope."""
    builder = Builder(1024)
    owner_o = builder.CreateString(owner)
    block_o = aligned_byte_vector(builder, block)
    target_o = builder.CreateString(target) if target is not None else None
    hop_o = builder.CreateByteVector(circuit_hop) if circuit_hop is not None else None
    proof_tables = []
    for session_id, sequence, tag in proofs:
        id_o = builder.CreateByteVector(session_id)
        tag_o = builder.CreateByteVector(tag)
        builder.StartObject(3)
        builder.PrependUint64Slot(1, sequence, 0)
        builder.PrependUOffsetTRelativeSlot(2, tag_o, 0)
        builder.PrependUOffsetTRelativeSlot(0, id_o, 0)
        proof_tables.append(builder.EndObject())
    proof_list = table_vector(builder, proof_tables)
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(1, proof_list, 0)
    builder.PrependUint16Slot(0, 1, 0)
    authentication = builder.EndObject()
    return finish_envelope(builder, {0: owner_o, 2: block_o, 3: target_o, 8: hop_o, 10: authentication})


def session_envelopes():
    seed = seeded("session-owner", 32)
    owner = key_text(bytes(nacl.signing.SigningKey(seed).verify_key))
    hop = seeded("first-hop", 24)
    block = mined_block(owner, [hop.hex()], seeded("sealed-record", 1560), 10)
    proofs = [(seeded(f"session-id-{i}", 32), 7 + i, seeded(f"tag-{i}", 32)) for i in range(3)]
    recipient = key_text(seeded("session-recipient", 32))
    out = []
    for name, target, circuit_hop in [("first hop", None, hop), ("to the recipient", recipient, None)]:
        out.append(dict(name=name, owner_seed=seed.hex(), owner=owner, block=block.hex(), block_digest=b3(block).hex(),
                        outer_route=hop.hex(), target=target,
                        circuit_hop=circuit_hop.hex() if circuit_hop is not None else None,
                        proofs=[dict(session_id=i.hex(), sequence=q, tag=t.hex()) for i, q, t in proofs],
                        envelope=session_envelope_buffer(owner, block, proofs, target, circuit_hop).hex()))
    return out


# --- stream batch -------------------------------------------------------------------

def stream_batch(packets):
    builder = Builder(128)
    members = []
    for packet in packets:
        payload = aligned_byte_vector(builder, packet)
        builder.StartObject(1)
        builder.PrependUOffsetTRelativeSlot(0, payload, 0)
        members.append(builder.EndObject())
    messages = table_vector(builder, members)
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(1, messages, 0)
    builder.PrependUint16Slot(0, 1, 0)
    builder.Finish(builder.EndObject(), file_identifier=b"KMSB")
    return bytes(builder.Output())


def stream_batches():
    packets = [seeded("batch-packet-1", 20), seeded("batch-packet-2", 1500), seeded("batch-packet-3", 333)]
    return [dict(name="three packets", packets=[p.hex() for p in packets], batch=stream_batch(packets).hex())]


# --- file-transfer frames -------------------------------------------------------------

TAGS = dict(Offer=1, OfferReceived=2, Accept=3, Refuse=4, Chunk=5, Ack=6, Finish=7, Verdict=8, Stop=9)


def payload_table(builder, kind, f):
    """Writes the payload table the way the C++ builder does: byte lists and strings first,
    then the fields, largest first."""
    if kind == "Offer":
        name = builder.CreateString(f["name"])
        media = builder.CreateString(f["media_type"]) if f.get("media_type") is not None else None
        builder.StartObject(5)
        builder.PrependUint64Slot(2, f["size"], 0)
        builder.PrependUint32Slot(4, f["chunk_count"], 0)
        builder.PrependUint32Slot(3, 49152, 0)
        if media is not None:
            builder.PrependUOffsetTRelativeSlot(1, media, 0)
        builder.PrependUOffsetTRelativeSlot(0, name, 0)
    elif kind == "OfferReceived":
        builder.StartObject(0)
    elif kind == "Accept":
        builder.StartObject(1)
        builder.PrependUint16Slot(0, f["window_chunks"], 0)
    elif kind in ("Refuse", "Stop"):
        builder.StartObject(1)
        builder.PrependUint8Slot(0, f["reason"] + 1, 0)
    elif kind == "Chunk":
        data = builder.CreateByteVector(bytes.fromhex(f["data"]))
        builder.StartObject(2)
        builder.PrependUOffsetTRelativeSlot(1, data, 0)
        builder.PrependUint32Slot(0, f["index"], 0)
    elif kind == "Ack":
        after = bytes.fromhex(f["received_after"])
        after_o = builder.CreateByteVector(after) if after else None
        builder.StartObject(3)
        if after_o is not None:
            builder.PrependUOffsetTRelativeSlot(1, after_o, 0)
        builder.PrependUint32Slot(0, f["next_index"], 0)
        builder.PrependUint16Slot(2, f["window_chunks"], 0)
    elif kind == "Finish":
        digest = builder.CreateByteVector(bytes.fromhex(f["content_blake3"]))
        builder.StartObject(1)
        builder.PrependUOffsetTRelativeSlot(0, digest, 0)
    elif kind == "Verdict":
        builder.StartObject(2)
        stop = f.get("stop")
        builder.PrependUint8Slot(1, 0 if stop is None else stop + 1, 0)
        builder.PrependBoolSlot(0, stop is None, False)
    return builder.EndObject()


def transfer_frame(transfer_id, kind, fields):
    builder = Builder(256)
    id_o = builder.CreateByteVector(transfer_id)
    payload = payload_table(builder, kind, fields)
    builder.StartObject(4)
    builder.PrependUOffsetTRelativeSlot(3, payload, 0)
    builder.PrependUOffsetTRelativeSlot(1, id_o, 0)
    builder.PrependUint16Slot(0, 1, 0)
    builder.PrependUint8Slot(2, TAGS[kind], 0)
    builder.Finish(builder.EndObject(), file_identifier=b"KMFT")
    return bytes(builder.Output())


def transfer_frames():
    transfer_id = seeded("transfer-id", 16)
    cases = [
        ("Offer", dict(name="Ferien 2024 \u2713.jpg", media_type="image/jpeg", size=98305, chunk_count=3)),
        ("Offer", dict(name="empty", media_type=None, size=0, chunk_count=0)),
        ("OfferReceived", dict()),
        ("Accept", dict(window_chunks=16)),
        ("Refuse", dict(reason=1)),
        ("Chunk", dict(index=2, data=seeded("chunk-data", 1000).hex())),
        ("Ack", dict(next_index=5, received_after="0180", window_chunks=64)),
        ("Ack", dict(next_index=0, received_after="", window_chunks=1)),
        ("Finish", dict(content_blake3=b3(b"the whole file").hex())),
        ("Verdict", dict(stop=None)),
        ("Verdict", dict(stop=6)),
        ("Stop", dict(reason=8)),
    ]
    return [dict(kind=kind, transfer_id=transfer_id.hex(), fields=fields,
                 frame=transfer_frame(transfer_id, kind, fields).hex()) for kind, fields in cases]


# --- mailbox --------------------------------------------------------------------------

def delivery_attempt(message_id, payload):
    builder = Builder(64)
    id_o = builder.CreateByteVector(message_id)
    payload_o = builder.CreateByteVector(payload)
    builder.StartObject(2)
    builder.PrependUOffsetTRelativeSlot(1, payload_o, 0)
    builder.PrependUOffsetTRelativeSlot(0, id_o, 0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def delivery_receipt(message_id):
    builder = Builder(64)
    id_o = builder.CreateByteVector(message_id)
    builder.StartObject(1)
    builder.PrependUOffsetTRelativeSlot(0, id_o, 0)
    builder.Finish(builder.EndObject())
    return bytes(builder.Output())


def mailbox():
    message_id = seeded("mailbox-message", 32)
    payload = seeded("mailbox-payload", 200)
    return dict(message_id=message_id.hex(), payload=payload.hex(),
                attempt=delivery_attempt(message_id, payload).hex(),
                empty_attempt=delivery_attempt(message_id, b"").hex(),
                receipt=delivery_receipt(message_id).hex())


# --- channel handshake and peer-session control ------------------------------------------

def assignment_table(builder, a):
    """The bandwidth assignment table (nested in the handshake), fields largest first as the
    C++ builder adds them; the three explicit rates only under cooperative pacing."""
    d = a["difficulty"]
    split = a["cooperative_pacing"]
    rate = min(a["upload"], a["download"]) if split else a["total"]
    builder.StartObject(18)
    if split:
        builder.PrependUint64Slot(14, a["download"], None)
        builder.PrependUint64Slot(13, a["upload"], None)
        builder.PrependUint64Slot(12, a["total"], None)
    builder.PrependUint64Slot(1, a["generation"], 0)
    builder.PrependUint64Slot(0, rate, 0)
    builder.PrependUint32Slot(5, d["m_cost"], 0)
    builder.PrependUint32Slot(4, d["t_cost"], 0)
    builder.PrependUint32Slot(3, a["work_quantum_bytes"], 0)
    builder.PrependUint32Slot(2, a["valid_for_milliseconds"], 0)
    builder.PrependUint8Slot(16, d["express"], 0)
    builder.PrependUint8Slot(15, 0, 0)  # plain note 0
    builder.PrependBoolSlot(11, split, False)
    builder.PrependUint8Slot(10, d["compression_type"], 0)
    builder.PrependUint8Slot(9, d["compression_level"], 0)
    builder.PrependUint8Slot(8, d["hash_len_chars"], 0)
    builder.PrependUint8Slot(7, d["n_bits"], 0)
    builder.PrependUint8Slot(6, d["p_cost"], 0)
    return builder.EndObject()


def channel_handshake(h):
    """A KMCH ChannelHandshake: identity, binding, challenge, echo, expected peer, the
    announcement and assignment tables, then the root, fields largest first."""
    builder = Builder(256)
    identity_o = builder.CreateString(h["identity"])
    binding_o = builder.CreateByteVector(bytes.fromhex(h["exporter_binding"]))
    challenge_o = builder.CreateByteVector(bytes.fromhex(h["challenge"]))
    echo_o = builder.CreateByteVector(bytes.fromhex(h["peer_challenge"])) if h["peer_challenge"] else None
    expected_o = builder.CreateString(h["expected_peer"]) if h["expected_peer"] else None
    announcement_o = None
    if h["announcement"] is not None:
        builder.StartObject(2)
        builder.PrependUint16Slot(1, h["announcement"]["listening_port"], 0)
        builder.PrependBoolSlot(0, h["announcement"]["publicly_discoverable"], False)
        announcement_o = builder.EndObject()
    assignment_o = assignment_table(builder, h["assignment"]) if h["assignment"] is not None else None
    builder.StartObject(11)
    builder.PrependUint64Slot(9, h["client_max_bytes_per_second"] or 0, 0)
    for slot, offset in [(10, assignment_o), (8, announcement_o), (7, expected_o), (6, echo_o), (5, challenge_o),
                         (4, binding_o), (3, identity_o)]:
        if offset is not None:
            builder.PrependUOffsetTRelativeSlot(slot, offset, 0)
    builder.PrependUint16Slot(0, 2, 0)
    builder.PrependUint8Slot(2, h["role"], 0)
    builder.PrependUint8Slot(1, h["phase"], 0)
    builder.Finish(builder.EndObject(), file_identifier=b"KMCH")
    return bytes(builder.Output())


def channel_handshakes():
    client = key_text(bytes(nacl.signing.SigningKey(seeded("channel-client", 32)).verify_key))
    relay = key_text(bytes(nacl.signing.SigningKey(seeded("channel-relay", 32)).verify_key))
    binding = seeded("channel-exporter-binding", 32).hex()
    client_challenge = seeded("channel-client-challenge", 32).hex()
    relay_challenge = seeded("channel-relay-challenge", 32).hex()
    express = powgen.difficulty(n=4, express=1)
    cases = [
        dict(name="client request", phase=0, role=0, identity=client, exporter_binding=binding,
             challenge=client_challenge, peer_challenge=None, expected_peer=None, announcement=None,
             client_max_bytes_per_second=12_500_000, assignment=None),
        dict(name="relay answer with a split assignment", phase=1, role=1, identity=relay, exporter_binding=binding,
             challenge=relay_challenge, peer_challenge=client_challenge, expected_peer=client,
             announcement=dict(publicly_discoverable=True, listening_port=4433), client_max_bytes_per_second=None,
             assignment=dict(difficulty=express, total=3_000_000, upload=1_000_000, download=2_000_000,
                             generation=9, valid_for_milliseconds=300_000, work_quantum_bytes=65_536,
                             cooperative_pacing=True)),
        dict(name="relay answer with one rate", phase=1, role=1, identity=relay, exporter_binding=binding,
             challenge=relay_challenge, peer_challenge=client_challenge, expected_peer=client,
             announcement=dict(publicly_discoverable=False, listening_port=9000), client_max_bytes_per_second=None,
             assignment=dict(difficulty=express, total=750_000, upload=750_000, download=750_000,
                             generation=1, valid_for_milliseconds=60_000, work_quantum_bytes=16_384,
                             cooperative_pacing=False)),
    ]
    for case in cases:
        case["buffer"] = channel_handshake(case).hex()
    return cases


def peer_session_control(request_id, phase, payload):
    """A KMPS PeerSessionControl: network version, request id, the phase's payload, then the
    root (offsets, then version, then phase; phase 0 is not written)."""
    builder = Builder(128)
    network_o = builder.CreateByteVector(bytes([0, 1, 168]))
    request_o = builder.CreateByteVector(request_id)
    payload_o = builder.CreateByteVector(payload) if phase != 0 else None
    builder.StartObject(7)
    if payload_o is not None:
        builder.PrependUOffsetTRelativeSlot(3 + phase, payload_o, 0)
    builder.PrependUOffsetTRelativeSlot(3, request_o, 0)
    builder.PrependUOffsetTRelativeSlot(1, network_o, 0)
    builder.PrependUint16Slot(0, 1, 0)
    builder.PrependUint8Slot(2, phase, 0)
    builder.Finish(builder.EndObject(), file_identifier=b"KMPS")
    return bytes(builder.Output())


def peer_session_controls():
    request_id = seeded("peer-session-request", 32)
    payloads = [b"", seeded("peer-session-challenge", 32), seeded("peer-session-establishment", 700),
                seeded("peer-session-confirmation", 32)]
    return [dict(name=f"phase {phase}", phase=phase, request_id=request_id.hex(), payload=payload.hex(),
                 frame=peer_session_control(request_id, phase, payload).hex())
            for phase, payload in enumerate(payloads)]


def write_fuzz_seeds(vectors):
    """Starting inputs for the record decoders' fuzz targets: the golden records."""
    seeds = {
        "envelope_reader": [e["envelope"] for e in vectors["envelopes"]],
        "session_envelope_reader": [e["envelope"] for e in vectors["session_envelopes"]],
        "stream_batch_decoder": [b["batch"] for b in vectors["stream_batches"]],
        "file_transfer_frame_decoder": [f["frame"] for f in vectors["transfer_frames"]],
        "mailbox_delivery_decoder": [vectors["mailbox"]["attempt"], vectors["mailbox"]["empty_attempt"]],
        "channel_handshake_decoder": [h["buffer"] for h in vectors["channel_handshakes"]],
        "peer_session_control_decoder": [c["frame"] for c in vectors["peer_session_controls"]],
    }
    for stem, records in seeds.items():
        folder = os.path.join(ROOT, "relay-lib", "fuzz", "corpus", stem)
        os.makedirs(folder, exist_ok=True)
        for i, record in enumerate(records):
            with open(os.path.join(folder, f"golden-{i}"), "wb") as f:
                f.write(bytes.fromhex(record))


def main():
    vectors = dict(
        command_signature_label=COMMAND_SIGNATURE_LABEL.decode(),
        envelopes=envelopes(),
        session_envelopes=session_envelopes(),
        stream_batches=stream_batches(),
        transfer_frames=transfer_frames(),
        mailbox=mailbox(),
        channel_handshakes=channel_handshakes(),
        peer_session_controls=peer_session_controls(),
    )
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=1, ensure_ascii=False)
        f.write("\n")
    write_fuzz_seeds(vectors)
    print("wrote", OUT, "and the fuzz seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
