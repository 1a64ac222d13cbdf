#pragma once
// Sets of addresses as sorted, disjoint intervals, answering "is this address in the set"
// and "does this network share an address with the set" by binary search, without
// allocating. Every Home packet asks one of these questions.

#include <memory>
#include <span>
#include <vector>

#include "platform/net/ip.hpp"

namespace mesh_vpn::home {

// One closed interval of addresses of one family; spans order by family, start, end.
struct AddressSpan {
  platform::net::IpFamily family = platform::net::IpFamily::V4;
  platform::net::AddressValue start = 0;
  platform::net::AddressValue end = 0;

  // The span of a network (of its canonical form when it carries host bits).
  static AddressSpan network(const platform::net::IpNet& network);
  static AddressSpan address(platform::net::IpAddr address);

  friend auto operator<=>(const AddressSpan&, const AddressSpan&) = default;
  friend bool operator==(const AddressSpan&, const AddressSpan&) = default;
};

// An immutable, shared list of spans, sorted, in which no two spans of a family share an
// address. Copies share the list; an empty set matches nothing.
class AddressRanges {
 public:
  AddressRanges() = default;
  // Sorts the spans and merges those that share an address (spans that only touch stay apart).
  static AddressRanges from_spans(std::vector<AddressSpan> spans);
  static AddressRanges from_networks(std::span<const platform::net::IpNet> networks);

  bool contains(platform::net::IpAddr address) const;
  // Whether at least one address of the network lies in the set.
  bool intersects_network(const platform::net::IpNet& network) const;

  std::span<const AddressSpan> spans() const;

 private:
  std::shared_ptr<const std::vector<AddressSpan>> spans_;
};

namespace address_ranges {

// Whether any two networks of the list share an address (equal networks and a network with
// one of its subnets do).
bool networks_overlap(std::span<const platform::net::IpNet> networks);

}  // namespace address_ranges

}  // namespace mesh_vpn::home
