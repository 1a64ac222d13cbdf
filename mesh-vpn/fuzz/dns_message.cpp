// DNS messages arrive from devices (queries), from the home resolver and from anyone on the
// home network (multicast DNS). Every reading and every answer built from a message must
// stay within the strict rules, whatever the bytes.

#include <cstddef>
#include <cstdint>

#include "userspace_stack/dns_message.hpp"

namespace dns_message_fuzz {

namespace dm = mesh_vpn::userspace_stack::dns_message;

bool normal_name(const dm::DnsName& name) {
  if (name.empty() || name.size() > dm::DNS_NAME_MAX || name.back() != 0) return false;
  std::size_t at = 0;
  while (name[at] != 0) {
    if (name[at] > 63) return false;
    for (std::size_t i = at + 1; i <= at + name[at]; ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') return false;
    }
    at += std::size_t{name[at]} + 1;
    if (at >= name.size()) return false;
  }
  return at + 1 == name.size();
}

// Names read one after another through one parser, from where the previous one ended.
void read_names(platform::ByteView message) {
  dm::DnsMessageParser parser(message);
  std::size_t position = dm::DNS_HEADER_LEN;
  for (int reads = 0; reads < 64 && position < message.size(); ++reads) {
    const auto read = parser.read_name_at(position);
    if (!read) {
      ++position;
      continue;
    }
    if (!normal_name(read->name) || read->end <= position || read->end > message.size()) __builtin_trap();
    position = read->end;
  }
}

}  // namespace dns_message_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dm = mesh_vpn::userspace_stack::dns_message;
  const platform::ByteView message(data, size);
  dns_message_fuzz::read_names(message);

  // The clamp hands back the message or a copy differing only in the payload size, and a
  // clamped message stays as it is.
  const auto clamped = dm::with_edns_udp_payload_within(message, 0, 4096);
  if (clamped.bytes().size() != size) __builtin_trap();
  if (clamped.is_copy()) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i < size; ++i) differing += clamped.bytes()[i] != data[i] ? 1 : 0;
    if (differing == 0 || differing > 2) __builtin_trap();
    if (dm::with_edns_udp_payload_within(clamped.bytes(), 0, 4096).is_copy()) __builtin_trap();
  }

  const auto parsed = dm::parse_dns_message(message);
  if (!parsed) {
    if (dm::validate_query(message)) __builtin_trap();
    return 0;
  }
  for (const auto& question : parsed->questions) {
    if (!dns_message_fuzz::normal_name(question.name)) __builtin_trap();
  }
  if (parsed->response_code() > 4095) __builtin_trap();

  // A query that validates gets a SERVFAIL that parses and answers it with code 2.
  if (!dm::validate_query(message)) return 0;
  const auto servfail = dm::server_failure_response(message);
  if (!servfail) __builtin_trap();
  const auto observed = dm::observed_response(message, *servfail);
  if (!observed || observed->response_code != 2 || !observed->failed || !observed->validate()) __builtin_trap();
  // A message answers itself only when it is a response, which a valid query is not.
  if (dm::observed_response(message, message)) __builtin_trap();
  return 0;
}
