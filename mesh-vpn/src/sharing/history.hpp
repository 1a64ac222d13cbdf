#pragma once
// The last 32 transfers that ended, by the order in which they were first seen: when a 33rd
// is recorded, the one seen first goes, even if it ended last.

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sharing/status.hpp"

namespace mesh_vpn::sharing::history {

using status::SharingTransfer;
using status::TransferId;

inline constexpr std::size_t HISTORY_LIMIT = 32;

class History {
 public:
  // Stores the transfer under its first-seen sequence; the evicted transfer's id, if any.
  std::optional<TransferId> record(std::uint64_t sequence, SharingTransfer transfer);
  bool contains(const TransferId& id) const { return by_id_.contains(id); }
  std::size_t size() const { return by_id_.size(); }
  // From the highest sequence to the lowest.
  void append_newest_first(std::vector<SharingTransfer>& out) const;

 private:
  std::unordered_map<TransferId, std::pair<std::uint64_t, SharingTransfer>> by_id_;
  std::map<std::uint64_t, TransferId> by_sequence_;
};

}  // namespace mesh_vpn::sharing::history
