// A device's query to the gateway's virtual resolver may be answered by the gateway itself
// with an empty AAAA answer; the same bytes, read as text, stand in for a resolver file.
//
// Oracles: nothing crashes or reads out of bounds; an empty answer is the query's header and
// first question with QR and RA set, RD kept, no records, and only for one AAAA question; at
// most four nameservers are read from any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "userspace_gateway/dns/servers.hpp"
#include "userspace_gateway/dns/upstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView query(data, size);
  if (const auto answer = mesh_vpn::userspace_gateway::dns::empty_aaaa_response(query)) {
    const auto& bytes = *answer;
    if (bytes.size() < 17 || bytes.size() > size) __builtin_trap();
    if (bytes[0] != data[0] || bytes[1] != data[1]) __builtin_trap();
    if (bytes[2] != (0x80 | (data[2] & 0x01)) || bytes[3] != 0x80) __builtin_trap();
    if (bytes[4] != 0 || bytes[5] != 1) __builtin_trap();
    for (std::size_t k = 6; k < 12; ++k) {
      if (bytes[k] != 0) __builtin_trap();
    }
    for (std::size_t k = 12; k < bytes.size(); ++k) {
      if (bytes[k] != data[k]) __builtin_trap();
    }
    if (bytes[bytes.size() - 4] != 0 || bytes[bytes.size() - 3] != 28) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mesh_vpn::userspace_gateway::dns::parse_resolv_conf(text).size() > 4) __builtin_trap();
  return 0;
}
