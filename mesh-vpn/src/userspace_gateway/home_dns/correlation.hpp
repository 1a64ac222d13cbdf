#pragma once
// Pairing a DNS query with its response by one lookup: the ID, the OPCODE bits and a digest
// of the one question, read without parsing the rest of the message.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

struct DnsCorrelationKey {
  std::uint16_t id = 0;
  std::uint16_t opcode = 0;  // the flags word AND 0x7800
  // BLAKE3 of the question: name length (2 bytes), normalized name, QTYPE, QCLASS.
  std::array<std::uint8_t, 32> question_digest{};

  friend auto operator<=>(const DnsCorrelationKey&, const DnsCorrelationKey&) = default;
  friend bool operator==(const DnsCorrelationKey&, const DnsCorrelationKey&) = default;
};

// The key of a query (expected_qr false) or a response (true): nothing when the QR bit
// differs, the message is shorter than a header, QDCOUNT is not 1 or the question cannot be
// read. Nothing after the question is looked at.
std::optional<DnsCorrelationKey> correlation_key(platform::ByteView message, bool expected_qr);

// The observed result of a response matched by key: it must parse strictly, have QR set and
// one question, else Protocol "Home DNS response is malformed".
std::expected<home::HomeDnsObservedResult, VpnError> observed_correlated_response(platform::ByteView response);

// State "Home DNS forwarding was cancelled".
VpnError cancelled();

}  // namespace mesh_vpn::userspace_gateway::home_dns

template <>
struct std::hash<mesh_vpn::userspace_gateway::home_dns::DnsCorrelationKey> {
  std::size_t operator()(const mesh_vpn::userspace_gateway::home_dns::DnsCorrelationKey& key) const noexcept {
    // The digest is uniform already; its first bytes mixed with the header fields suffice.
    std::size_t out = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) out = (out << 8) | key.question_digest[i];
    return out ^ (std::size_t{key.id} << 16) ^ key.opcode;
  }
};
