#include "home_lan/dns_wire.hpp"

#include <algorithm>

namespace home_lan {

namespace dns_wire_detail {

void put_u16(WireBytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t get_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace dns_wire_detail

WireBytes wire_labels(std::string_view dotted) {
  WireBytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    const std::string_view label = dotted.substr(start, dot - start);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  return out;
}

WireBytes wire_name(std::string_view dotted) {
  WireBytes out = wire_labels(dotted);
  out.push_back(0);
  return out;
}

WireBytes wire_pointer(std::uint16_t offset) {
  return {static_cast<std::uint8_t>(0xc0 | (offset >> 8)), static_cast<std::uint8_t>(offset)};
}

WireBytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  WireBytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

DnsWriter::DnsWriter(std::uint16_t id, std::uint16_t flags) {
  dns_wire_detail::put_u16(bytes_, id);
  dns_wire_detail::put_u16(bytes_, flags);
  bytes_.resize(12, 0);
}

void DnsWriter::bump(std::size_t offset) {
  const auto value = static_cast<std::uint16_t>(dns_wire_detail::get_u16(bytes_, offset) + 1);
  bytes_[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value);
}

DnsWriter& DnsWriter::question(std::span<const std::uint8_t> name, std::uint16_t qtype, std::uint16_t qclass) {
  bytes_.insert(bytes_.end(), name.begin(), name.end());
  dns_wire_detail::put_u16(bytes_, qtype);
  dns_wire_detail::put_u16(bytes_, qclass);
  bump(4);
  return *this;
}

DnsWriter& DnsWriter::record(Section section, std::span<const std::uint8_t> owner, std::uint16_t rtype,
                             std::uint16_t rclass, std::uint32_t ttl, std::span<const std::uint8_t> rdata) {
  bytes_.insert(bytes_.end(), owner.begin(), owner.end());
  dns_wire_detail::put_u16(bytes_, rtype);
  dns_wire_detail::put_u16(bytes_, rclass);
  dns_wire_detail::put_u16(bytes_, static_cast<std::uint16_t>(ttl >> 16));
  dns_wire_detail::put_u16(bytes_, static_cast<std::uint16_t>(ttl));
  dns_wire_detail::put_u16(bytes_, static_cast<std::uint16_t>(rdata.size()));
  bytes_.insert(bytes_.end(), rdata.begin(), rdata.end());
  bump(4 + 2 * static_cast<std::size_t>(section));
  return *this;
}

DnsWriter& DnsWriter::opt(std::uint16_t udp_payload, std::uint8_t extended_rcode,
                          std::span<const std::uint8_t> options) {
  const std::uint8_t root[] = {0};
  return record(Section::Additional, root, 41, udp_payload, std::uint32_t{extended_rcode} << 24, options);
}

DnsWriter& DnsWriter::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

DnsWriter& DnsWriter::counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  WireBytes header;
  for (const std::uint16_t count : {qd, an, ns, ar}) dns_wire_detail::put_u16(header, count);
  std::copy(header.begin(), header.end(), bytes_.begin() + 4);
  return *this;
}

WireBytes wire_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  return DnsWriter(id, WIRE_RD).question(wire_name(name), qtype).bytes();
}

bool read_wire_header(std::span<const std::uint8_t> message, WireHeader& out) {
  if (message.size() < 12) return false;
  out.id = dns_wire_detail::get_u16(message, 0);
  out.flags = dns_wire_detail::get_u16(message, 2);
  out.qdcount = dns_wire_detail::get_u16(message, 4);
  out.ancount = dns_wire_detail::get_u16(message, 6);
  out.nscount = dns_wire_detail::get_u16(message, 8);
  out.arcount = dns_wire_detail::get_u16(message, 10);
  return true;
}

std::size_t wire_first_question_end(std::span<const std::uint8_t> message) {
  std::size_t at = 12;
  while (at < message.size() && message[at] != 0) {
    if ((message[at] & 0xc0) != 0) return 0;  // compressed or reserved: not for these helpers
    at += std::size_t{message[at]} + 1;
  }
  if (at >= message.size() || message.size() - at < 5) return 0;
  return at + 5;
}

}  // namespace home_lan
