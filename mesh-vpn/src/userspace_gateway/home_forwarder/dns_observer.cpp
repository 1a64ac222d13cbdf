#include "userspace_gateway/home_forwarder/dns_observer.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/waits.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {

namespace dns_observer_detail {

namespace rt = platform::runtime;

// A response that cannot be read: failed, no response code, kind 2.
home::HomeDnsObservedResult unreadable_response() { return {std::nullopt, true, std::uint8_t{2}}; }
// No response within the deadline: failed, no response code, kind 0.
home::HomeDnsObservedResult no_response() { return {std::nullopt, true, std::uint8_t{0}}; }

rt::Task<void> run_observer(rt::mpsc::Receiver<ObserverEvent> events, home_budget::FlowReservation reservation,
                            rt::CancellationToken revoked, rt::CancellationToken cancel) {
  PendingQueries table;
  for (;;) {
    const std::optional<platform::Instant> earliest = table.earliest();
    auto cancelled = cancel.cancelled();
    auto authorization_cancelled = revoked.cancelled();
    auto next = events.recv();
    auto deadline = home_dns::sleep_until_if(earliest);
    auto event = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled),
                                              std::move(next), std::move(deadline));
    if (event.index() < 2) break;
    if (event.index() == 3) {
      table.expire(rt::now());
      continue;
    }
    auto& item = std::get<2>(event);
    if (!item) {
      table.clear();
      break;
    }
    if (auto* query = std::get_if<QueryEvent>(&*item)) {
      if (!table.admit(std::move(*query), rt::now())) {
        cancel.cancel();
        break;
      }
    } else {
      table.respond(std::get<ResponseEvent>(*item));
    }
  }
  (void)reservation;  // released as the task ends
}

rt::Task<void> await_observer(rt::JoinHandle<void> task) { (void)co_await std::move(task); }

}  // namespace dns_observer_detail

namespace rt = platform::runtime;

PendingQueries::PendingQueries() = default;

std::uint64_t PendingQueries::schedule(platform::Instant at, const home_dns::DnsCorrelationKey& key, bool quarantine) {
  if (deadlines_.size() >= DEADLINE_QUEUE_CAPACITY) {
    // Rebuild: drop the empty slots and number the rest again from the new base.
    std::deque<std::optional<ScheduledDeadline>> kept;
    const std::uint64_t new_base = base_ + deadlines_.size();
    for (auto& entry : deadlines_) {
      if (!entry) continue;
      const std::uint64_t slot = new_base + kept.size();
      if (entry->quarantine) {
        quarantined_[entry->key] = slot;
      } else if (auto found = pending_.find(entry->key); found != pending_.end()) {
        found->second.slot = slot;
      }
      kept.push_back(std::move(entry));
    }
    deadlines_ = std::move(kept);
    base_ = new_base;
  }
  deadlines_.push_back(ScheduledDeadline{at, key, quarantine});
  return base_ + deadlines_.size() - 1;
}

void PendingQueries::empty_slot(std::uint64_t slot) {
  if (slot < base_ || slot - base_ >= deadlines_.size()) return;
  deadlines_[slot - base_].reset();
}

bool PendingQueries::admit(QueryEvent query, platform::Instant now) {
  (void)now;
  if (quarantined_.contains(query.key)) return true;  // dropped: its reservation goes back
  const auto existing = pending_.find(query.key);
  if (existing == pending_.end()) {
    if (pending_.size() + quarantined_.size() >= PENDING_KEYS_MAX) return true;
    const std::uint64_t slot = schedule(query.deadline, query.key, false);
    PendingEntry entry{PendingQuery{std::move(query.reservation), std::move(query.observation)}, slot};
    pending_.emplace(query.key, std::move(entry));
    return true;
  }
  // The same key twice in flight: neither query can be told from the other, so neither is
  // reported, and the key is ignored until its quarantine ends.
  empty_slot(existing->second.slot);
  pending_.erase(existing);
  if (quarantined_.size() >= QUARANTINE_MAX) return false;
  const std::uint64_t slot = schedule(query.deadline, query.key, true);
  quarantined_.emplace(query.key, slot);
  return true;
}

void PendingQueries::respond(const ResponseEvent& response) {
  if (quarantined_.contains(response.key)) return;
  const auto entry = pending_.find(response.key);
  if (entry == pending_.end()) return;
  empty_slot(entry->second.slot);
  PendingQuery query = std::move(entry->second.query);
  pending_.erase(entry);
  (void)std::move(query.observation).finish(response.result);
}

std::optional<platform::Instant> PendingQueries::earliest() {
  while (!deadlines_.empty() && !deadlines_.front()) {
    deadlines_.pop_front();
    ++base_;
  }
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.front()->at;
}

void PendingQueries::expire(platform::Instant now) {
  for (;;) {
    const std::optional<platform::Instant> first = earliest();
    if (!first || *first > now) return;
    const ScheduledDeadline due = std::move(*deadlines_.front());
    deadlines_.pop_front();
    ++base_;
    if (due.quarantine) {
      quarantined_.erase(due.key);
      continue;
    }
    const auto entry = pending_.find(due.key);
    if (entry == pending_.end()) continue;
    PendingQuery query = std::move(entry->second.query);
    pending_.erase(entry);
    (void)std::move(query.observation).finish(dns_observer_detail::no_response());
  }
}

void PendingQueries::clear() {
  pending_.clear();
  quarantined_.clear();
  deadlines_.clear();
}

std::shared_ptr<PassiveDnsObserver> PassiveDnsObserver::start(
    home_authorization::HomeAuthorizationHandle authorization, home_budget::GatewayResourceBudget budget,
    std::shared_ptr<const home_budget::StackResourceLease> resources, const rt::CancellationToken& connection) {
  if (!resources) return nullptr;
  auto reservation = budget.try_reserve_flow(home_budget::ResourceKind::dns_observer(*resources),
                                             home_budget::DNS_OBSERVER_RESERVATION_BYTES);
  if (!reservation) return nullptr;
  auto channel = rt::mpsc::channel<ObserverEvent>(EVENT_QUEUE);
  const rt::CancellationToken cancel = connection.child_token();
  auto task = rt::spawn(dns_observer_detail::run_observer(std::move(channel.second), std::move(*reservation),
                                                          authorization.record().cancellation(), cancel));
  return std::make_shared<PassiveDnsObserver>(std::move(authorization), std::move(budget), cancel,
                                              std::move(channel.first), std::move(task));
}

PassiveDnsObserver::PassiveDnsObserver(home_authorization::HomeAuthorizationHandle authorization,
                                       home_budget::GatewayResourceBudget budget, rt::CancellationToken cancel,
                                       rt::mpsc::Sender<ObserverEvent> sender, rt::JoinHandle<void> task)
    : authorization_(std::move(authorization)),
      budget_(std::move(budget)),
      cancel_(std::move(cancel)),
      sender_(std::move(sender)),
      task_(std::move(task)) {}

PassiveDnsObserver::~PassiveDnsObserver() {
  cancel_.cancel();
  const std::lock_guard hold(task_lock_);
  if (task_) task_->abort();
  if (abandon_) abandon_->abort();
}

bool PassiveDnsObserver::send(ObserverEvent event) {
  std::optional<rt::mpsc::Sender<ObserverEvent>> sender;
  {
    const std::lock_guard hold(sender_lock_);
    sender = sender_;
  }
  if (!sender) return false;
  if (sender->try_send(std::move(event))) return true;
  give_up();
  return false;
}

void PassiveDnsObserver::give_up() {
  cancel_.cancel();
  {
    const std::lock_guard hold(sender_lock_);
    sender_.reset();
  }
  const std::lock_guard hold(task_lock_);
  if (!task_) return;
  auto task = std::move(*task_);
  task_.reset();
  if (abandon_) abandon_->abort();
  abandon_.emplace(rt::spawn(dns_observer_detail::await_observer(std::move(task))));
}

bool PassiveDnsObserver::query_frame(platform::ByteView message) {
  if (!userspace_stack::dns_message::validate_query(message)) return true;
  const auto key = home_dns::correlation_key(message, false);
  if (!key) return true;
  auto reservation = budget_.try_reserve_flow(home_budget::ResourceKind::observed_query(), 0);
  if (!reservation) return true;
  auto observation = authorization_.begin_dns_observation(home_authorization::HomeDnsQueryTransport::Tcp);
  if (!observation) return true;
  QueryEvent query{*key, std::move(*reservation), std::move(*observation), rt::now() + QUERY_DEADLINE};
  return send(ObserverEvent(std::move(query)));
}

bool PassiveDnsObserver::response_frame(platform::ByteView message) {
  const auto key = home_dns::correlation_key(message, true);
  if (!key) return true;
  auto read = home_dns::observed_correlated_response(message);
  ResponseEvent response{*key, read ? *read : dns_observer_detail::unreadable_response()};
  return send(ObserverEvent(std::move(response)));
}

void PassiveDnsObserver::observe_queries(platform::ByteView bytes) {
  const std::lock_guard hold(queries_lock_);
  if (cancel_.is_cancelled()) return;
  queries_.feed(bytes, [this](platform::ByteView message) { return query_frame(message); });
}

void PassiveDnsObserver::observe_responses(platform::ByteView bytes) {
  const std::lock_guard hold(responses_lock_);
  if (cancel_.is_cancelled()) return;
  responses_.feed(bytes, [this](platform::ByteView message) { return response_frame(message); });
}

void PassiveDnsObserver::report_failed(const home_dns::DnsCorrelationKey& key, const home::HomeDnsObservedResult& result) {
  ResponseEvent response{key, result};
  (void)send(ObserverEvent(std::move(response)));
}

rt::Task<void> PassiveDnsObserver::stop() {
  {
    const std::lock_guard hold(sender_lock_);
    sender_.reset();
  }
  std::optional<rt::JoinHandle<void>> task;
  {
    const std::lock_guard hold(task_lock_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) (void)co_await std::move(*task);
  std::optional<rt::JoinHandle<void>> abandon;
  {
    const std::lock_guard hold(task_lock_);
    abandon = std::exchange(abandon_, std::nullopt);
  }
  if (abandon) (void)co_await std::move(*abandon);
}

home_dns::tcp::PassiveObserverStart observer_start(home_authorization::HomeAuthorizationHandle authorization,
                                                   home_budget::GatewayResourceBudget budget,
                                                   std::shared_ptr<const home_budget::StackResourceLease> resources) {
  return [authorization = std::move(authorization), budget = std::move(budget),
          resources = std::move(resources)](rt::CancellationToken connection) -> std::shared_ptr<home_dns::tcp::PassiveObserver> {
    return PassiveDnsObserver::start(authorization, budget, resources, connection);
  };
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
