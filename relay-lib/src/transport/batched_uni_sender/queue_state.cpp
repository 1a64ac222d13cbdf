/*
 * Forms the groups that share one stream and thins them as members expire or are abandoned.
 * next_group takes messages from the front of the queue in order and sets in_flight, which makes
 * it refuse another group until that mark is cleared. send_group then uses the two free functions
 * to drop dead members and to find the deadline that governs the rest.
 */
#include <algorithm>
#include <limits>

#include "relay_lib/transport/batched_uni_sender.hpp"

namespace relay_lib::transport::batched_uni_sender {

std::optional<Group> QueueState::next_group(std::optional<std::uint64_t> bound) {
  if (in_flight || messages.empty()) return std::nullopt;
  Group group;
  group.reserve(GROUP_MEMBER_LIMIT);
  std::uint64_t payload_bytes = 0;
  while (group.size() < GROUP_MEMBER_LIMIT && !messages.empty()) {
    QueuedMessage& oldest = messages.front();
    if (oldest.abandoned()) {
      messages.pop_front();  // its residence ends as cancelled
      continue;
    }
    const std::uint64_t size = oldest.bytes.size();
    // The first member skips these size rules, so a message larger than the bound still goes out,
    // alone. A message that does not fit stays at the front for the next group.
    if (!group.empty()) {
      if (group.front().bytes.size() > ALONE_ABOVE_BYTES || size > ALONE_ABOVE_BYTES) break;
      if (bound) {
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t members = group.size() + 1;
        // The payload sum is tested before it is formed, so it cannot wrap. With 500 bytes taken,
        // 600 next and a bound of 1200, the total is 1100, and the message joins only if the
        // overhead for two members is at most 100.
        if (payload_bytes > MAX - size) break;
        const std::uint64_t total = payload_bytes + size;
        const std::uint64_t overhead = BATCH_MEMBER_OVERHEAD * members + BATCH_FRAME_OVERHEAD;
        if (total > MAX - overhead || total + overhead > *bound) break;
      }
    }
    oldest.residence.complete(false);
    payload_bytes += size;
    group.push_back(std::move(oldest));
    messages.pop_front();
  }
  if (group.empty()) return std::nullopt;
  in_flight = true;
  return group;
}

void prune_expired_group(Group& group, platform::Instant now) {
  Group kept;
  kept.reserve(group.size());
  for (QueuedMessage& member : group) {
    // A deadline equal to now counts as expired. An expired member is answered here and leaves the
    // group, so the later result of the send does not reach it; an abandoned one is dropped
    // without an answer.
    if (member.deadline && now >= *member.deadline) {
      (void)std::move(member.completion).send(std::unexpected(SendError::of(SendErrorKind::Expired)));
    } else if (!member.abandoned()) {
      kept.push_back(std::move(member));
    }
  }
  group = std::move(kept);
}

std::optional<platform::Instant> earliest_member_deadline(const Group& group) {
  std::optional<platform::Instant> earliest;
  for (const QueuedMessage& member : group) {
    if (member.deadline && (!earliest || *member.deadline < *earliest)) earliest = member.deadline;
  }
  return earliest;
}

}  // namespace relay_lib::transport::batched_uni_sender
