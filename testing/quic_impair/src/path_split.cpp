#include "quic_impair/path_split.hpp"

#include <algorithm>
#include <cmath>

namespace quic_impair {

namespace path_split_detail {

// The chance on one of `hops` hops such that crossing them all meets it with `whole`.
double per_hop(double whole, unsigned hops) {
  return 1.0 - std::pow(1.0 - std::clamp(whole, 0.0, 1.0), 1.0 / static_cast<double>(hops));
}

}  // namespace path_split_detail

quic_sim::LinkConfig hop_of(const quic_sim::LinkConfig& whole, unsigned hops) {
  hops = std::max(hops, 1u);
  quic_sim::LinkConfig hop = whole;
  hop.delay = whole.delay / hops;
  hop.loss = path_split_detail::per_hop(whole.loss, hops);
  hop.reorder = path_split_detail::per_hop(whole.reorder, hops);
  hop.duplicate = path_split_detail::per_hop(whole.duplicate, hops);
  return hop;
}

}  // namespace quic_impair
