#include "userspace_gateway/home_dns/tcp/exchange.hpp"

#include <algorithm>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/home_dns/tcp/datagram.hpp"
#include "userspace_gateway/home_dns/tcp/delivery.hpp"
#include "userspace_gateway/home_dns/waits.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

namespace exchange_detail {

namespace dm = userspace_stack::dns_message;
namespace rt = platform::runtime;
using pending::AdmittedQuery;
using upstream::UpstreamResponse;
using Datagrams = rt::JoinSet<DatagramOutcome>;

struct Expired {};
struct Aborted {};
// What one wait of the exchange gives: a deadline, an upstream answer, a datagram outcome,
// an aborted datagram exchange, or the next admitted query (none once the channel closed).
using DnsAction =
    std::variant<Expired, UpstreamResponse, DatagramOutcome, Aborted, std::optional<AdmittedQuery>>;

rt::Task<std::optional<UpstreamResponse>> upstream_if(rt::mpsc::Receiver<UpstreamResponse>& responses,
                                                      bool listening) {
  if (!listening) {
    const NeverReady never;
    co_await never;
  }
  auto receiving = responses.recv();
  co_return co_await std::move(receiving);
}

rt::Task<std::optional<std::expected<DatagramOutcome, rt::JoinError>>> datagram_if(Datagrams& datagrams) {
  if (datagrams.empty()) {
    const NeverReady never;
    co_await never;
  }
  auto joining = datagrams.join_next();
  co_return co_await std::move(joining);
}

rt::Task<std::optional<AdmittedQuery>> query_if(local_io::AdmittedReceiver& admitted, bool open) {
  if (!open) {
    const NeverReady never;
    co_await never;
  }
  auto receiving = admitted.recv();
  co_return co_await std::move(receiving);
}

// The sources in their fixed order: cancellation, the earliest deadline, upstream answers,
// datagram outcomes, then new queries.
rt::Task<VpnResult<void>> next_action(rt::CancellationToken cancellation,
                                      std::optional<platform::Instant> deadline,
                                      upstream::RemoteState& remote, Datagrams& datagrams,
                                      local_io::AdmittedReceiver& admitted, bool input_closed,
                                      std::optional<DnsAction>* out) {
  auto cancelled_wait = cancellation.cancelled();
  auto timer = sleep_until_if(deadline);
  auto answer = upstream_if(remote.responses(), remote.connected());
  auto outcome = datagram_if(datagrams);
  auto query = query_if(admitted, !input_closed);
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(timer), std::move(answer),
                                            std::move(outcome), std::move(query));
  if (first.index() == 0 || cancellation.is_cancelled()) co_return std::unexpected(cancelled());
  switch (first.index()) {
    case 1: out->emplace(Expired{}); break;
    case 2: {
      auto& response = std::get<2>(first);
      if (!response) co_return std::unexpected(VpnError::state("Home DNS upstream response channel closed"));
      out->emplace(std::move(*response));
      break;
    }
    case 3: {
      auto& joined = std::get<3>(first);
      // An aborted exchange, or one that ended abnormally, hands back nothing.
      if (joined && *joined) {
        out->emplace(std::move(**joined));
      } else {
        out->emplace(Aborted{});
      }
      break;
    }
    default: out->emplace(std::move(std::get<4>(first)));
  }
  co_return VpnResult<void>();
}

// A write refused because the resolver had closed the connection it reused: the queries
// written there before are as unanswered as those a close at a frame boundary leaves.
bool closed_by_resolver(const VpnError& error) {
  return error.kind() == VpnError::Kind::Io &&
         (error.io_error() == std::errc::broken_pipe || error.io_error() == std::errc::connection_reset);
}

// 0 for a timeout, 2 for a protocol error, 1 for anything else.
std::uint8_t upstream_failure_kind(const VpnError& error) {
  if (error.kind() == VpnError::Kind::ConnectionTimeout) return FAILURE_NO_ANSWER_IN_TIME;
  if (error.kind() == VpnError::Kind::Protocol) return FAILURE_PROTOCOL;
  return FAILURE_TRANSPORT;
}

class Exchange {
 public:
  Exchange(const local_io::CompletedSender& completed, local_io::AdmittedReceiver admitted,
           const UpstreamConfig& config, const ConnectionContext& context, upstream::RemoteState& remote)
      : completed_(completed),
        admitted_(std::move(admitted)),
        config_(config),
        context_(context),
        remote_(remote) {}

  rt::Task<VpnResult<void>> run() {
    for (;;) {
      if (input_closed_ && pending_.empty()) co_return VpnResult<void>();
      std::optional<platform::Instant> deadline;
      if (const auto earliest = pending_.earliest()) deadline = earliest->first;
      std::optional<DnsAction> action = ready_action(deadline);
      if (!action) {
        auto waiting = next_action(context_.cancellation, deadline, remote_, datagrams_, admitted_,
                                   input_closed_, &action);
        auto live_wait = run_live(*context_.authorization, std::move(waiting));
        auto live = co_await std::move(live_wait);
        if (!live) co_return std::unexpected(std::move(live.error()));
      }
      auto handling = handle(std::move(*action));
      auto handled = co_await std::move(handling);
      if (!handled) co_return std::unexpected(std::move(handled.error()));
    }
  }

 private:
  // What the wait would give at once, taken in its order while the authorization is live:
  // an upstream answer, else a new query. None whenever the wait itself has to decide
  // (cancelled, not live, the deadline reached, a datagram exchange running, a channel
  // closed) or nothing is ready.
  std::optional<DnsAction> ready_action(std::optional<platform::Instant> deadline) {
    if (context_.cancellation.is_cancelled() || !context_.authorization->ensure_live()) return std::nullopt;
    if (deadline && !(rt::now() < *deadline)) return std::nullopt;
    if (remote_.connected()) {
      auto response = remote_.responses().try_recv();
      if (response) return DnsAction(std::move(*response));
      if (response.error() != rt::mpsc::TryRecvError::Empty) return std::nullopt;
    }
    if (!datagrams_.empty() || input_closed_) return std::nullopt;
    auto query = admitted_.try_recv();
    if (!query) return std::nullopt;
    return DnsAction(std::optional<AdmittedQuery>(std::move(*query)));
  }

  rt::Task<VpnResult<void>> handle(DnsAction action) {
    if (auto* query = std::get_if<std::optional<AdmittedQuery>>(&action)) {
      if (!*query) {
        input_closed_ = true;
        co_return VpnResult<void>();
      }
      auto admitting = admit(std::move(**query));
      co_return co_await std::move(admitting);
    }
    if (auto* response = std::get_if<UpstreamResponse>(&action)) {
      auto answering = upstream_answer(std::move(*response));
      co_return co_await std::move(answering);
    }
    if (auto* outcome = std::get_if<DatagramOutcome>(&action)) {
      auto settling = datagram_outcome(std::move(*outcome));
      co_return co_await std::move(settling);
    }
    if (std::holds_alternative<Expired>(action)) {
      auto expiring = expired();
      co_return co_await std::move(expiring);
    }
    co_return VpnResult<void>();  // Aborted: its query was removed already
  }

  rt::Task<VpnResult<void>> admit(AdmittedQuery admitted) {
    auto inserted = pending_.insert(std::move(admitted), context_.passive_observation,
                                    *context_.authorization, rt::now());
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    const std::vector<std::uint8_t>& query = *inserted->query;
    if (context_.observer) {
      if (query.size() >= TCP_FRAME_BOUND)
        co_return std::unexpected(VpnError::protocol("Home DNS query exceeds framing bound"));
      // What a DNS-over-TCP client sends: the length, then the message.
      const std::uint8_t length[2] = {static_cast<std::uint8_t>(query.size() >> 8),
                                      static_cast<std::uint8_t>(query.size())};
      context_.observer->observe_queries(platform::ByteView(length, 2));
      context_.observer->observe_queries(query);
    }
    if (dm::local_address_question(query) || config_.datagram_only()) {
      std::optional<platform::net::SocketAddr> resolver;
      if (!config_.resolvers.empty()) resolver = config_.resolvers.front();
      auto exchanging = datagram_exchange(resolver, inserted->query, inserted->exchange_id, inserted->key,
                                          context_.authorization, context_.cancellation);
      rt::AbortHandle abort = datagrams_.spawn(std::move(exchanging));
      if (pending::PendingQuery* entry = pending_.find(inserted->key))
        entry->datagram_abort.emplace(std::move(abort));
      co_return VpnResult<void>();
    }
    pending_.mark_upstream(inserted->key);
    const bool reused = remote_.connected();
    auto sending = remote_.send(query, config_.resolvers, context_.authorization, context_.cancellation);
    auto sent = co_await std::move(sending);
    if (sent) co_return VpnResult<void>();
    auto closing = remote_.close();
    co_await std::move(closing);
    if (reused && closed_by_resolver(sent.error())) {
      auto resending = resend_upstream_set();
      co_return co_await std::move(resending);
    }
    auto failing = fail_upstream_set(upstream_failure_kind(sent.error()));
    co_return co_await std::move(failing);
  }

  rt::Task<VpnResult<void>> upstream_answer(UpstreamResponse response) {
    // From a connection closed since: its queries were settled already.
    if (response.generation != remote_.generation()) co_return VpnResult<void>();
    auto* message = std::get_if<std::vector<std::uint8_t>>(&response.result);
    if (message == nullptr) {
      auto closing = remote_.close();
      co_await std::move(closing);
      if (std::holds_alternative<upstream::EndOfStream>(response.result)) {
        auto resending = resend_upstream_set();
        co_return co_await std::move(resending);
      }
      auto failing = fail_upstream_set(upstream_failure_kind(std::get<VpnError>(response.result)));
      co_return co_await std::move(failing);
    }
    const auto key = correlation_key(*message, true);
    pending::PendingQuery* entry = nullptr;
    if (key && pending_.upstream().contains(*key)) entry = pending_.find(*key);
    const bool matched = entry != nullptr && dm::observed_response(*entry->query, *message).has_value();
    if (matched) {
      unmatched_responses_ = 0;
      auto removed = pending_.remove(*key);
      if (removed) {
        VpnResult<std::vector<std::uint8_t>> result(std::move(*message));
        auto delivering = deliver(std::move(*removed), std::move(result), completed_, context_);
        auto delivered = co_await std::move(delivering);
        if (!delivered) co_return std::unexpected(std::move(delivered.error()));
      }
    } else {
      if (++unmatched_responses_ > UNMATCHED_RESPONSES_MAX) {
        co_return std::unexpected(VpnError::protocol("Home DNS unmatched upstream response limit reached"));
      }
      // The reader may still read the answer the pending queries wait for.
      if (!pending_.upstream().empty() && remote_.connected()) remote_.admit_read();
    }
    remote_.signal_consumed();
    co_return VpnResult<void>();
  }

  rt::Task<VpnResult<void>> datagram_outcome(DatagramOutcome outcome) {
    const pending::PendingQuery* entry = pending_.find(outcome.key);
    // A query removed or replaced since the exchange began.
    if (entry == nullptr || entry->exchange_id != outcome.exchange_id) co_return VpnResult<void>();
    auto removed = pending_.remove(outcome.key);
    VpnResult<std::vector<std::uint8_t>> result =
        std::unexpected(VpnError::connection_timeout(HOME_DNS_DATAGRAM_RESOLVER));
    if (!outcome.result) {
      result = std::unexpected(std::move(outcome.result.error()));
    } else if (*outcome.result) {
      result = std::move(**outcome.result);
    }
    auto delivering = deliver(std::move(*removed), std::move(result), completed_, context_);
    co_return co_await std::move(delivering);
  }

  rt::Task<VpnResult<void>> expired() {
    const auto earliest = pending_.earliest();
    if (!earliest) co_return VpnResult<void>();
    std::vector<DnsCorrelationKey> keys;
    keys.push_back(earliest->second);
    if (pending_.upstream().contains(earliest->second)) {
      // The resolver did not answer in time: its connection goes, and every query on it.
      auto closing = remote_.close();
      co_await std::move(closing);
      keys.assign(pending_.upstream().begin(), pending_.upstream().end());
    }
    for (const DnsCorrelationKey& key : keys) {
      auto removed = pending_.remove(key);
      if (!removed) continue;
      VpnResult<std::vector<std::uint8_t>> timed_out =
          std::unexpected(VpnError::connection_timeout(HOME_DNS_RESOLVER));
      auto delivering = deliver(std::move(*removed), std::move(timed_out), completed_, context_);
      auto delivered = co_await std::move(delivering);
      if (!delivered) co_return std::unexpected(std::move(delivered.error()));
    }
    co_return VpnResult<void>();
  }

  // The resolver closed the connection at a frame boundary, so no byte of any answer still
  // awaited came (RFC 7766 section 6.2.1): each such query is written once more on a new
  // connection, in the order they were first written. One that was written twice already is
  // answered with a server failure, smallest key first; a resend that fails fails every
  // query still upstream.
  rt::Task<VpnResult<void>> resend_upstream_set() {
    std::vector<std::pair<std::uint64_t, DnsCorrelationKey>> again;
    std::vector<DnsCorrelationKey> twice;
    for (const DnsCorrelationKey& key : pending_.upstream()) {
      const pending::PendingQuery* entry = pending_.find(key);
      if (entry == nullptr) continue;
      if (entry->resent) {
        twice.push_back(key);
      } else {
        again.emplace_back(entry->exchange_id, key);
      }
    }
    for (const DnsCorrelationKey& key : twice) {
      auto removed = pending_.remove(key);
      if (!removed) continue;
      auto failing = fail_query(std::move(*removed), FAILURE_TRANSPORT, completed_, context_);
      if (auto failed = co_await std::move(failing); !failed) co_return failed;
    }
    std::sort(again.begin(), again.end());
    for (const auto& [exchange_id, key] : again) {
      pending::PendingQuery* entry = pending_.find(key);
      if (entry == nullptr) continue;
      entry->resent = true;
      const std::shared_ptr<const std::vector<std::uint8_t>> query = entry->query;
      auto sending = remote_.send(*query, config_.resolvers, context_.authorization, context_.cancellation);
      auto sent = co_await std::move(sending);
      if (sent) continue;
      auto closing = remote_.close();
      co_await std::move(closing);
      auto failing = fail_upstream_set(upstream_failure_kind(sent.error()));
      co_return co_await std::move(failing);
    }
    co_return VpnResult<void>();
  }

  // Every query written upstream, smallest key first, answered with a server failure.
  rt::Task<VpnResult<void>> fail_upstream_set(std::uint8_t kind) {
    while (!pending_.upstream().empty()) {
      const DnsCorrelationKey key = *pending_.upstream().begin();
      auto removed = pending_.remove(key);
      if (!removed) continue;
      auto failing = fail_query(std::move(*removed), kind, completed_, context_);
      auto failed = co_await std::move(failing);
      if (!failed) co_return std::unexpected(std::move(failed.error()));
    }
    co_return VpnResult<void>();
  }

  const local_io::CompletedSender& completed_;
  local_io::AdmittedReceiver admitted_;
  const UpstreamConfig& config_;
  const ConnectionContext& context_;
  upstream::RemoteState& remote_;
  pending::PendingQueries pending_;
  bool input_closed_ = false;
  std::uint64_t unmatched_responses_ = 0;
  // Last: destroyed first, which aborts the exchanges still running.
  Datagrams datagrams_;
};

}  // namespace exchange_detail

platform::runtime::Task<VpnResult<void>> exchange_queries(const local_io::CompletedSender& completed,
                                                          local_io::AdmittedReceiver admitted,
                                                          const UpstreamConfig& config,
                                                          const ConnectionContext& context,
                                                          upstream::RemoteState& remote) {
  exchange_detail::Exchange exchange(completed, std::move(admitted), config, context, remote);
  auto running = exchange.run();
  co_return co_await std::move(running);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
