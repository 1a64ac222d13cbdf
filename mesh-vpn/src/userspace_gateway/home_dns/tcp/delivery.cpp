#include "userspace_gateway/home_dns/tcp/delivery.hpp"

#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

namespace delivery_detail {

namespace dm = userspace_stack::dns_message;
namespace rt = platform::runtime;

// The hand-over inside the live wait: cancellation first, then room in the channel.
rt::Task<VpnResult<void>> hand_over(local_io::CompletedQuery completed_query,
                                    local_io::CompletedSender completed, rt::CancellationToken cancellation,
                                    std::optional<VpnResult<void>>* out) {
  auto cancelled_wait = cancellation.cancelled();
  auto sending = completed.send(std::move(completed_query));
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(sending));
  if (first.index() == 0 || cancellation.is_cancelled()) {
    out->emplace(std::unexpected(cancelled()));
  } else if (!std::get<1>(first)) {
    out->emplace(std::unexpected(VpnError::state("Home DNS response consumer closed")));
  } else {
    out->emplace(VpnResult<void>());
  }
  co_return VpnResult<void>();
}

// Shows the observer what the device receives: the length, then the message.
void mirror_response(PassiveObserver& observer, platform::ByteView response) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(response.size() >> 8),
                                  static_cast<std::uint8_t>(response.size())};
  observer.observe_responses(platform::ByteView(length, 2));
  observer.observe_responses(response);
}

}  // namespace delivery_detail

std::optional<std::uint8_t> failure_kind(const VpnError& error) {
  switch (error.kind()) {
    case VpnError::Kind::ConnectionTimeout: return FAILURE_NO_ANSWER_IN_TIME;
    case VpnError::Kind::Io: return FAILURE_TRANSPORT;
    case VpnError::Kind::Protocol: return FAILURE_PROTOCOL;
    default: return std::nullopt;
  }
}

platform::runtime::Task<VpnResult<void>> deliver(pending::PendingQuery entry,
                                                 VpnResult<std::vector<std::uint8_t>> result,
                                                 const local_io::CompletedSender& completed,
                                                 const ConnectionContext& context) {
  using namespace delivery_detail;
  if (result) {
    auto observed = dm::observed_response(*entry.query, *result);
    if (observed) {
      if (auto observation = std::move(entry.observation)) (void)observation->finish(*observed);
      if (context.observer) {
        if (result->size() >= TCP_FRAME_BOUND) {
          co_return std::unexpected(VpnError::protocol("Home DNS response exceeds framing bound"));
        }
        mirror_response(*context.observer, *result);
      }
      local_io::CompletedQuery answer{std::move(entry), std::move(*result)};
      auto queuing = queue_response(std::move(answer), completed, context);
      co_return co_await std::move(queuing);
    }
    result = std::unexpected(std::move(observed.error()));
  }
  const auto kind = failure_kind(result.error());
  if (!kind) co_return std::unexpected(std::move(result.error()));
  auto failing = fail_query(std::move(entry), *kind, completed, context);
  co_return co_await std::move(failing);
}

platform::runtime::Task<VpnResult<void>> fail_query(pending::PendingQuery entry, std::uint8_t kind,
                                                    const local_io::CompletedSender& completed,
                                                    const ConnectionContext& context) {
  using namespace delivery_detail;
  home::HomeDnsObservedResult failed;
  failed.failed = true;
  failed.failure = kind;
  if (auto observation = std::move(entry.observation)) (void)observation->finish(failed);
  if (context.observer && !context.observer->is_cancelled() && dm::validate_query(*entry.query)) {
    // The server-failure answer itself is not shown to the observer.
    if (const auto key = correlation_key(*entry.query, false)) context.observer->report_failed(*key, failed);
  }
  auto answer = dm::server_failure_response(*entry.query);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  local_io::CompletedQuery completed_query{std::move(entry), std::move(*answer)};
  auto queuing = queue_response(std::move(completed_query), completed, context);
  co_return co_await std::move(queuing);
}

platform::runtime::Task<VpnResult<void>> queue_response(local_io::CompletedQuery completed_query,
                                                        const local_io::CompletedSender& completed,
                                                        const ConnectionContext& context) {
  using namespace delivery_detail;
  std::optional<VpnResult<void>> outcome;
  auto inner = hand_over(std::move(completed_query), completed, context.cancellation, &outcome);
  auto live_wait = run_live(*context.authorization, std::move(inner));
  auto live = co_await std::move(live_wait);
  if (!live) co_return std::unexpected(std::move(live.error()));
  co_return std::move(*outcome);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
