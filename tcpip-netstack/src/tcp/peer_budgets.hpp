#pragma once
// The connection service's table of peers: one budget per remote address with live
// connections, holding the peer's retained-byte accounting and allowance and owning its
// delivery group. Handles carry a generation, so a stale one is caught instead of reaching
// another peer's budget. A released budget logs its final delivery statistics once.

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
  std::uint64_t socket_count = 0;
  brastack::socket::tcp::delivery::GroupHandle delivery_group;
  std::uint64_t allowance_bytes = 0;
  std::uint64_t max_rto_micros = 0;
  std::uint64_t max_segment_bytes = 0;
  bool touched = false;
};

// The summary line of a budget that received a delivery report.
void log_delivery_summary(const brastack::socket::tcp::delivery::Report& report);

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

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> free_slots_;
  std::unordered_map<brastack::wire::ip::Address, PeerBudgetHandle, brastack::wire::ip::AddressHash>
      by_address_;
  std::uint64_t limit_ = 0;
};

}  // namespace netstack_brastack::tcp::peer_budgets
