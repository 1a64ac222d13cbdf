#pragma once
// Coverage of terminal relays while planning an owner's circuits: which first relays and
// which inner relays the owner's circuits to each terminal already use, so that planning
// reaches every terminal and, where the graph allows, through two first hops whose inner
// relays differ.

#include <string>
#include <unordered_map>

#include "platform/seeded_hash.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/routing/flow_net.hpp"

namespace relay_lib::circuit::maintenance {

struct TargetCoverage {
  routing::flow_net::IdentitySet first_hops;  // path position 1 of circuits ending here
  routing::flow_net::IdentitySet inner_hops;  // relays strictly between position 1 and the terminal
};

using CoverageMap = std::unordered_map<std::string, TargetCoverage, platform::SeededHash, std::equal_to<>>;

// Adds a path of at least two nodes to the coverage of its terminal; for a two-node path
// the first hop is the terminal itself.
void cover(CoverageMap& coverage, const NodePath& path);

// Whether the path runs through an inner relay that its terminal's coverage already uses.
bool shares_inner_hop(const CoverageMap& coverage, const NodePath& path);

}  // namespace relay_lib::circuit::maintenance
