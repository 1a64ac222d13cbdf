// Datagrams from the kernel's routing socket: change notices and the link, address and route
// dumps of the interface inventory. The seeds are datagrams the kernel sent for a veth pair.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "home_setup/inventory_rules.hpp"
#include "home_setup/netlink_messages.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace netlink = mesh_vpn::home_setup::netlink;
  const std::span<const std::uint8_t> datagram(data, size);
  (void)netlink::is_interface_change(datagram);

  // The dump reader takes only the answers to its own request: use the first message's.
  std::uint32_t sequence = 0;
  if (size >= 12) std::memcpy(&sequence, data + 8, sizeof(sequence));
  netlink::DumpRecords records;
  (void)netlink::read_dump_datagram(datagram, sequence, records);
  if (records.size() > netlink::DUMP_RECORDS_MAX + 1) __builtin_trap();
  for (const netlink::LinkRecord& link : records.links) {
    if (link.index == 0 || link.name.empty() || link.name.size() > 15 || !platform::is_valid_utf8(link.name)) {
      __builtin_trap();
    }
  }

  // Whatever addresses arrive, the inventory keeps its bounds or refuses.
  mesh_vpn::home_setup::SystemInterface interface;
  for (const netlink::AddressRecord& record : records.addresses) {
    if (record.index == 0 || record.prefix > record.address.bit_width()) __builtin_trap();
    (record.address.is_v4() ? interface.ipv4 : interface.ipv6).push_back({record.address, record.prefix});
  }
  const auto taken = mesh_vpn::home_setup::inventory::interface_networks(interface);
  if (taken && (taken->addresses.size() > mesh_vpn::home_setup::INVENTORY_ADDRESSES_MAX ||
                taken->networks.size() > mesh_vpn::home_setup::INVENTORY_NETWORKS_MAX)) {
    __builtin_trap();
  }
  return 0;
}
