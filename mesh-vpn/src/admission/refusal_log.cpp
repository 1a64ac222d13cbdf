/*
 * Keeps refusals in a fixed ring under a mutex, where `first_` is the oldest slot and `count_` the
 * number filled, and copies them out by age.
 */
#include "admission/refusal_log.hpp"

#include "mesh_vpn/identity.hpp"

namespace mesh_vpn::admission {

void HomeRefusalLog::record(std::string_view identity, std::uint8_t reason, platform::Instant at) {
  RecordedRefusal refusal{identity::identity_label(identity), at, reason};
  std::lock_guard lock(lock_);
  if (count_ == CAPACITY) {
    ring_[first_] = std::move(refusal);
    // The overwritten slot was the oldest, so the next one becomes first: 15 wraps to 0.
    first_ = (first_ + 1) % CAPACITY;
  } else {
    ring_[(first_ + count_) % CAPACITY] = std::move(refusal);
    ++count_;
  }
}

std::vector<RecordedRefusal> HomeRefusalLog::entries() const {
  std::lock_guard lock(lock_);
  std::vector<RecordedRefusal> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(first_ + i) % CAPACITY]);
  return out;
}

}  // namespace mesh_vpn::admission
