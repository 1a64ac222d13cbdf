#!/usr/bin/python3
"""Writes the seed corpora of the receive-path fuzz targets into fuzz/corpus/<target>/.

Those targets read their input as a program of operations (see each target's reader): the
seeds here are short programs, one per kind of situation, that the fuzzer mutates. The
messages themselves (signed, mined, sealed) are built by the targets from fixed keys, so a
program names what to build, not its bytes. Seeds a fuzzer found are kept beside these
under their own names; this script leaves them alone.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(value):
    return struct.pack(">H", value)


def u32(value):
    return struct.pack(">I", value)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- stream_cache -------------------------------------------------------------------------
# Identities: 0-3 the engine's keys, 4-79 "id-<n>", 80 empty, 81 too long. Peers: 0-31
# "peer-<n>", 32 empty, 33 too long. A size of 0xF000 | k is k * 1025 bytes.

def stream_cache():
    def reg(i):
        return bytes([0, i])

    def rem(i):
        return bytes([1, i])

    def clear():
        return bytes([2])

    def live(i, p, media=b"", size=16):
        return bytes([3, i, p, len(media), 0]) + media + u16(size)

    def big(k):
        return 0xF000 | k

    def direct(i, p, media=b"", size=16, sealed=None, mut=b"\x00"):
        return bytes([4, i, p, len(media), 0]) + media + u16(size) + bytes([i if sealed is None else sealed]) + mut

    def burst(i, p, count, size, media=b""):
        return bytes([5, i, p]) + u16(count) + bytes([size, len(media)]) + media

    def raw(i, p, record):
        return bytes([6, i, p]) + u16(len(record)) + record

    def push(i, peer, alias, size):
        return bytes([7, i, 1]) + u16(len(peer)) + peer + u16(len(alias)) + alias + u16(size)

    def packet(name):
        with open(os.path.join(HERE, "corpus", "data_packet", name), "rb") as f:
            return f.read()

    write("stream_cache", "live_duplicates_and_removal",
          reg(0) + reg(4) + live(0, 0, b"video", 100) + live(0, 0, b"video", 100) + live(0, 1) +
          live(4, 0, b"audio", 0) + live(5, 0) + rem(0) + live(0, 0, b"video") + reg(0) +
          live(0, 0, b"video", 3) + clear() + live(4, 0))
    write("stream_cache", "direct_sealed_chunks",
          reg(0) + reg(1) + direct(0, 0, b"cam", 64) + direct(1, 2, b"", 10, sealed=0) +
          direct(0, 3, b"cam", 64, mut=b"\x05\x00\x10\x01") + direct(0, 3, b"cam", 64, mut=b"\x06\x00\x20") +
          direct(4, 0, b"", 8))
    write("stream_cache", "burst_wraps_the_queue",
          reg(2) + burst(2, 0, 2100, 10, b"tick") + live(2, 0, b"tick", 5) + burst(2, 1, 3, 0))
    write("stream_cache", "byte_limits",
          reg(0) + reg(1) + reg(2) + live(0, 0, b"a", big(0xFFF)) + live(0, 0, b"a", big(0xFFF)) +
          live(0, 1, b"a", big(0xFFF)) + live(0, 2, b"a", big(0x800)) + live(1, 0, b"b", big(0xFFF)) +
          live(1, 1, b"b", big(0xFFF)) + live(2, 0, b"c", big(0xFFF)) + live(2, 1, b"c", big(0xFFF)) + rem(0) +
          live(2, 2, b"c", big(0xFFF)))
    write("stream_cache", "alias_limits",
          reg(0) + b"".join(live(0, 0, bytes([0x61 + k]), 1) for k in range(17)) +
          b"".join(push(0, b"peer-%d" % q, b"x%d" % k, 0) for q in range(1, 5) for k in range(13)))
    write("stream_cache", "names_and_invalid_media",
          reg(80) + reg(81) + push(0, b"", b"a", 1) + push(0, b"q" * 256, b"a", 1) + push(0, b"p", b"z" * 256, 1) +
          reg(0) + bytes([3, 0, 0, 5, 1, 2]) + b"ab" + u16(4) + bytes([3, 0, 0, 2, 0]) + b"\xff\xfe" + u16(4) +
          live(0, 32) + live(0, 33))
    write("stream_cache", "identity_capacity", b"".join(reg(4 + k) for k in range(70)) + live(70, 0) + rem(4) + reg(75))
    write("stream_cache", "raw_records",
          reg(0) + raw(0, 0, packet("stream_chunk")) + raw(0, 0, packet("stream_chunk")) +
          b"".join(raw(0, 0, packet(name)) for name in ["data", "signal_end", "media", "unknown_type"]) +
          raw(4, 1, packet("stream_chunk")))


# ---- chat_inbound -------------------------------------------------------------------------
# First byte 0xFF: a live-only engine. Senders 0-2 are peers' keys, 3-6 "peer-<n>", 7 empty;
# recipients 0 and 1 are registered, 2 a stranger, 3 empty.

RACK, DEDUP, STRANGER = 0x40, 0x80, 0x20
TOKEN_RANDOM, TOKEN_TEXT, TOKEN_FIXED = 1 << 2, 2 << 2, 3 << 2


def chat_inbound():
    def record(idpick=0, body=b"hi", as_bytes=False, ts=1700000000):
        return bytes([idpick, 1 if as_bytes else 0, len(body)]) + body + u32(ts) + bytes([5])

    def chat(sender=0, recipient=0, shape=0, rec=None, msg=None, ack_text=None, mut=b"\x00", keep=0, op=0):
        data = bytes([op, sender, recipient, shape])
        kind = shape % 4
        if kind in (0, 3):
            data += rec if rec is not None else record()
        if kind == 3:
            data += b"\x05\x00\x04\x10"
        if kind == 1:
            data += bytes([len(msg)]) + msg
        if (shape >> 2) % 4 == 2:
            data += bytes([len(ack_text)]) + ack_text
        return data + mut + bytes([keep])

    def raw(sender, recipient, data, dedup=0):
        return bytes([3, sender, recipient]) + u16(len(data)) + data + bytes([dedup])

    def sleep(seconds):
        return bytes([4]) + u16(seconds)

    fixed = RACK | TOKEN_FIXED
    write("chat_inbound", "plain_chats",
          b"\x00" + chat() + chat(1, 1, rec=record(1, b"\x00\x01", True)) + chat(2, 0, rec=record(2, b"")))
    write("chat_inbound", "acknowledged_duplicates_conflicts_and_expiry",
          b"\x00" + chat(shape=fixed) + chat(shape=fixed) + chat(shape=fixed, rec=record(0, b"other")) +
          chat(1, 0, shape=fixed) + sleep(299) + chat(shape=fixed) + sleep(2) + chat(shape=fixed, rec=record(0, b"other")))
    write("chat_inbound", "stored_messages_dedup_every_message",
          b"\x00" + chat(shape=DEDUP) + chat(shape=DEDUP) + chat(shape=DEDUP, rec=record(0, b"hi", True)) +
          chat(shape=0) + sleep(301) + chat(shape=DEDUP))
    write("chat_inbound", "listener_does_not_keep",
          b"\x00" + chat(shape=RACK | TOKEN_RANDOM, keep=1) + chat(shape=RACK | TOKEN_RANDOM, keep=0) +
          chat(1, 1, shape=DEDUP, keep=2) + chat(1, 1, shape=DEDUP, keep=0))
    write("chat_inbound", "twice_at_once",
          b"\x00" + chat(op=2, shape=fixed) + chat(op=2, shape=fixed) + chat(op=2, shape=DEDUP, rec=record(3), keep=1) +
          chat(op=2, shape=0, rec=record(4)))
    write("chat_inbound", "acknowledgements_and_tokens",
          b"\x00" + chat(shape=2 | TOKEN_RANDOM) + chat(shape=2 | TOKEN_FIXED) +
          chat(shape=2 | TOKEN_TEXT, ack_text=b"{6ba7b810-9dad-41d1-80b4-00c04fd430c8}") + chat(shape=2) +
          chat(shape=RACK) + chat(shape=TOKEN_FIXED) +
          chat(shape=RACK | TOKEN_TEXT, ack_text=b"6BA7B8109DAD41D180B400C04FD430C8"))
    write("chat_inbound", "garbage_and_strangers",
          b"\x00" + raw(0, 0, b"\x01" * 20) + raw(1, 0, b"") + chat(shape=STRANGER) + chat(recipient=2) +
          chat(recipient=3) + chat(mut=b"\x05\x00\x03\x01") + chat(mut=b"\x06\x00\x30") +
          chat(mut=b"\x07\x00\x00\x02\xaa\xbb") + chat(shape=1, msg=b"\x00\x00\x00") + chat(shape=3, rec=record(250)) +
          chat(7, 0) + chat(5, 1))
    write("chat_inbound", "live_only_engine", b"\xff" + chat() + chat(shape=fixed) + raw(0, 0, b"\x02" * 80))
    write("chat_inbound", "long_and_odd_ids",
          b"\x00" + chat(rec=bytes([200, 129]) + b"x" * 129 + bytes([0, 2]) + b"ok" + u32(1) + b"\x00") +
          chat(rec=bytes([201, 3]) + b"\xff\xfe\xfd" + bytes([0, 2]) + b"ok" + u32(1) + b"\x00") +
          chat(rec=bytes([0, 0, 3]) + b"\xc3\x28a" + u32(0xFFFFFFFF) + b"\xff"))


# ---- peer_topology ------------------------------------------------------------------------
# Provenance 0: straight from relay 0; 4: from relay 1; 3: relay 0's connection, signed by
# relay 1; 132: routed; 2: no relay. Identities 0-7 are peers, 8 and 9 relays, 10 the local
# identity, 11 a text that follows.

def peer_topology():
    joined, left, reconnected, other = 0, 1, 2, 3
    r0, r1, foreign, routed, no_relay = 0, 4, 3, 132, 2
    relay0, relay1, local, text = 8, 9, 10, 11

    def notice(cmd, pub, prov=r0, node=0, addr=0, addr_text=b"", home=0, home_text=b"", eid=0, eid_bytes=None,
               pub_text=b"", mut=b"\x00"):
        data = bytes([0, cmd, prov, pub])
        if pub == text:
            data += bytes([len(pub_text)]) + pub_text
        data += bytes([node, addr])
        if addr == 3:
            data += bytes([len(addr_text)]) + addr_text
        data += bytes([home])
        if home == 4:
            data += bytes([len(home_text)]) + home_text
        data += bytes([192, len(eid_bytes)]) + eid_bytes if eid_bytes is not None else bytes([eid])
        return data + mut

    def raw(cmd, data):
        return bytes([3, cmd]) + u16(len(data)) + data

    def relay_error(prov, pick, error_text=b""):
        data = bytes([4, prov, pick])
        return data + (bytes([len(error_text)]) + error_text if pick == text else b"")

    def sleep(seconds):
        return bytes([5]) + u16(seconds)

    def expire(seconds=0):
        return bytes([6]) + u16(seconds)

    write("peer_topology", "arrivals_and_departures",
          notice(joined, 0, addr=1) + notice(joined, 1, home=2, addr=2) + notice(left, 0) + notice(reconnected, 2) +
          notice(left, 1, home=2) + notice(joined, 3, eid=1) + notice(joined, 3, eid=1) + sleep(6) +
          notice(joined, 3, eid=1) + notice(joined, 4, prov=r1) + notice(joined, 4) + notice(left, 4, prov=r1) +
          notice(left, 4))
    write("peer_topology", "not_from_the_connection_relay",
          notice(joined, 0, prov=foreign) + notice(joined, 0, prov=routed) + notice(joined, 0, prov=no_relay) +
          notice(left, 0, prov=9) + notice(other, 0))
    write("peer_topology", "relay_departures",
          notice(joined, 0) + notice(joined, 1, home=2) + notice(joined, relay1, node=1) + notice(left, relay1, node=1) +
          notice(left, relay0, node=1) + notice(joined, 2) + notice(left, relay0, node=1, prov=r1) +
          notice(reconnected, relay1, node=1, prov=r1))
    write("peer_topology", "local_identity",
          notice(joined, local) + notice(left, local) + notice(reconnected, local, node=1) +
          notice(left, local, node=1) + sleep(10) + notice(left, local))
    write("peer_topology", "odd_fields",
          notice(joined, text, pub_text=b"not-a-key") + notice(joined, 0, node=2) +
          notice(joined, 1, addr=3, addr_text=b"host.example:0") + notice(joined, 2, addr=3, addr_text=b"[::1]:+80") +
          notice(joined, 3, addr=3, addr_text=b"relay.example:+443") + notice(joined, 4, home=4, home_text=b"???") +
          notice(joined, 5, home=3) + notice(joined, 6, eid_bytes=b"") + notice(joined, 6, eid=250) +
          notice(joined, 7, eid_bytes=b"\x00" * 40))
    write("peer_topology", "stale_peers",
          notice(joined, 0) + sleep(60) + notice(reconnected, 1) + expire(0) + notice(joined, 2) + sleep(3600) +
          notice(left, 2) + expire(100))
    write("peer_topology", "relay_errors",
          relay_error(0, 0) + relay_error(4, 1) + relay_error(8, 2) + relay_error(16, relay0) + relay_error(2, 3) +
          relay_error(0, text, b"  ") + relay_error(1, relay1))
    write("peer_topology", "raw_and_altered_blocks",
          raw(0, b"") + raw(1, b"\x10\x00\x00\x00" + b"\x00" * 12) + raw(3, b"\xff" * 40) +
          notice(joined, 0, mut=b"\x05\x00\x10\x01") + notice(joined, 1, mut=b"\x06\x00\x30") +
          notice(joined, 2, mut=b"\x07\x00\x00\x02\x00\x00") + notice(left, 0))


# ---- session_envelope ---------------------------------------------------------------------
# Owners 0 and 1 (1 is on the denying access list); a skip of 0xC000 | k jumps k % 64 + 16,352.

def session_envelope():
    def establish(owner=0, request=1):
        return bytes([0, owner, request])

    def seal(session=0, plaintext=b"hello", form=0, extra=b"", age=0):
        return bytes([1, session]) + u16(len(plaintext)) + plaintext + bytes([form]) + extra + struct.pack("b", age * 4)

    def skip(session, count):
        return bytes([3, session]) + u16(count)

    def deliver(index, access=0, mut=b"\x00"):
        return bytes([4, index, access]) + mut

    def hold(index):
        return bytes([6, index])

    def commit(index=0, keep=1):
        return bytes([7, index, keep])

    def sleep(step):
        return bytes([8, step])

    write("session_envelope", "in_order_then_replayed",
          establish() + seal(plaintext=b"one") + seal(plaintext=b"two") + seal(plaintext=b"") + deliver(0) +
          deliver(1) + deliver(2) + deliver(1))
    write("session_envelope", "reordered_with_gaps",
          establish() + b"".join(seal(plaintext=bytes([k]) * 40) for k in range(4)) + deliver(3) + deliver(0) +
          deliver(2) + deliver(1) + deliver(3))
    write("session_envelope", "held_between_verification_and_commit",
          establish() + seal() + seal(plaintext=b"later") + hold(0) + hold(0) + commit(0) + commit(0) + hold(1) +
          sleep(10) + commit(0) + hold(1) + commit(0, keep=0) + deliver(1))
    write("session_envelope", "stale_and_early_stamps",
          establish() + seal(age=-32) + seal(age=8) + seal(age=30) + deliver(0) + deliver(1) + deliver(2) + sleep(11) +
          deliver(1))
    write("session_envelope", "denied_and_misaddressed",
          establish(1, 2) + establish(0, 3) + seal(0) + deliver(0, 1) + deliver(0, 0) + seal(1) + deliver(1, 1) +
          seal(0, form=1) + seal(0, form=2) + seal(0, form=3) + seal(0, form=4, extra=b"\x00") +
          seal(0, form=4, extra=b"\x0d") + seal(0, form=4, extra=b"\x0c") + seal(0, form=5, extra=b"\x00") +
          seal(0, form=5, extra=b"\x03abc") + b"".join(deliver(k) for k in range(2, 9)))
    write("session_envelope", "altered_in_flight",
          establish() + seal(plaintext=b"x" * 300) + deliver(0, mut=b"\x05\x00\x40\x01") +
          deliver(0, mut=b"\x05\x01\x10\x80") + deliver(0, mut=b"\x06\x00\x50") + deliver(0, mut=b"\x07\x00\x00\x03abc") +
          deliver(0))
    write("session_envelope", "window_jumps",
          establish() + seal(plaintext=b"zero") + skip(0, 0xC01F) + seal(plaintext=b"high") + seal(plaintext=b"next") +
          deliver(1) + deliver(0) + deliver(2) + skip(0, 5) + seal() + deliver(3) + deliver(2))
    write("session_envelope", "sessions_expire_and_are_replaced",
          establish() + seal() + sleep(230) + deliver(0) + establish(0, 4) + establish(0, 5) + establish(0, 6) +
          establish(0, 7) + establish(0, 8) + seal(1) + seal(5) + deliver(1) + deliver(2))


# ---- peer_session_control -----------------------------------------------------------------
# A delivery form below 128 goes straight to the manager; from 128 it is a control block,
# proper when form % 10 is 0, 1, 8 or 9, with a flaw otherwise (2 time to live, 3 command,
# 4 target, 5 key, 6 route, 7 age); bit 0x10 applies the list that denies peer 1.

def peer_session_control():
    direct, block = 0, 128

    def request(peer=0, rid=0, form=direct):
        return bytes([0, peer, rid, form])

    def establish(peer=0, rid=0, variant=0, extra=b"", form=direct):
        return bytes([1, peer, rid, variant]) + extra + bytes([form])

    def arbitrary(peer, shape, payload, form=direct):
        return bytes([2, peer, shape]) + payload + bytes([form])

    def setup(pick=0):
        return bytes([3, pick])

    def forward(fate=1):
        return bytes([4, fate])

    def answer(mut=b"\x00", form=direct):
        return bytes([5]) + mut + bytes([form])

    def made_up(peer, value, kind, form=direct):
        return bytes([6, peer]) + value + bytes([kind, form])

    def sleep(step):
        return bytes([7, step])

    def invalidate(peer):
        return bytes([8, peer])

    def toggle():
        return bytes([9])

    write("peer_session_control", "peer_sets_up_sessions",
          request() + request() + establish() + request(0, 1) + establish(0, 1, form=block) +
          request(1, 0, form=block + 1) + establish(1, 0, variant=5) + establish(1, 0))
    write("peer_session_control", "host_sets_up_sessions",
          setup(0) + forward() + answer() + forward() + answer() + setup(0) + setup(1) + forward() +
          answer(form=block) + forward() + answer(form=block + 8))
    write("peer_session_control", "control_blocks_with_faults",
          b"".join(request(0, 2, form=f) for f in (130, 132, 133, 134, 135, 136, 137, 139)) +
          request(1, 3, form=0x94) + request(0, 3, form=0x94) + establish(0, 3, form=0x94))
    write("peer_session_control", "bad_establishments",
          request() + establish(0, 0, 1, b"\x07") + request() + establish(0, 0, 2, b"\x05\x00\x40\x01") +
          request(0, 1) + establish(0, 1, 3) + request(0, 2) + establish(0, 2, 4) + establish(1, 3) + request(0, 3) +
          sleep(215) + establish(0, 3))
    write("peer_session_control", "lost_late_and_timed_out",
          setup(1) + forward(0) + sleep(10) + forward(0) + sleep(20) + forward(1) + sleep(40) + answer() + sleep(210) +
          forward(1) + answer() + setup(1) + forward(1) + sleep(211) + answer())
    write("peer_session_control", "answered_twice_and_made_up",
          setup(0) + forward(3) + answer() + answer() + made_up(0, b"\x01" * 32, 1) + forward(3) + answer() + answer() +
          setup(1) + made_up(1, b"\x02" * 32, 0) + forward(1) + answer(b"\x05\x00\x30\x02"))
    write("peer_session_control", "invalidated_and_failing_link",
          setup(0) + toggle() + setup(1) + sleep(30) + toggle() + forward(1) + invalidate(0) + answer() + setup(0) +
          setup(0) + forward(1) + forward(1) + answer() + answer() + invalidate(1))
    write("peer_session_control", "odd_peers_and_frames",
          setup(2) + setup(3) + arbitrary(0, 0, u16(3) + b"\x00\x01\x02") + arbitrary(0, 1, b"\x09" * 32 + b"\x00") +
          arbitrary(1, 2, b"\x08" * 32 + b"\x01") + arbitrary(0, 3, u16(5) + b"hello" + b"\x00") +
          arbitrary(1, 0, u16(4200) + b"\x00" * 4200, form=block))


# ---- mailbox_delivery ---------------------------------------------------------------------
# First byte 0xFF: a live-only engine. A delivery's fault pick below 128 is none; from 128,
# pick % 10: 1 another relay, 2 no recipient, 3 a stranger, 4 a broken attempt, 5 a stored
# command, 6 stored for another, 7 an altered signature, 8 past its deadline, 9 altered.

def mailbox_delivery():
    chat_, foreign_chat, data_, foreign_data, chunk, signal_, media, garbage = range(8)

    def chat(sender=0, recipient=0, ident=0, body=b"hi", content=chat_):
        return bytes([0, sender, recipient, content, ident, len(body)]) + body

    def blob(content, data=b"abc", sender=0, recipient=0):
        return bytes([0, sender, recipient, content, len(data)]) + data

    def signal(kind=0, sender=0, recipient=0):
        return bytes([0, sender, recipient, signal_, kind])

    def deliver(index, keep=0, fault=None, mut=b""):
        return bytes([2, index, keep, 0 if fault is None else 128 + fault]) + mut

    def sleep(seconds):
        return bytes([3]) + u16(seconds)

    write("mailbox_delivery", "chats_receipted_and_redelivered",
          b"\x00" + chat() + deliver(0) + deliver(0) + chat(body=b"other") + deliver(1) + sleep(301) + deliver(1) +
          deliver(0))
    write("mailbox_delivery", "listener_does_not_keep",
          b"\x00" + chat(1, 1, 2) + deliver(0, keep=2) + deliver(0, keep=0) + deliver(0, keep=2) + chat(0, 0, 3) +
          deliver(1, keep=1) + deliver(1, keep=2))
    write("mailbox_delivery", "data_chunks_and_signals",
          b"\x00" + blob(data_) + blob(foreign_data) + blob(chunk, b"frame") + signal(0) + signal(3, recipient=1) +
          blob(media) + blob(garbage, b"\x00" * 12) + b"".join(deliver(k) for k in range(7)) + deliver(3, keep=1) +
          deliver(2))
    write("mailbox_delivery", "faulty_deliveries",
          b"\x00" + chat() + b"".join(deliver(0, fault=k) for k in range(1, 9)) + deliver(0))
    write("mailbox_delivery", "altered_attempts",
          b"\x00" + chat() + blob(data_) + deliver(0, fault=9, mut=b"\x05\x00\x20\x01") +
          deliver(1, fault=9, mut=b"\x06\x00\x10") + deliver(0, fault=9, mut=b"\x07\x00\x00\x01\x00") +
          deliver(1, fault=9, mut=b"\x00"))
    write("mailbox_delivery", "live_only_engine",
          b"\xff" + chat() + blob(data_) + blob(chunk) + deliver(0) + deliver(1) + deliver(2) +
          deliver(0, fault=9, mut=b"\x05\x00\x20\x01"))
    write("mailbox_delivery", "malformed_and_foreign_chats",
          b"\x00" + chat(body=b"\xff\xfe") + chat(content=foreign_chat) + chat(1, 1, content=foreign_chat) +
          deliver(0) + deliver(1) + deliver(2) + deliver(0))


# ---- costly_classification ----------------------------------------------------------------
# The setup byte: 1 + (s & 3) % 3 connections, bit 2 the first connection without a lane of its
# own, and a ceiling of 8 * (1 + (s >> 3) % 8) per hash. A built message's form: bit 0 live
# (misaddressed when bits 1 and 2 are set); plain from the second sender with bit 1, forged
# with bits 2 and 3, a relay command with bits 4 and 5 (1 bandwidth update, 2 peer joined,
# 3 peer-session control).

def costly_classification():
    express, express_claimed, mined, claimed, above, absurd = range(6)
    live, misaddressed, other_sender, forged = 1, 7, 2, 12
    bandwidth_update, peer_joined, session_control = 0x10, 0x20, 0x30

    def setup(connections=1, laneless=False, ceiling=8):
        return bytes([(connections - 1) | (4 if laneless else 0) | ((ceiling // 8 - 1) << 3)])

    def build(kind, form=0, bits=1, m=0, t=0, nonce=0, passes=0, filler=b""):
        params = {
            express: b"",
            express_claimed: bytes([bits]) + u16(nonce),
            mined: bytes([m, t]),
            claimed: bytes([bits - 1, m, t]) + u16(nonce),
            above: bytes([passes]) + u16(nonce),
            absurd: u16(nonce),
        }[kind]
        return bytes([0, form, kind]) + params + bytes([len(filler)]) + filler

    def garbage(data):
        return bytes([3, len(data)]) + data

    def altered(index, mut):
        return bytes([4, index]) + mut

    def resend(index):
        return bytes([5, index])

    def settle(connection=0):
        return bytes([6, connection])

    def stash(connection=0):
        return bytes([7, connection])

    def run(held=False, closing=0, dropping=0, filling=False):
        return bytes([8, (1 if held else 0) | (2 if filling else 0), closing, dropping])

    def lane(connection, how):
        return bytes([9, connection, how])

    close, reopen, laneless = 0, 1, 2

    write("costly_classification", "every_kind_of_proof_in_one_frame",
          setup() + build(express) + build(mined) + build(claimed, bits=16, nonce=7) + build(claimed, bits=1, nonce=3) +
          build(above, passes=1) + build(above) + build(absurd, nonce=1) + build(express_claimed, bits=30, nonce=9) +
          build(express, live) + build(mined, live) + build(claimed, live, bits=16) + build(above, live) +
          build(absurd, live) + settle())
    write("costly_classification", "absurd_claims_beside_valid_ones",
          setup(ceiling=64) + b"".join(build(absurd, form, nonce=k) for k, form in enumerate((0, live, other_sender))) +
          build(mined, m=56, t=0) + build(mined, live, m=0, t=7) + build(above, live, passes=1) + build(above) +
          build(claimed, bits=2, m=8, t=3, nonce=11) + settle())
    write("costly_classification", "more_proofs_than_a_lane_holds",
          setup(ceiling=16) + b"".join(build(claimed, k % 2, bits=1, m=k, t=k, nonce=k) for k in range(36)) + settle())
    write("costly_classification", "lanes_closed_and_frames_dropped_while_proofs_wait",
          setup(connections=3, ceiling=24) +
          b"".join(build(claimed, bits=1, nonce=k) for k in range(6)) + build(mined, live) + stash(0) +
          b"".join(build(mined, k % 2) for k in range(4)) + stash(1) +
          build(mined) + build(claimed, live, bits=1, nonce=5) + build(express) + stash(2) +
          b"".join(build(claimed, bits=1, nonce=20 + k) for k in range(34)) + stash(0) +
          run(held=True, closing=0b010, dropping=0b0100) + build(mined) + settle(1) + lane(1, reopen) + resend(3) +
          settle(1))
    write("costly_classification", "frames_sharing_a_lane",
          setup(connections=2, ceiling=32) + b"".join(build(claimed, k % 2, bits=1, nonce=k) for k in range(20)) +
          stash(0) + b"".join(build(mined, k % 2) for k in range(20)) + stash(0) +
          b"".join(build(claimed, bits=1, nonce=k) for k in range(5)) + stash(1) + run() +
          b"".join(resend(k) for k in range(0, 40, 3)) + stash(0) + resend(1) + stash(0) + run(held=True))
    write("costly_classification", "queue_filled_beside_frames_in_two_pieces",
          setup(ceiling=16) + b"".join(build(claimed, k % 2, bits=1, m=k, nonce=k) for k in range(40)) + stash() +
          b"".join(build(mined, k % 2) for k in range(6)) + stash() + resend(0) + stash() +
          run(held=True, filling=True) + b"".join(resend(k) for k in range(36)) + stash() + build(mined) + stash() +
          run(held=True, dropping=0b01, filling=True) + b"".join(resend(k) for k in range(20)) + stash() +
          run(held=True, closing=0b1, filling=True))
    write("costly_classification", "relay_commands_with_costly_proofs",
          setup(ceiling=32) + b"".join(build(kind, command) for kind in (mined, claimed, above, express)
                                       for command in (bandwidth_update, peer_joined, session_control)) +
          build(mined, bandwidth_update | forged) + build(mined) + settle() + resend(0) + resend(3) + stash() +
          build(absurd, bandwidth_update) + stash() + run(held=True, dropping=0b10))
    write("costly_classification", "closed_lane_then_a_new_one",
          setup(connections=2) + lane(0, close) + build(mined) + build(mined, live) + build(express) + settle(0) +
          resend(0) + resend(1) + resend(2) + settle(1) + lane(0, reopen) + resend(0) + resend(1) + settle(0) +
          lane(1, laneless) + resend(0) + build(claimed, bits=1) + settle(1))
    write("costly_classification", "connection_without_a_lane",
          setup(connections=2, laneless=True) + b"".join(build(mined, k % 2) for k in range(3)) + stash(0) +
          b"".join(build(claimed, bits=1, nonce=k) for k in range(3)) + stash(0) + build(mined) + stash(1) +
          run(held=True, closing=0b11, dropping=0b001) + build(mined, live) + settle(0))
    write("costly_classification", "forged_misaddressed_altered_and_garbage",
          setup(ceiling=16) + build(mined, forged) + build(mined, misaddressed) + build(mined) + build(mined, live) +
          garbage(b"\x00" * 12) + garbage(b"") + altered(2, b"\x05\x00\x40\x01") + altered(3, b"\x05\x00\x90\x80") +
          altered(2, b"\x06\x00\x60") + altered(3, b"\x07\x00\x00\x03abc") + resend(2) + resend(3) + settle() +
          build(claimed, forged, bits=1) + build(above, misaddressed) + resend(0) + settle())


def main():
    stream_cache()
    chat_inbound()
    peer_topology()
    session_envelope()
    peer_session_control()
    mailbox_delivery()
    costly_classification()


if __name__ == "__main__":
    main()
