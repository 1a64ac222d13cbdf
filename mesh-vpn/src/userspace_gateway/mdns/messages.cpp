/*
 * Parses untrimmed packet bytes into questions and lays answers out as bytes again, keeping no
 * state between calls. On the multicast path, parse_query walks from the IP header through UDP to
 * the DNS message, and build_response wraps a responder's payload in fresh headers for the device.
 * On the unicast path, local_host_question yields an offset into the query, so
 * build_local_dns_response must be given the same query bytes. The small read and write helpers do
 * no bounds checks, which is why the parsers test lengths before each group of reads.
 */
#include "userspace_gateway/mdns/messages.hpp"

#include <algorithm>
#include <cstring>

#include "brastack/wire/checksum.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/udp.hpp"
#include "netstack_brastack/socket_address.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::userspace_gateway::mdns {

namespace messages_detail {

constexpr std::uint8_t UDP_PROTOCOL = 17;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t UDP_HEADER = 8;
constexpr std::size_t DNS_HEADER = 12;

// Network byte order, high byte first: 0x14 0xE9 reads as 5353. The caller must already know that
// at + 1 is inside the view.
std::uint16_t read_u16(platform::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
void write_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void append_u16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

// Reads 4 bytes for IPv4 or 16 for IPv6 starting at `at`; the caller's minimum packet size has to
// cover them.
platform::net::IpAddr address_at(platform::ByteView packet, std::size_t at, bool ipv6) {
  if (!ipv6) return platform::net::IpAddr::v4(packet[at], packet[at + 1], packet[at + 2], packet[at + 3]);
  platform::net::V6Octets octets{};
  std::memcpy(octets.data(), packet.data() + at, octets.size());
  return platform::net::IpAddr::v6(octets);
}

}  // namespace messages_detail

std::optional<MdnsQuery> parse_query(platform::ByteView packet) {
  using namespace messages_detail;
  if (packet.empty()) return std::nullopt;
  const unsigned version = packet[0] >> 4;
  std::size_t header = 0;
  bool ipv6 = false;
  platform::net::IpAddr group;
  if (version == 4) {
    // 28 is the shortest IPv4 header plus the UDP header, so the fixed offsets read here and just
    // below are in range before the real header length is known.
    if (packet.size() < 28 || packet[9] != UDP_PROTOCOL) return std::nullopt;
    if (address_at(packet, 16, false) != MDNS_GROUP_V4) return std::nullopt;
    header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // The low nibble counts 32-bit words, so options move the UDP header: 0x46 gives 24 bytes, and
    // the packet then needs at least 32.
    if (header < IPV4_HEADER || header + UDP_HEADER > packet.size()) return std::nullopt;
    group = MDNS_GROUP_V4;
  } else if (version == 6) {
    // Byte 6 must name UDP directly, so a packet with IPv6 extension headers is not recognised and
    // the header length can stay fixed at 40.
    if (packet.size() < 48 || packet[6] != UDP_PROTOCOL) return std::nullopt;
    if (address_at(packet, 24, true) != MDNS_GROUP_V6) return std::nullopt;
    header = IPV6_HEADER;
    ipv6 = true;
    group = MDNS_GROUP_V6;
  } else {
    return std::nullopt;
  }
  const platform::ByteView udp = packet.subspan(header);
  if (read_u16(udp, 2) != MDNS_PORT) return std::nullopt;
  const std::size_t udp_length = read_u16(udp, 4);
  // The UDP length decides where the payload ends: bytes after it are left out, while a length
  // below 8 would make the subtraction below wrap.
  if (udp_length < UDP_HEADER || udp_length > udp.size()) return std::nullopt;
  const platform::ByteView payload = udp.subspan(UDP_HEADER, udp_length - UDP_HEADER);
  // The size test comes first because the QR bit sits in the third byte of the DNS header; a set
  // bit marks a response.
  if (payload.size() < DNS_HEADER || (payload[2] & 0x80) != 0) return std::nullopt;
  MdnsQuery query;
  query.payload.assign(payload.begin(), payload.end());
  query.source = {address_at(packet, ipv6 ? 8 : 12, ipv6), read_u16(udp, 0)};
  query.destination = {group, MDNS_PORT};
  query.ipv6 = ipv6;
  return query;
}

std::optional<std::vector<std::uint8_t>> build_response(const platform::net::IpAddr& responder,
                                                        const platform::net::SocketAddr& device,
                                                        platform::ByteView payload, std::uint16_t mtu) {
  namespace wire = brastack::wire;
  if (responder.is_v4() != device.ip.is_v4()) return std::nullopt;
  const bool ipv6 = !responder.is_v4();
  // Both lengths stay within their 16-bit fields.
  if (payload.size() >= (ipv6 ? 65'488u : 65'508u)) return std::nullopt;
  const wire::ip::Address source = netstack_brastack::to_wire(responder);
  const wire::ip::Address destination = netstack_brastack::to_wire(device.ip);
  const auto ip = wire::ip::Repr::make(source, destination, wire::ip::PROTOCOL_UDP,
                                       wire::udp::HEADER_LEN + payload.size(), ANSWER_HOP_LIMIT);
  // The whole packet counts against the MTU: at 1280, an IPv6 payload may have 1280 - 40 - 8 =
  // 1232 bytes and an IPv4 one 1252.
  if (ip.buffer_len() > mtu) return std::nullopt;
  std::vector<std::uint8_t> packet(ip.buffer_len(), 0);
  wire::ChecksumCapabilities checksums;
  // The emitter skips the IPv4 header checksum because the flags are changed after it runs, which
  // would make an earlier sum wrong. The UDP checksum setting is left as it was.
  checksums.ipv4 = wire::Checksum::None;
  ip.emit(packet, checksums);
  if (!ipv6) {
    // The answer carries no flags, where the emitter sets don't-fragment; then the checksum.
    wire::write_u16(packet, 6, 0);
    wire::write_u16(packet, 10,
                    static_cast<std::uint16_t>(~wire::checksum::data(
                        platform::ByteView(packet.data(), wire::ipv4::HEADER_LEN))));
  }
  // The addresses are passed along because the UDP checksum also covers a pseudo-header built from
  // them.
  wire::udp::Repr{MDNS_PORT, device.port}.emit(std::span(packet).subspan(ip.header_len()), source, destination,
                                               payload, checksums);
  return packet;
}

std::optional<LocalHostQuestion> local_host_question(platform::ByteView query) {
  using namespace messages_detail;
  // Requires a full header, a clear QR bit and a question count of exactly 1, so the name can be
  // read straight after the header.
  if (query.size() < DNS_HEADER || (query[2] & 0x80) != 0 || read_u16(query, 4) != 1) return std::nullopt;
  std::string name;
  std::string_view last_label;
  std::size_t at = DNS_HEADER;
  // An offset rather than a view, since appending to the name may reallocate it. It also marks the
  // true label boundary: a single label holding the bytes "a.local" has size 7 and is refused
  // below.
  std::size_t last_start = 0;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const std::size_t length = query[at];
    if (length == 0) {
      ++at;
      break;
    }
    if (length >= 64) return std::nullopt;  // a compression pointer or a reserved type
    if (at + 1 + length > query.size()) return std::nullopt;
    const std::string_view label(reinterpret_cast<const char*>(query.data() + at + 1), length);
    if (!platform::is_valid_utf8(label)) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    last_start = name.size();
    name.append(label);
    at += 1 + length;
  }
  last_label = std::string_view(name).substr(last_start);
  // The size test rejects the root name's empty result and also guarantees that the comparison
  // with "local" covers exactly five characters.
  if (name.empty() || last_label.size() != 5) return std::nullopt;
  const bool local = std::equal(last_label.begin(), last_label.end(), "local", [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  if (!local || at + 4 > query.size()) return std::nullopt;
  const std::uint16_t qtype = read_u16(query, at);
  // The top bit of the class is ignored, as mDNS uses it to ask for a unicast reply: 0x8001 and
  // 0x0001 both pass.
  if ((read_u16(query, at + 2) & 0x7fff) != 1) return std::nullopt;
  return LocalHostQuestion{std::move(name), at + 4, qtype};
}

std::optional<std::vector<std::uint8_t>> build_local_dns_response(platform::ByteView query,
                                                                  const LocalHostQuestion& question,
                                                                  const std::vector<platform::net::IpAddr>& addresses,
                                                                  std::uint16_t mtu) {
  using namespace messages_detail;
  // 48 is the IPv6 plus UDP header size, used for both families; a smaller MTU gives 0 instead of
  // wrapping.
  const std::size_t budget = mtu >= 48 ? mtu - 48u : 0u;
  if (budget < question.question_end || query.size() < question.question_end) return std::nullopt;
  // Only the header and question are copied, so any further records in the query are dropped and
  // the counts below are rewritten to match.
  std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question.question_end));
  // QR and RA set, RD copied; opcode, AA, TC, Z and RCODE clear.
  const std::uint16_t flags = static_cast<std::uint16_t>(0x8080 | (read_u16(query, 2) & 0x0100));
  write_u16(answer, 2, flags);
  write_u16(answer, 4, 1);
  write_u16(answer, 6, 0);
  write_u16(answer, 8, 0);
  write_u16(answer, 10, 0);
  write_u16(answer, question.question_end - 2, 1);  // class exactly IN
  std::uint16_t records = 0;
  for (const auto& address : addresses) {
    // Type 255 takes both families, 1 only IPv4 and 28 only IPv6. Any other type still gets an
    // answer, with zero records.
    const bool wanted = question.qtype == 255 || (question.qtype == 1 && address.is_v4()) ||
                        (question.qtype == 28 && !address.is_v4());
    if (!wanted) continue;
    const auto data = address.bytes();
    // A record is 12 bytes plus its address, so 16 or 28. With an MTU of 1280 and "printer.local",
    // whose question ends at 31, 75 IPv4 records reach 1231 of the 1232 bytes and the next one
    // ends the loop.
    if (answer.size() + data.size() + 12 > budget) break;
    // 0xC00C is a compression pointer to offset 12, where the question's name starts right after
    // the header.
    answer.push_back(0xC0);
    answer.push_back(0x0C);
    append_u16(answer, address.is_v4() ? 1 : 28);
    append_u16(answer, 1);
    append_u16(answer, static_cast<std::uint16_t>(LOCAL_ANSWER_TTL >> 16));
    append_u16(answer, static_cast<std::uint16_t>(LOCAL_ANSWER_TTL));
    append_u16(answer, static_cast<std::uint16_t>(data.size()));
    answer.insert(answer.end(), data.begin(), data.end());
    ++records;
  }
  // The answer count is known only now, after filtering and the size limit, and replaces the zero
  // written earlier.
  write_u16(answer, 6, records);
  return answer;
}

}  // namespace mesh_vpn::userspace_gateway::mdns
