/*
 * Keeps an id map and a sequence map in step, so lookup goes by id and eviction by sequence.
 */
#include "sharing/history.hpp"

namespace mesh_vpn::sharing::history {

std::optional<TransferId> History::record(std::uint64_t sequence, SharingTransfer transfer) {
  const TransferId id = transfer.id;
  // Drops the old sequence of an id recorded again; otherwise two sequences would name one
  // transfer, and evicting the first would leave the second without its entry.
  if (auto found = by_id_.find(id); found != by_id_.end()) by_sequence_.erase(found->second.first);
  by_id_.insert_or_assign(id, std::make_pair(sequence, std::move(transfer)));
  by_sequence_.insert_or_assign(sequence, id);
  if (by_sequence_.size() <= HISTORY_LIMIT) return std::nullopt;
  const TransferId evicted = by_sequence_.begin()->second;
  by_sequence_.erase(by_sequence_.begin());
  by_id_.erase(evicted);
  return evicted;
}

void History::append_newest_first(std::vector<SharingTransfer>& out) const {
  for (auto it = by_sequence_.rbegin(); it != by_sequence_.rend(); ++it) out.push_back(by_id_.at(it->second).second);
}

}  // namespace mesh_vpn::sharing::history
