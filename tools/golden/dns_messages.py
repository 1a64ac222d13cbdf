#!/usr/bin/python3
"""Seeds for the DNS fuzz targets of mesh-vpn, written by python3-dnspython (code the strict
codec shares nothing with): queries and responses with the record types the codec checks,
compressed names, EDNS, multicast DNS answers for ".local" names, and DNS-over-TCP streams.

Run: /usr/bin/python3 tools/golden/dns_messages.py   (writes mesh-vpn/fuzz/corpus/dns_*/)
"""

import os
import struct

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "mesh-vpn", "fuzz", "corpus")


def query(name, rdtype, ident, edns=None):
    message = dns.message.make_query(name, rdtype, use_edns=edns is not None, payload=edns or 512)
    message.id = ident
    return message


def response_to(q, records, authority=(), rcode=0, flags=0):
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    r.flags |= flags
    for name, ttl, rdtype, text in records:
        r.answer.append(dns.rrset.from_text(name, ttl, "IN", rdtype, text))
    for name, ttl, rdtype, text in authority:
        r.authority.append(dns.rrset.from_text(name, ttl, "IN", rdtype, text))
    return r


def messages():
    q = query("nas.home.arpa.", "A", 0x1111)
    yield "query", q.to_wire()
    yield "query-edns-8192", query("nas.home.arpa.", "AAAA", 0x1112, 8192).to_wire()
    yield "answer-a", response_to(q, [("nas.home.arpa.", 300, "A", "192.168.1.10"),
                                      ("nas.home.arpa.", 300, "A", "192.168.1.11")]).to_wire()
    yield "answer-cname-mx", response_to(
        query("www.home.arpa.", "MX", 0x2222),
        [("www.home.arpa.", 60, "CNAME", "host.home.arpa."),
         ("host.home.arpa.", 60, "MX", "10 mail.home.arpa.")]).to_wire()
    yield "nxdomain-soa", response_to(
        query("none.home.arpa.", "A", 0x3333), [],
        [("home.arpa.", 60, "SOA", "ns.home.arpa. admin.home.arpa. 1 3600 600 86400 60")], rcode=3).to_wire()
    yield "answer-txt-srv", response_to(
        query("_ipp._tcp.home.arpa.", "SRV", 0x4444),
        [("_ipp._tcp.home.arpa.", 60, "SRV", "0 0 631 printer.home.arpa."),
         ("_ipp._tcp.home.arpa.", 60, "TXT", '"txtvers=1" "note=hall"')]).to_wire()
    yield "answer-nsec-rrsig", response_to(
        query("home.arpa.", "NSEC", 0x5555),
        [("home.arpa.", 60, "NSEC", "a.home.arpa. A NS SOA MX TXT AAAA RRSIG NSEC"),
         ("home.arpa.", 60, "RRSIG", "NSEC 8 2 60 20300101000000 20200101000000 1234 home.arpa. AQID")]).to_wire()
    yield "answer-https", response_to(
        query("web.home.arpa.", "HTTPS", 0x6666),
        [("web.home.arpa.", 60, "HTTPS", '1 . alpn="h2,h3" port=8443')]).to_wire()
    servfail = response_to(query("slow.home.arpa.", "A", 0x7777, 1232), [], rcode=2)
    yield "servfail-edns", servfail.to_wire()
    yield "truncated", response_to(q, [], flags=dns.flags.TC).to_wire()


def local_pairs():
    for qtype, addresses in (("A", ["192.168.1.20", "169.254.3.4", "10.0.0.7"]),
                             ("AAAA", ["fe80::1", "fd00::20", "2001:db8::5"])):
        q = query("printer.local.", qtype, 0)
        q.flags = 0
        r = dns.message.make_response(q)
        r.flags = dns.flags.QR | dns.flags.AA
        for address in addresses:
            r.answer.append(dns.rrset.from_text("printer.local.", 120, "IN", qtype, address))
        yield "local-" + qtype.lower(), q.to_wire(), r.to_wire()


def write(stem, name, data):
    folder = os.path.join(CORPUS, stem)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    stream = b""
    for name, wire in messages():
        write("dns_message", name, wire)
        stream += struct.pack(">H", len(wire)) + wire
    for name, q, r in local_pairs():
        write("dns_message", name + "-response", r)
        write("dns_local_answer", name, struct.pack(">H", len(q)) + q + r)
    # Piece sizes 1, 2 and 64 over a stream of framed messages; one stream ends in a zero length.
    for piece in (0, 1, 63):
        write("dns_tcp_frames", "stream-%d" % (piece + 1), bytes([piece]) + stream)
    write("dns_tcp_frames", "zero-length", bytes([7]) + stream[:40] + b"\x00\x00" + stream[40:80])


if __name__ == "__main__":
    main()
