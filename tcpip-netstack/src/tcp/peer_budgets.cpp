#include "tcp/peer_budgets.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace netstack_brastack::tcp::peer_budgets {

namespace peer_budgets_detail {
constexpr std::string_view DELIVERY_TARGET = "netstack_brastack::tcp::delivery";
}  // namespace peer_budgets_detail

IoError delivery_error(DeliveryError code) {
  return IoError::other("TCP delivery accounting failed: " +
                        std::string(brastack::socket::tcp::delivery::to_string(code)));
}

void log_delivery_summary(const brastack::socket::tcp::delivery::Report& report, std::uint64_t held_back) {
  using platform::log::Field;
  constexpr auto level = platform::log::Level::Info;
  if (!platform::log::enabled(peer_budgets_detail::DELIVERY_TARGET, level)) return;
  const auto& recovery = report.recovery;
  std::vector<Field> fields = {
      {"delivered_bytes", report.delivered_bytes},
      {"retransmitted_payload_bytes", report.retransmitted_payload_bytes},
      {"fast_retransmit_transitions", recovery.fast_retransmit_transitions},
      {"timeout_retransmit_transitions", recovery.timeout_retransmit_transitions},
      {"fast_retransmitted_payload_bytes", recovery.fast_retransmitted_payload_bytes},
      {"timeout_retransmitted_payload_bytes", recovery.timeout_retransmitted_payload_bytes},
      {"unclassified_retransmitted_payload_bytes", recovery.unclassified_retransmitted_payload_bytes},
  };
  if (recovery.timeout_selected_rto_last_micros) {
    fields.emplace_back("timeout_selected_rto_last_micros", *recovery.timeout_selected_rto_last_micros);
  }
  if (recovery.timeout_selected_rto_min_micros) {
    fields.emplace_back("timeout_selected_rto_min_micros", *recovery.timeout_selected_rto_min_micros);
  }
  if (recovery.timeout_selected_rto_max_micros) {
    fields.emplace_back("timeout_selected_rto_max_micros", *recovery.timeout_selected_rto_max_micros);
  }
  fields.emplace_back("timeout_dispatch_overdue_max_micros", recovery.timeout_dispatch_overdue_max_micros);
  fields.emplace_back("dsack_reports", recovery.dsack_reports);
  fields.emplace_back("dsack_reported_bytes", recovery.dsack_reported_bytes);
  fields.emplace_back("recovery_counters_saturated", recovery.recovery_counters_saturated);
  fields.emplace_back("original_outstanding_bytes", report.original_outstanding_bytes);
  fields.emplace_back("bytes_per_second", report.bytes_per_second);
  if (report.propagation_rtt_micros)
    fields.emplace_back("propagation_rtt_micros", *report.propagation_rtt_micros);
  fields.emplace_back("target_bytes", report.target_bytes);
  if (held_back != 0) fields.emplace_back("suppressed", held_back);
  platform::log::write(level, peer_budgets_detail::DELIVERY_TARGET, "TCP delivery group stopped", fields);
}

PeerBudgets::~PeerBudgets() {
  for (const Slot& slot : slots_) {
    if (slot.budget && slot.budget->report) summarize(*slot.budget->report);
  }
}

void PeerBudgets::summarize(const brastack::socket::tcp::delivery::Report& report) {
  if (!platform::log::enabled(peer_budgets_detail::DELIVERY_TARGET, platform::log::Level::Info)) return;
  if (auto held_back = summaries_.admit()) log_delivery_summary(report, *held_back);
}

PeerRetainedBytes* PeerBudgets::get(const PeerBudgetHandle& handle) noexcept {
  if (handle.slot >= slots_.size()) return nullptr;
  Slot& slot = slots_[handle.slot];
  if (!slot.budget || slot.generation != handle.generation) return nullptr;
  return &*slot.budget;
}

std::expected<PeerBudgetHandle, IoError> PeerBudgets::get_or_insert(const brastack::wire::ip::Address& peer,
                                                                    brastack::socket::Context& context,
                                                                    std::uint64_t initial_backing,
                                                                    brastack::time::Instant now) {
  if (!by_address_.empty()) {
    if (auto found = by_address_.find(peer); found != by_address_.end()) return found->second;
  }
  try {
    if (free_slots_.empty()) {
      if (slots_.size() >= limit_) return std::unexpected(delivery_error(DeliveryError::Capacity));
      if (slots_.size() == slots_.capacity()) {
        const std::uint64_t grown =
            std::min<std::uint64_t>(limit_, std::max<std::uint64_t>(4, 2 * slots_.size()));
        slots_.reserve(grown);
        free_slots_.reserve(grown);
      }
    }
    by_address_.reserve(by_address_.size() + 1);
  } catch (const std::bad_alloc&) {
    return std::unexpected(delivery_error(DeliveryError::Capacity));
  }
  auto group = context.add_delivery_group(initial_backing, now);
  if (!group) return std::unexpected(delivery_error(group.error()));
  PeerRetainedBytes budget;
  budget.delivery_group = *group;
  budget.allowance_bytes = initial_backing;

  std::uint64_t index = 0;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
    if (index >= slots_.size()) return std::unexpected(IoError::other("TCP peer allocation lost slot"));
  } else {
    slots_.push_back(Slot{});
    index = slots_.size() - 1;
  }
  Slot& slot = slots_[index];
  if (slot.budget) return std::unexpected(IoError::other("TCP peer allocation reused live slot"));
  slot.budget = budget;
  slot.peer = peer;
  const PeerBudgetHandle handle{index, slot.generation};
  by_address_.emplace(peer, handle);
  return handle;
}

std::expected<void, IoError> PeerBudgets::remove(std::uint64_t index, std::uint64_t generation) {
  if (index >= slots_.size() || slots_[index].generation != generation) {
    return std::unexpected(IoError::other("TCP peer removal lost slot generation"));
  }
  Slot& slot = slots_[index];
  if (!slot.budget) return std::unexpected(IoError::other("TCP peer removal lost budget"));
  if (slot.budget->socket_count != 0 || slot.budget->retained_bytes != 0) {
    return std::unexpected(IoError::other("TCP peer removal retained resources"));
  }
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(IoError::other("TCP peer slot generation exhausted"));
  }
  const auto bound = by_address_.find(slot.peer);
  if (bound == by_address_.end() || bound->second != PeerBudgetHandle{index, generation}) {
    return std::unexpected(IoError::other("TCP peer removal lost address binding"));
  }
  by_address_.erase(bound);
  if (slot.budget->report) summarize(*slot.budget->report);
  slot.budget.reset();
  slot.generation = generation + 1;
  free_slots_.push_back(index);
  return {};
}

}  // namespace netstack_brastack::tcp::peer_budgets
