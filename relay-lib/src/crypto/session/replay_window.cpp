#include "relay_lib/crypto/session/replay_window.hpp"

#include <algorithm>

namespace relay_lib::crypto::session {

namespace {

constexpr std::uint64_t POSITIONS = ReplayWindow::WINDOW;

}  // namespace

bool ReplayWindow::bit(std::uint64_t sequence) const {
  const std::uint64_t position = sequence % POSITIONS;
  return (bits_[position / 64] >> (position % 64) & 1) != 0;
}

void ReplayWindow::set_bit(std::uint64_t sequence) {
  const std::uint64_t position = sequence % POSITIONS;
  bits_[position / 64] |= std::uint64_t{1} << (position % 64);
}

// Clears the bits of first..last (fewer than WINDOW numbers), whole words where it can.
void ReplayWindow::clear_range(std::uint64_t first, std::uint64_t last) {
  std::uint64_t sequence = first;
  while (sequence <= last) {
    const std::uint64_t position = sequence % POSITIONS;
    const std::uint64_t offset = position % 64;
    const std::uint64_t count = std::min<std::uint64_t>(64 - offset, last - sequence + 1);
    const std::uint64_t mask = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1) << offset;
    bits_[position / 64] &= ~mask;
    sequence += count;
  }
}

bool ReplayWindow::acceptable(std::uint64_t sequence) const {
  if (!highest_ || sequence > *highest_) return true;
  return *highest_ - sequence < WINDOW && !bit(sequence);
}

std::expected<void, SessionAuthenticationError> ReplayWindow::precheck(std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  if (retired_) return std::unexpected(SessionAuthenticationError::Kind::Retired);
  if (!acceptable(sequence)) return std::unexpected(SessionAuthenticationError::Kind::Replay);
  return {};
}

std::expected<void, SessionAuthenticationError> ReplayWindow::commit(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (retired_) return std::unexpected(SessionAuthenticationError::Kind::Retired);
  if (!acceptable(sequence)) return std::unexpected(SessionAuthenticationError::Kind::Replay);
  if (highest_ && sequence > *highest_) {
    if (sequence - *highest_ >= WINDOW) {
      bits_.fill(0);
    } else if (sequence - *highest_ > 1) {
      clear_range(*highest_ + 1, sequence - 1);
    }
  }
  if (!highest_ || sequence > *highest_) highest_ = sequence;
  set_bit(sequence);
  return {};
}

void ReplayWindow::retire() {
  {
    std::lock_guard lock(mutex_);
    retired_ = true;
  }
  retirement_.cancel();
}

bool ReplayWindow::is_retired() const {
  std::lock_guard lock(mutex_);
  return retired_;
}

}  // namespace relay_lib::crypto::session
