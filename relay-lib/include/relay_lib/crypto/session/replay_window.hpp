#pragma once
// Accepts each record sequence number at most once within a sliding window of 16,384
// numbers below the highest committed one. Sequence number s owns bit s mod 16,384.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "platform/runtime/cancellation.hpp"
#include "relay_lib/crypto/session/error.hpp"

namespace relay_lib::crypto::session {

class ReplayWindow {
 public:
  static constexpr std::uint64_t WINDOW = 16'384;

  ReplayWindow() = default;
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;

  // Replay for a duplicate or stale number, Retired after retirement; changes nothing.
  std::expected<void, SessionAuthenticationError> precheck(std::uint64_t sequence) const;
  // As precheck, and on success records the number (sliding the window forward).
  std::expected<void, SessionAuthenticationError> commit(std::uint64_t sequence);

  // Final: every later precheck and commit fails with Retired, and the retirement signal
  // fires (outside the lock). Retiring again does nothing.
  void retire();
  bool is_retired() const;
  // Completes once the window is retired, at once if it already is. Dropping the wait
  // withdraws it, so it can lose a select without leaving anything behind.
  platform::runtime::WaitForCancellation retired() const { return retirement_.cancelled(); }

 private:
  static constexpr std::size_t WORDS = WINDOW / 64;

  bool acceptable(std::uint64_t sequence) const;  // with the lock held
  bool bit(std::uint64_t sequence) const;
  void set_bit(std::uint64_t sequence);
  void clear_range(std::uint64_t first, std::uint64_t last);

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> highest_;
  std::array<std::uint64_t, WORDS> bits_{};
  bool retired_ = false;
  platform::runtime::CancellationToken retirement_;
};

}  // namespace relay_lib::crypto::session
