#pragma once
// The connection service's table of peers: one budget per remote address with live
// connections, holding the peer's retained-byte accounting and allowance and owning its
// delivery group. Handles carry a generation, so a stale one is caught instead of reaching
// another peer's budget. A released budget logs its final delivery statistics once (at most
// one summary a second per table).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "brastack/socket/context.hpp"
#include "brastack/socket/tcp/delivery.hpp"
#include "brastack/time.hpp"
#include "netstack_brastack/io_error.hpp"
#include "platform/log.hpp"

namespace netstack_brastack::tcp::peer_budgets {

using brastack::socket::tcp::delivery::DeliveryError;

// "TCP delivery accounting failed: " followed by the code's name (kind other).
IoError delivery_error(DeliveryError code);

struct PeerBudgetHandle {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PeerBudgetHandle&, const PeerBudgetHandle&) noexcept = default;
};

struct PeerRetainedBytes {
  std::optional<brastack::time::Instant> next_expiry;
  std::optional<brastack::socket::tcp::delivery::Report> report;
  std::uint64_t retained_bytes = 0;
  // Of the retained bytes, those the peer has SACKed: out of the network, so they leave
  // room under the allowance (RFC 6675's pipe) while a hole below them is repaired.
  std::uint64_t sacked_bytes = 0;
  // And those that a closed window holds back: not in the network either, so that one
  // connection whose application stopped reading never holds up the peer's others.
  std::uint64_t window_held_bytes = 0;
  std::uint64_t socket_count = 0;
  brastack::socket::tcp::delivery::GroupHandle delivery_group;
  std::uint64_t allowance_bytes = 0;
  std::uint64_t max_rto_micros = 0;
  std::uint64_t max_segment_bytes = 0;
  bool touched = false;
};

// The summary line of a budget that received a delivery report, with the count of summaries
// held back before it.
void log_delivery_summary(const brastack::socket::tcp::delivery::Report& report, std::uint64_t held_back = 0);

class PeerBudgets {
 public:
  PeerBudgets() = default;
  PeerBudgets(const PeerBudgets&) = delete;
  PeerBudgets& operator=(const PeerBudgets&) = delete;
  // Every budget with a report logs its summary.
  ~PeerBudgets();

  void set_limit(std::uint64_t limit) noexcept { limit_ = limit; }
  std::expected<PeerBudgetHandle, IoError> get_or_insert(const brastack::wire::ip::Address& peer,
                                                         brastack::socket::Context& context,
                                                         std::uint64_t initial_backing,
                                                         brastack::time::Instant now);
  std::expected<void, IoError> remove(std::uint64_t slot, std::uint64_t generation);
  // The budget of a live handle, or nothing.
  PeerRetainedBytes* get(const PeerBudgetHandle& handle) noexcept;
  std::size_t slot_count() const noexcept { return slots_.size(); }
  std::size_t len() const noexcept { return by_address_.size(); }

 private:
  struct Slot {
    std::optional<PeerRetainedBytes> budget;
    brastack::wire::ip::Address peer;
    std::uint64_t generation = 0;
  };

  // A peer that opens and ends connections one after another ends its budget each time: the
  // summaries of one stack come at most once a second.
  void summarize(const brastack::socket::tcp::delivery::Report& report);

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> free_slots_;
  platform::log::RateLimit summaries_{std::chrono::seconds(1)};
  std::unordered_map<brastack::wire::ip::Address, PeerBudgetHandle, brastack::wire::ip::AddressHash>
      by_address_;
  std::uint64_t limit_ = 0;
};

}  // namespace netstack_brastack::tcp::peer_budgets
