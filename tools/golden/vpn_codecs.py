#!/usr/bin/python3
"""Golden buffers of the VPN engine's mesh payloads: KMVC control messages (classic and Home),
KMVP packet batches and KMHD directory frames.

Written slot by slot with python3-flatbuffers (no generated code) and identities from PyNaCl,
so the C++ codecs are checked against code they share nothing with. Buffers that the C++
encoders also produce are built in the order those encoders add their fields, so the bytes
must match exactly; the others (a classic request, a presence probe, hostile frames) are only
decoded.

Run: /usr/bin/python3 tools/golden/vpn_codecs.py   (writes mesh-vpn/tests/data/codecs/codecs.json
and seeds under mesh-vpn/fuzz/corpus/ for the decoders' fuzz targets)
"""

import base64
import ipaddress
import json
import os
import sys

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import Builder, table_vector  # noqa: E402  (C++-compatible vtable sharing)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "mesh-vpn", "tests", "data", "codecs", "codecs.json")

CAPABILITIES = 0x1F


def identity(seed):
    raw = bytes(nacl.signing.SigningKey(bytes([seed]) * 32).verify_key)
    return raw, base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def ident16(first):
    return bytes(range(first, first + 16))


def v4(text):
    return int(ipaddress.IPv4Address(text))


def v6(text):
    return ipaddress.IPv6Address(text).packed


def obj(b, slots, fields):
    """A table: fields are (slot, kind, value) in the order the C++ encoder adds them."""
    b.StartObject(slots)
    for slot, kind, value in fields:
        if value is None:
            continue
        if kind == "offset":
            b.PrependUOffsetTRelativeSlot(slot, value, 0)
        elif kind == "u8":
            b.PrependUint8Slot(slot, value, 0)
        elif kind == "bool":
            b.PrependBoolSlot(slot, value, False)
        elif kind == "u16":
            b.PrependUint16Slot(slot, value, 0)
        elif kind == "u16_ffff":
            b.PrependUint16Slot(slot, value, 0xFFFF)
        elif kind == "u32":
            b.PrependUint32Slot(slot, value, 0)
        elif kind == "u64":
            b.PrependUint64Slot(slot, value, 0)
        else:
            raise ValueError(kind)
    return b.EndObject()


def finish(b, root, identifier):
    b.Finish(root, file_identifier=identifier)
    return bytes(b.Output())


# --- KMVC -------------------------------------------------------------------------------
# ControlMessage slots: 0 kind, 1 tunnel_ip, 2 routes, 3 password, 4 message, 5 tunnel_ipv6,
# 6 ipv6_routes, 7 home_request, 8 home_accepted, 9 home_rejected.

def encode_routes(b, routes):
    """As the C++ route codec: the tables in list order, then the IPv4 and the IPv6 vector."""
    t4, t6 = [], []
    for text in routes:
        net = ipaddress.ip_network(text, strict=True)
        if net.version == 4:
            t4.append(obj(b, 2, [(0, "u32", int(net.network_address)), (1, "u8", net.prefixlen)]))
        else:
            address = b.CreateByteVector(net.network_address.packed)
            t6.append(obj(b, 2, [(0, "offset", address), (1, "u8", net.prefixlen)]))
    return (table_vector(b, t4) if t4 else None), (table_vector(b, t6) if t6 else None)


def classic_accepted(tunnel_v4, tunnel_v6):
    b = Builder(0)
    address = b.CreateByteVector(v6(tunnel_v6))
    text = b.CreateString("Connected")
    root = obj(b, 6, [(5, "offset", address), (4, "offset", text), (1, "u32", v4(tunnel_v4)), (0, "u8", 1)])
    return finish(b, root, b"KMVC")


def classic_rejected(message):
    b = Builder(0)
    text = b.CreateString(message)
    root = obj(b, 5, [(4, "offset", text), (0, "u8", 2)])
    return finish(b, root, b"KMVC")


def classic_request(v4_routes, v6_routes, password=None):
    b = Builder(0)
    t4 = [obj(b, 2, [(0, "u32", v4(a)), (1, "u8", p)]) for a, p in v4_routes]
    t6 = []
    for a, p in v6_routes:
        address = b.CreateByteVector(v6(a))
        t6.append(obj(b, 2, [(0, "offset", address), (1, "u8", p)]))
    r4 = table_vector(b, t4) if t4 else None
    r6 = table_vector(b, t6) if t6 else None
    pw = b.CreateString(password) if password is not None else None
    root = obj(b, 7, [(2, "offset", r4), (6, "offset", r6), (3, "offset", pw)])
    return finish(b, root, b"KMVC")


OPERATIONS = {"Initial": 1, "Replace": 2, "Renew": 3, "Probe": 5}
MODES = {"HomeOnly": 1, "HomeInternet": 2}


def home_request(r):
    """HomeRequest slots 0..14 in the order of the C++ request encoder."""
    b = Builder(0)
    attempt = b.CreateByteVector(bytes.fromhex(r["attempt_id"]))
    session = b.CreateByteVector(bytes.fromhex(r["session_id"])) if r.get("session_id") else None
    password = b.CreateString(r["access_password"]) if r.get("access_password") is not None else None
    request = obj(b, 15, [
        (1, "u64", r["supported_capabilities"]), (2, "u64", CAPABILITIES),
        (8, "u64", r["known_policy_generation"]), (14, "u64", r["directory_revision"]),
        (3, "offset", attempt), (7, "offset", session), (12, "offset", password),
        (0, "u16", 1), (4, "u8", OPERATIONS[r["operation"]]), (5, "u8", MODES[r["mode"]]),
        (6, "bool", r["strict_dns"]), (13, "bool", r["sharing_hidden"]),
    ])
    root = obj(b, 8, [(7, "offset", request)])
    return finish(b, root, b"KMVC")


def presence_probe(session, nonce, address, port, version=1, supported=CAPABILITIES, required=CAPABILITIES):
    b = Builder(0)
    s = b.CreateByteVector(session)
    n = b.CreateByteVector(nonce)
    a = b.CreateByteVector(address)
    request = obj(b, 15, [(1, "u64", supported), (2, "u64", required), (7, "offset", s), (9, "offset", n),
                          (10, "offset", a), (0, "u16", version), (11, "u16", port), (4, "u8", 4)])
    root = obj(b, 8, [(7, "offset", request)])
    return finish(b, root, b"KMVC")


DNS_KINDS = {"StrictHome": 1, "CurrentNetwork": 2, "HostFallback": 3}
INTERNET = {None: 0, "Available": 1, "Refused": 2}


def home_accepted(a):
    """HomeAccepted slots 0..23 in the order of the C++ acceptance encoder."""
    b = Builder(0)
    attempt = b.CreateByteVector(bytes.fromhex(a["attempt_id"]))
    session = b.CreateByteVector(bytes.fromhex(a["session_id"]))
    r4, r6 = encode_routes(b, a["routes"])
    h4, h6 = encode_routes(b, a["home_networks"])
    dns4 = next((v4(x) for x in a["virtual_dns"] if ":" not in x), None)
    dns6_text = next((x for x in a["virtual_dns"] if ":" in x), None)
    dns6 = b.CreateByteVector(v6(dns6_text)) if dns6_text else None
    host = b.CreateString(a["host_name"]) if a.get("host_name") is not None else None
    o = a.get("observation")
    fields = [(1, "u64", CAPABILITIES), (6, "u64", a["policy_generation"])]
    if o:
        fields += [(12, "u64", o["sequence"]), (13, "u64", o["query_ordinal"]), (18, "u64", o["age_millis"])]
    fields += [(2, "offset", attempt), (3, "offset", session), (7, "offset", r4), (8, "offset", r6),
               (9, "u32", dns4), (10, "offset", dns6), (19, "offset", h4), (20, "offset", h6),
               (22, "offset", host), (0, "u16", 1)]
    if o:
        code = o["response_code"]
        fields.append((17, "u16_ffff", 0xFFFF if code is None else code))
    fields += [(4, "u8", MODES[a["mode"]]), (5, "u8", DNS_KINDS[a["dns"]])]
    if o:
        failure = 0 if o["failure"] is None else o["failure"] + 1
        fields += [(11, "u8", 1), (14, "u8", 1 if o["transport"] == "UdpAndTcp" else 2),
                   (15, "u8", 2 if o["failed"] else 1), (16, "u8", failure)]
    fields += [(21, "u8", INTERNET[a.get("internet")]), (23, "bool", a["directory_available"])]
    accepted = obj(b, 24, fields)
    tunnel = b.CreateByteVector(v6(a["tunnel_ipv6"]))
    root = obj(b, 9, [(1, "u32", v4(a["tunnel_ip"])), (5, "offset", tunnel), (8, "offset", accepted),
                      (0, "u8", 1)])
    return finish(b, root, b"KMVC")


def home_rejected(r):
    b = Builder(0)
    attempt = b.CreateByteVector(bytes.fromhex(r["attempt_id"]))
    current = b.CreateByteVector(bytes.fromhex(r["current_session_id"])) if r.get("current_session_id") else None
    rejected = obj(b, 6, [(3, "u64", r["policy_generation"]), (0, "offset", attempt), (2, "offset", current),
                          (1, "u8", r["wire_reason"]), (4, "u8", r["wire_access_denial"]),
                          (5, "u8", r["wire_home_internet"])])
    message = b.CreateString(r["message"])
    root = obj(b, 10, [(4, "offset", message), (9, "offset", rejected), (0, "u8", 2)])
    return finish(b, root, b"KMVC")


def accepted_with_route_tables(count):
    """A Home acceptance (strict, Home-only) whose admitted routes are `count` /32 hosts plus the
    two resolver routes; 64 route tables pass the verifier, 65 do not."""
    routes = [f"192.168.{i // 256}.{i % 256}/32" for i in range(count - 2)]
    return home_accepted(dict(base_accepted(), routes=routes + ["10.77.0.1/32", "fd3a:51c8:92b4::1/128"],
                              observation=None, host_name=None))


def base_accepted():
    return dict(
        attempt_id=ident16(1).hex(), session_id=ident16(17).hex(), tunnel_ip="10.77.0.9",
        tunnel_ipv6="fd3a:51c8:92b4::9", policy_generation=7, mode="HomeOnly", dns="StrictHome",
        routes=["192.168.1.0/24", "10.77.0.1/32", "fd3a:51c8:92b4::1/128"], home_networks=[],
        virtual_dns=["10.77.0.1", "fd3a:51c8:92b4::1"], host_name="Living room", directory_available=True,
        internet=None, observation=dict(sequence=3, query_ordinal=9, transport="UdpOnly", failed=False,
                                        failure=None, response_code=3, age_millis=12345))


def kmvc_vectors():
    requests = [
        dict(name="initial", attempt_id=ident16(1).hex(), operation="Initial", mode="HomeOnly", strict_dns=True,
             session_id=None, known_policy_generation=0, access_password=None, sharing_hidden=False,
             directory_revision=4, supported_capabilities=0x3F),
        dict(name="renew", attempt_id=ident16(33).hex(), operation="Renew", mode="HomeInternet", strict_dns=False,
             session_id=ident16(17).hex(), known_policy_generation=7, access_password="p\u00e4ss word",
             sharing_hidden=True, directory_revision=0, supported_capabilities=CAPABILITIES),
    ]
    accepted = [
        dict(base_accepted(), name="strict_home_only"),
        dict(base_accepted(), name="host_fallback_internet", mode="HomeInternet", dns="HostFallback",
             routes=["0.0.0.0/0", "::/0"], home_networks=["192.168.1.0/24", "fd00:1::/64"], host_name=None,
             directory_available=False, internet="Refused",
             observation=dict(sequence=1, query_ordinal=1, transport="UdpAndTcp", failed=True, failure=0,
                              response_code=None, age_millis=0)),
    ]
    rejected = [
        dict(name="reconnect", message="Reconnect to the current Home session", attempt_id=ident16(1).hex(),
             reason="ReconnectRequired", current_session_id=ident16(17).hex(), policy_generation=7,
             wire_reason=9, wire_access_denial=0, wire_home_internet=0),
        dict(name="policy_pending", message="The home host is still confirming this device with Vantorel",
             attempt_id=ident16(2).hex(), reason="AccessDenied(Some(PolicyPending))", current_session_id=None,
             policy_generation=0, wire_reason=4, wire_access_denial=4, wire_home_internet=0),
        dict(name="lan_only", message="This home host allows only home network access", attempt_id=ident16(3).hex(),
             reason="HomeInternetRefused(HostLanOnly)", current_session_id=None, policy_generation=0,
             wire_reason=2, wire_access_denial=0, wire_home_internet=2),
    ]
    for r in requests:
        r["buffer"] = home_request(r).hex()
    for a in accepted:
        a["buffer"] = home_accepted(a).hex()
    for r in rejected:
        r["buffer"] = home_rejected(r).hex()
    return dict(
        classic_accepted=dict(tunnel_ip="10.77.0.5", tunnel_ipv6="fd3a:51c8:92b4::5",
                              buffer=classic_accepted("10.77.0.5", "fd3a:51c8:92b4::5").hex()),
        classic_rejected=dict(message="This gateway no longer accepts classic connections",
                              buffer=classic_rejected("This gateway no longer accepts classic connections").hex()),
        classic_request=dict(password="hunter2", routes=["0.0.0.0/0", "::/0"],
                             buffer=classic_request([("1.2.3.4", 0)], [("::", 0)], "hunter2").hex()),
        classic_request_65_routes=classic_request([("0.0.0.0", 0)] * 64, [("::", 0)]).hex(),
        classic_request_66_routes=classic_request([("0.0.0.0", 0)] * 65, [("::", 0)]).hex(),
        home_requests=requests,
        presence=dict(session_id=ident16(17).hex(), nonce=ident16(50).hex(), address="192.168.1.10", port=80,
                      buffer=presence_probe(ident16(17), ident16(50), bytes([192, 168, 1, 10]), 80).hex()),
        home_accepted=accepted,
        home_accepted_64_route_tables=accepted_with_route_tables(64).hex(),
        home_accepted_65_route_tables=accepted_with_route_tables(65).hex(),
        home_rejected=rejected,
    )


# --- KMVP -------------------------------------------------------------------------------

def packet(i, n):
    return bytes([0x45]) + bytes((i * 31 + k) % 256 for k in range(n - 1))


def packet_batch(packets):
    b = Builder(0)
    tables = []
    for p in packets:
        data = b.CreateByteVector(p)
        tables.append(obj(b, 1, [(0, "offset", data)]))
    vector = table_vector(b, tables)
    root = obj(b, 1, [(0, "offset", vector)])
    return finish(b, root, b"KMVP")


def kmvp_vectors():
    small = [packet(i, n) for i, n in enumerate([20, 60, 1500])]
    full = [packet(i, 1500) for i in range(32)]
    return dict(
        batches=[dict(packets=[p.hex() for p in ps], buffer=packet_batch(ps).hex()) for ps in (small, full)],
        batch_33=packet_batch([packet(i, 40) for i in range(33)]).hex(),
        batch_empty=packet_batch([]).hex(),
    )


# --- KMHD -------------------------------------------------------------------------------
# DirectoryFrame slots: 0 version, 1 payload_type, 2 payload.

def directory_frame(b, kind, payload):
    root = obj(b, 3, [(2, "offset", payload), (0, "u16", 1), (1, "u8", kind)])
    return finish(b, root, b"KMHD")


def directory(revision, sharing, members):
    b = Builder(0)
    tables = []
    for raw, name, role in members:
        ident = b.CreateByteVector(raw)
        text = b.CreateString(name)
        tables.append(obj(b, 3, [(1, "offset", text), (0, "offset", ident), (2, "u8", role + 1)]))
    vector = table_vector(b, tables)
    d = obj(b, 3, [(0, "u64", revision), (2, "offset", vector), (1, "u8", sharing + 1)])
    return directory_frame(b, 1, d)


def introduction_request(request_id, target_raw):
    b = Builder(0)
    rid = b.CreateByteVector(request_id)
    target = b.CreateByteVector(target_raw)
    t = obj(b, 2, [(1, "offset", target), (0, "offset", rid)])
    return directory_frame(b, 2, t)


def introduction_result(request_id, refusal):
    b = Builder(0)
    rid = b.CreateByteVector(request_id)
    t = obj(b, 2, [(0, "offset", rid), (1, "u8", refusal)])
    return directory_frame(b, 3, t)


def kmhd_vectors():
    host_raw, host = identity(1)
    recipient_raw, recipient = identity(2)
    a_raw, a = identity(3)
    b_raw, b = identity(4)
    members = [(a_raw, "Anna's phone", 0), (b_raw, "Laptop", 2)]
    return dict(
        host=host, recipient=recipient,
        directory=dict(revision=12, sharing=0, members=[dict(identity=a, display_name="Anna's phone", role=0),
                                                        dict(identity=b, display_name="Laptop", role=2)],
                       buffer=directory(12, 0, members).hex()),
        directory_unavailable=dict(revision=3, sharing=2, buffer=directory(3, 2, []).hex()),
        introduction_request=dict(request_id=ident16(80).hex(), target=a, sender=recipient,
                                  buffer=introduction_request(ident16(80), a_raw).hex()),
        introduction_result=dict(request_id=ident16(80).hex(), refusal=2,
                                 buffer=introduction_result(ident16(80), 2).hex()),
        directory_lists_recipient=directory(5, 0, [(recipient_raw, "Me", 1)]).hex(),
    )


def write_fuzz_seeds(vectors):
    k, p, d = vectors["kmvc"], vectors["kmvp"], vectors["kmhd"]
    seeds = {
        "kmvc_classic": [k["classic_accepted"]["buffer"], k["classic_rejected"]["buffer"], k["classic_request"]["buffer"],
                         k["classic_request_65_routes"]],
        "home_request": [r["buffer"] for r in k["home_requests"]] + [k["presence"]["buffer"]],
        "home_answer": [a["buffer"] for a in k["home_accepted"]] + [r["buffer"] for r in k["home_rejected"]],
        "kmvp_batch": [b["buffer"] for b in p["batches"]] + [p["batch_empty"]],
        "kmhd_directory": [d["directory"]["buffer"], d["directory_unavailable"]["buffer"],
                           d["introduction_request"]["buffer"], d["introduction_result"]["buffer"]],
    }
    for stem, buffers in seeds.items():
        folder = os.path.join(ROOT, "mesh-vpn", "fuzz", "corpus", stem)
        os.makedirs(folder, exist_ok=True)
        for i, buffer in enumerate(buffers):
            with open(os.path.join(folder, f"golden-{i}"), "wb") as f:
                f.write(bytes.fromhex(buffer))


def main():
    vectors = dict(kmvc=kmvc_vectors(), kmvp=kmvp_vectors(), kmhd=kmhd_vectors())
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(vectors, f, indent=1, ensure_ascii=False)
        f.write("\n")
    write_fuzz_seeds(vectors)
    print("wrote", OUT, "and the fuzz seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
