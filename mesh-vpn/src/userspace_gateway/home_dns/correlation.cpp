#include "userspace_gateway/home_dns/correlation.hpp"

#include "platform/blake3.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace dm = userspace_stack::dns_message;

std::optional<DnsCorrelationKey> correlation_key(platform::ByteView message, bool expected_qr) {
  if (message.size() < dm::DNS_HEADER_LEN) return std::nullopt;
  const auto flags = static_cast<std::uint16_t>((message[2] << 8) | message[3]);
  if (((flags & dm::DNS_FLAG_QR) != 0) != expected_qr) return std::nullopt;
  if (message[4] != 0 || message[5] != 1) return std::nullopt;
  // A fresh parser has read no name, so the question cannot be compressed.
  dm::DnsMessageParser parser(message);
  const auto question = parser.read_question();
  if (!question) return std::nullopt;
  std::uint8_t fields[6];
  fields[0] = static_cast<std::uint8_t>(question->name.size() >> 8);
  fields[1] = static_cast<std::uint8_t>(question->name.size());
  fields[2] = static_cast<std::uint8_t>(question->qtype >> 8);
  fields[3] = static_cast<std::uint8_t>(question->qtype);
  fields[4] = static_cast<std::uint8_t>(question->qclass >> 8);
  fields[5] = static_cast<std::uint8_t>(question->qclass);
  platform::blake3::Hasher hasher;
  hasher.update(platform::ByteView(fields, 2));
  hasher.update(question->name);
  hasher.update(platform::ByteView(fields + 2, 4));
  DnsCorrelationKey key;
  key.id = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
  key.opcode = flags & dm::DNS_FLAG_OPCODE;
  key.question_digest = hasher.finalize();
  return key;
}

std::expected<home::HomeDnsObservedResult, VpnError> observed_correlated_response(platform::ByteView response) {
  const auto parsed = dm::parse_dns_message(response);
  if (!parsed || (parsed->flags & dm::DNS_FLAG_QR) == 0 || parsed->questions.size() != 1) {
    return std::unexpected(VpnError::protocol("Home DNS response is malformed"));
  }
  return dm::observed_result(*parsed);
}

VpnError cancelled() { return VpnError::state("Home DNS forwarding was cancelled"); }

}  // namespace mesh_vpn::userspace_gateway::home_dns
