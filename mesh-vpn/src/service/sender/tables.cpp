/*
 * Hashes flow keys and keeps the table of targets that have buckets or flags set. An entry is
 * taken from a free stack on first use, found again through a hash index that confirms the text,
 * and returned to the stack once its lists are empty and no flag is set. Callers hold entry
 * indexes, which stay valid until that release.
 */
#include "service/sender/tables.hpp"

#include <cassert>

namespace mesh_vpn::service::sender {

std::uint64_t FlowKeyHash::operator()(const FlowKey& key) const {
  // Flow, session and class in one keyed pass; the target text keyed on its own.
  std::array<std::uint8_t, packet::queue_flow::QueueFlow::KEY_BYTES + 1 + ::mesh_vpn::home::HOME_ID_LEN + 1> bytes{};
  const auto flow = key.flow.key_bytes();
  std::size_t at = 0;
  for (const auto byte : flow) bytes[at++] = byte;
  bytes[at++] = key.session ? 1 : 0;
  if (key.session) {
    for (const auto byte : key.session->bytes()) bytes[at++] = byte;
  } else {
    // Skipped bytes stay zero, so the class byte keeps its position; the flag before them
    // separates no session from an all-zero one.
    at += ::mesh_vpn::home::HOME_ID_LEN;
  }
  bytes[at] = key.dns ? 1 : 0;
  const std::uint64_t text = key.target ? hash_(std::string_view(*key.target)) : 0;
  return hash_(bytes) ^ (text * 0x9e3779b97f4a7c15ull + (text >> 29));
}

TargetTable::TargetTable() : entries_(CAPACITY) {
  // Filled in descending order so that entry 0 is handed out first.
  for (std::size_t i = 0; i < CAPACITY; ++i) free_[i] = static_cast<Index>(CAPACITY - 1 - i);
  free_size_ = CAPACITY;
}

Index TargetTable::find(const Target& target) const {
  const std::uint64_t hash = hash_(std::string_view(*target));
  return index_.find(hash, [&](Index entry) {
    return entries_[entry].hash == hash && same_target(entries_[entry].text, target);
  });
}

Index TargetTable::find_or_insert(const Target& target) {
  const std::uint64_t hash = hash_(std::string_view(*target));
  const Index found = index_.find(hash, [&](Index entry) {
    return entries_[entry].hash == hash && same_target(entries_[entry].text, target);
  });
  if (found != NO_INDEX) return found;
  // Capacity covers every active bucket's target plus every busy one.
  assert(free_size_ > 0);
  const Index entry = free_[--free_size_];
  entries_[entry].text = target;
  entries_[entry].hash = hash;
  index_.insert(hash, entry);
  return entry;
}

void TargetTable::release_if_unused(Index entry) {
  TargetEntry& target = entries_[entry];
  if (!target.lists_empty() || target.flagged()) return;
  // Has to precede the reset, which wipes the hash needed to find the index record.
  index_.erase(target.hash, entry, [this](Index other) { return entries_[other].hash; });
  target = TargetEntry{};
  free_[free_size_++] = entry;
}

}  // namespace mesh_vpn::service::sender
