// A device's packet read as an mDNS question for the gateway's bridge, and its bytes read as
// a unicast ".local" question answered with a fixed address list.
//
// Oracles: nothing crashes or reads out of bounds; a recognised question's payload lies
// inside the packet and has QR clear; a local question ends inside the query, and its
// answer keeps the query's ID, stays within the MTU's budget and counts only the records
// it holds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "userspace_gateway/mdns/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mdns = mesh_vpn::userspace_gateway::mdns;
  const platform::ByteView bytes(data, size);
  if (const auto query = mdns::parse_query(bytes)) {
    if (query->payload.size() < 12 || query->payload.size() + 28 > size) __builtin_trap();
    if ((query->payload[2] & 0x80) != 0 || query->destination.port != 5353) __builtin_trap();
  }
  if (const auto question = mdns::local_host_question(bytes)) {
    if (question->question_end > size || question->name.empty()) __builtin_trap();
    static const std::vector<platform::net::IpAddr> addresses = {
        platform::net::IpAddr::v4(192, 168, 1, 20), platform::net::IpAddr::v4(192, 168, 1, 21),
        platform::net::IpAddr::v6_groups({0xfd00, 0, 0, 0, 0, 0, 0, 0x20})};
    for (const std::uint16_t mtu : {std::uint16_t{0}, std::uint16_t{120}, std::uint16_t{1500}}) {
      const auto answer = mdns::build_local_dns_response(bytes, *question, addresses, mtu);
      if (!answer) continue;
      if (answer->size() + 48 > mtu || (*answer)[0] != data[0] || (*answer)[1] != data[1]) __builtin_trap();
      const std::size_t records = static_cast<std::size_t>((*answer)[6] << 8 | (*answer)[7]);
      if (records > 3 || answer->size() < question->question_end + records * 16) __builtin_trap();
    }
  }
  return 0;
}
