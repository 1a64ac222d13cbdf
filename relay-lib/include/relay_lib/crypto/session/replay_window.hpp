#pragma once
// Accepts each record sequence number at most once within a sliding window of 16,384
// numbers below the highest committed one. Sequence number s owns bit s mod 16,384.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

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

  // Final: every later precheck and commit fails with Retired. Runs the waiters once,
  // outside the lock. Retiring again does nothing.
  void retire();
  bool is_retired() const;
  // Runs callback once the window is retired: at once when it already is, otherwise on
  // the thread that retires it. Callbacks must not block.
  void on_retired(std::function<void()> callback);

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
  std::vector<std::function<void()>> waiters_;
};

}  // namespace relay_lib::crypto::session
