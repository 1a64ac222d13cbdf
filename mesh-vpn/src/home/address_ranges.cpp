#include "mesh_vpn/home/address_ranges.hpp"

#include <algorithm>

namespace mesh_vpn::home {

namespace {

bool spans_share_address(const AddressSpan& a, const AddressSpan& b) {
  return a.family == b.family && a.end >= b.start && b.end >= a.start;
}

// The number of spans whose (family, start) is at most (family, value).
std::size_t partition_point(std::span<const AddressSpan> spans, platform::net::IpFamily family,
                            platform::net::AddressValue value) {
  const auto at = std::partition_point(spans.begin(), spans.end(), [&](const AddressSpan& span) {
    return span.family < family || (span.family == family && span.start <= value);
  });
  return static_cast<std::size_t>(at - spans.begin());
}

std::vector<AddressSpan> network_spans(std::span<const platform::net::IpNet> networks) {
  std::vector<AddressSpan> spans;
  spans.reserve(networks.size());
  for (const platform::net::IpNet& network : networks) spans.push_back(AddressSpan::network(network));
  return spans;
}

}  // namespace

AddressSpan AddressSpan::network(const platform::net::IpNet& network) {
  return {network.family(), network.first().value(), network.last().value()};
}

AddressSpan AddressSpan::address(platform::net::IpAddr address) {
  return {address.family(), address.value(), address.value()};
}

AddressRanges AddressRanges::from_spans(std::vector<AddressSpan> spans) {
  AddressRanges out;
  if (spans.empty()) return out;
  std::sort(spans.begin(), spans.end());
  std::vector<AddressSpan> merged;
  merged.reserve(spans.size());
  for (const AddressSpan& span : spans) {
    if (!merged.empty() && spans_share_address(merged.back(), span)) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  out.spans_ = std::make_shared<const std::vector<AddressSpan>>(std::move(merged));
  return out;
}

AddressRanges AddressRanges::from_networks(std::span<const platform::net::IpNet> networks) {
  return from_spans(network_spans(networks));
}

std::span<const AddressSpan> AddressRanges::spans() const {
  if (!spans_) return {};
  return *spans_;
}

bool AddressRanges::contains(platform::net::IpAddr address) const {
  const auto all = spans();
  const platform::net::AddressValue value = address.value();
  const std::size_t k = partition_point(all, address.family(), value);
  if (k == 0) return false;
  const AddressSpan& span = all[k - 1];
  return span.family == address.family() && value <= span.end;
}

bool AddressRanges::intersects_network(const platform::net::IpNet& network) const {
  const auto all = spans();
  const AddressSpan wanted = AddressSpan::network(network);
  const std::size_t k = partition_point(all, wanted.family, wanted.end);
  if (k == 0) return false;
  const AddressSpan& span = all[k - 1];
  return span.family == wanted.family && span.end >= wanted.start;
}

namespace address_ranges {

bool networks_overlap(std::span<const platform::net::IpNet> networks) {
  if (networks.size() < 2) return false;
  std::vector<AddressSpan> spans = network_spans(networks);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
    if (spans_share_address(spans[i], spans[i + 1])) return true;
  }
  return false;
}

}  // namespace address_ranges

}  // namespace mesh_vpn::home
