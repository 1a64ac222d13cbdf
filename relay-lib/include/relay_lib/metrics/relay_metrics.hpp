#pragma once
// The process-wide relay metrics: byte and connection counters, upload and download phase
// histograms, and the recent proof-of-work block production times. Recording is lock-free
// except for the production times; METRICS is built on first use and never destroyed.

#include <array>
#include <atomic>
#include <coroutine>
#include <type_traits>
#include <variant>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "relay_lib/metrics/receive_phases.hpp"
#include "relay_lib/metrics/send_phases.hpp"

namespace relay_lib::metrics {

using receive_phases::ReceivePhase;
using receive_phases::ReceivePhaseGuard;
using receive_phases::ReceivePhaseSnapshot;
using send_phases::SendPhase;
using send_phases::SendPhaseGuard;
using send_phases::SendPhaseScope;
using send_phases::SendPhaseSnapshot;

class RelayMetrics;

// Held while a relay connection is installed in a QUIC client.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(RelayMetrics& metrics);
  ConnectionGuard(ConnectionGuard&& other) noexcept : metrics_(std::exchange(other.metrics_, nullptr)) {}
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

 private:
  void release();
  RelayMetrics* metrics_;  // null when metrics are disabled or the guard was moved from
};

class RelayMetrics {
 public:
  static constexpr std::size_t GENESIS_LATENCY_CAPACITY = 1000;

  // Production code uses METRICS; tests build their own on a manual clock.
  explicit RelayMetrics(const platform::Clock& clock = platform::system_clock(), bool enabled = true);
  RelayMetrics(const RelayMetrics&) = delete;
  RelayMetrics& operator=(const RelayMetrics&) = delete;

  bool enabled() const { return enabled_; }
  const platform::Clock& clock() const { return *clock_; }

  // --- send phases
  SendPhaseGuard start_send_phase_at(SendPhaseScope scope, SendPhase phase, platform::Instant start);
  SendPhaseGuard start_send_phase(SendPhaseScope scope, SendPhase phase) {
    return start_send_phase_at(scope, phase, clock_->now());
  }
  void complete_send_phase_since(SendPhaseScope scope, SendPhase phase, platform::Instant start);

  // Awaits `inner` (whose result has has_value()) under a send-phase guard started when
  // the returned awaitable is first awaited: succeeded on a value, failed on an error,
  // cancelled when it is destroyed before the inner one finished. The result passes
  // through unchanged. Allocates nothing and takes no lock of its own:
  //   auto opened = co_await metrics.measure_send_phase(scope, SendPhase::QuicOpen, open());
  template <class Awaitable>
  auto measure_send_phase(SendPhaseScope scope, SendPhase phase, Awaitable inner);

  // 72 snapshots: scope 0 phases 0..11, then scope 1, and so on.
  std::vector<SendPhaseSnapshot> send_phase_snapshot() const;

  // --- receive phases
  // A guard started now, or nothing when metrics are disabled.
  std::optional<ReceivePhaseGuard> start_receive_phase(ReceivePhase phase);
  // 10 snapshots, phases 0..9.
  std::vector<ReceivePhaseSnapshot> receive_phase_snapshot() const;

  // --- counters
  void record_bytes_sent(std::uint64_t bytes);
  void record_bytes_received(std::uint64_t bytes);
  std::uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_sent_mirror() const { return bytes_sent_mirror_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_received_mirror() const { return bytes_received_mirror_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_transferred() const { return bytes_transferred_.load(std::memory_order_relaxed); }
  std::uint64_t active_connections() const { return active_connections_.load(std::memory_order_relaxed); }
  std::uint64_t established_connections() const {
    return established_connections_.load(std::memory_order_relaxed);
  }
  ConnectionGuard connection_guard() { return ConnectionGuard(*this); }

  // --- block production
  // Stores the newest of the last 1,000 samples (milliseconds); never fails.
  void record_genesis_latency(double milliseconds);
  // Newest first.
  std::vector<double> genesis_latencies() const;

 private:
  friend class ConnectionGuard;

  const platform::Clock* clock_;
  const bool enabled_;
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> bytes_sent_mirror_{0};
  std::atomic<std::uint64_t> bytes_received_mirror_{0};
  std::atomic<std::uint64_t> bytes_transferred_{0};
  std::atomic<std::uint64_t> active_connections_{0};
  std::atomic<std::uint64_t> established_connections_{0};
  mutable std::mutex genesis_mutex_;
  std::deque<double> genesis_latencies_;  // newest at the front
  std::array<std::array<send_phases::PhaseMetrics, send_phases::SEND_PHASE_COUNT>,
             send_phases::SEND_PHASE_SCOPE_COUNT>
      send_phases_;
  std::array<receive_phases::PhaseMetrics, receive_phases::RECEIVE_PHASE_COUNT> receive_phases_;
};

// What measure_send_phase returns: the inner awaitable and the guard that times it.
template <class Awaitable>
class MeasuredSendPhase {
  static constexpr bool HAS_MEMBER_CO_AWAIT = requires(Awaitable& inner) { inner.operator co_await(); };
  static auto awaiter_type() {
    if constexpr (HAS_MEMBER_CO_AWAIT) {
      return std::type_identity<decltype(std::declval<Awaitable&>().operator co_await())>{};
    } else {
      return std::type_identity<std::monostate>{};
    }
  }
  using Awaiter = typename decltype(awaiter_type())::type;

 public:
  MeasuredSendPhase(RelayMetrics& metrics, SendPhaseScope scope, SendPhase phase, Awaitable inner)
      : metrics_(&metrics), scope_(scope), phase_(phase), inner_(std::move(inner)) {}
  MeasuredSendPhase(MeasuredSendPhase&&) noexcept = default;
  MeasuredSendPhase& operator=(MeasuredSendPhase&&) = delete;

  bool await_ready() {
    guard_ = metrics_->start_send_phase(scope_, phase_);
    if constexpr (HAS_MEMBER_CO_AWAIT) awaiter_.emplace(inner_.operator co_await());
    return awaiter().await_ready();
  }
  decltype(auto) await_suspend(std::coroutine_handle<> handle) { return awaiter().await_suspend(handle); }
  auto await_resume() {
    auto result = awaiter().await_resume();
    guard_.complete(!result.has_value());
    return result;
  }

 private:
  auto& awaiter() {
    if constexpr (HAS_MEMBER_CO_AWAIT) {
      return *awaiter_;
    } else {
      return inner_;
    }
  }

  RelayMetrics* metrics_;
  SendPhaseScope scope_;
  SendPhase phase_;
  Awaitable inner_;  // outlives the awaiter taken from it
  std::conditional_t<HAS_MEMBER_CO_AWAIT, std::optional<Awaiter>, std::monostate> awaiter_;
  SendPhaseGuard guard_;  // goes first: a measurement dropped unfinished counts as cancelled
};

template <class Awaitable>
auto RelayMetrics::measure_send_phase(SendPhaseScope scope, SendPhase phase, Awaitable inner) {
  return MeasuredSendPhase<Awaitable>(*this, scope, phase, std::move(inner));
}

// The process-wide instance, built on first access:
//   METRICS->record_genesis_latency(ms);
struct ProcessMetrics {
  RelayMetrics& get() const;
  RelayMetrics* operator->() const { return &get(); }
  RelayMetrics& operator*() const { return get(); }
};
inline constexpr ProcessMetrics METRICS{};

}  // namespace relay_lib::metrics
