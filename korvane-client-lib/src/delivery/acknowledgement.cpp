#include "korvane_client_lib/delivery/acknowledgement.hpp"

#include <algorithm>

#include "delivery/message_payload.hpp"
#include "delivery/preview.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::delivery {

namespace acknowledgement_detail {

namespace runtime = platform::runtime;

std::string text(std::string_view value) { return std::string(preview(value)); }

}  // namespace acknowledgement_detail

// The per-sender counts of acknowledgements in flight.
struct AcknowledgementScheduler::Claims {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;
};

namespace acknowledgement_detail {

// One sender's place; given back however the task ends.
class SenderClaim {
 public:
  SenderClaim(std::string peer, std::function<void(const std::string&)> release)
      : peer_(std::move(peer)), release_(std::move(release)) {}
  SenderClaim(SenderClaim&& other) noexcept : peer_(std::move(other.peer_)), release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  SenderClaim& operator=(SenderClaim&&) = delete;
  ~SenderClaim() {
    if (release_) release_(peer_);
  }

 private:
  std::string peer_;
  std::function<void(const std::string&)> release_;
};

// The failure text, or nothing on success.
runtime::Task<std::optional<std::string>> send_acknowledgement(std::weak_ptr<DeliveryHost> weak,
                                                               const Acknowledgement& ack, VerifiedRoute route,
                                                               std::vector<std::uint8_t> payload) {
  auto host = weak.lock();
  if (!host) co_return std::string("network manager stopped");
  // Arguments as named values: g++ 12 may destroy temporaries inside co_await twice.
  std::string identity = ack.identity;
  std::string peer = ack.peer;
  auto prepared = co_await host->prepare_acknowledgement(std::move(identity), std::move(peer), std::move(route),
                                                         std::move(payload));
  if (!prepared) {
    const PreparationFailure& failure = prepared.error();
    switch (failure.step) {
      case PreparationFailure::Step::NoRelayClient:
        co_return std::string("No relay client available for ACK");
      case PreparationFailure::Step::NoSigningKey:
        co_return "No signing key for identity " + text(ack.identity);
      case PreparationFailure::Step::BlockBuild:
        co_return "ACK block build failed: " + failure.detail;
      case PreparationFailure::Step::NoCircuitRoute:
        co_return "No route to " + text(ack.peer) + " for ACK";
      case PreparationFailure::Step::Mining:
        co_return "ACK managed mining failed: " + failure.detail;
    }
  }
  const bool sent = co_await (*prepared)->send();
  if (!sent) co_return "ACK send failed via circuit for " + text(ack.peer);
  host->notifier().notify_peer_log("ACK sent for msg " + text(ack.message_id) + " to " + text(ack.peer));
  co_return std::nullopt;
}

// Waits, until `deadline`, for a verified route to the peer; the route, or the failure.
runtime::Task<std::expected<VerifiedRoute, std::string>> wait_for_route(std::weak_ptr<DeliveryHost> weak,
                                                                        const Acknowledgement& ack, Instant deadline) {
  for (;;) {
    auto host = weak.lock();
    if (!host) co_return std::unexpected(std::string("network manager stopped"));
    // Registered before looking, so that no verification change is missed.
    runtime::Notified changed = host->circuits().verification_changed();
    changed.enable();
    auto route = host->try_verified_route(ack.identity, ack.peer);
    if (route) co_return std::move(*route);
    host->request_route_verifications(ack.identity, ack.peer);
    const std::string reason = to_string(route.error());
    host.reset();  // never keep the engine alive while waiting
    auto woke = co_await runtime::select_in_order(std::move(changed), runtime::sleep_until(deadline));
    if (woke.index() == 1) {
      co_return std::unexpected("no verified route to " + text(ack.peer) + " for ACK: " + reason);
    }
  }
}

runtime::Task<void> run_acknowledgement(std::weak_ptr<DeliveryHost> weak, Acknowledgement ack,
                                        std::vector<std::uint8_t> payload, std::optional<VerifiedRoute> route,
                                        runtime::SemaphorePermit permit, runtime::Semaphore send_permits,
                                        [[maybe_unused]] SenderClaim claim) {  // held until the task ends
  std::optional<std::string> failure;
  if (!route) {
    Duration limit = ACK_ROUTE_WAIT_LIMIT;
    if (auto host = weak.lock()) {
      limit = std::min(limit, host->circuits().verification_timeout());
    } else {
      co_return;  // the engine is gone: nothing to log to
    }
    const Instant deadline = runtime::now() + limit;
    auto found = co_await wait_for_route(weak, ack, deadline);
    if (found) {
      auto acquire = send_permits.acquire();
      auto send_permit = co_await runtime::timeout_at(deadline, std::move(acquire));
      if (!send_permit) {
        failure = "acknowledgement send capacity stayed exhausted";
      } else if (!*send_permit) {
        failure = std::string(runtime::to_string(send_permit->error()));
      } else {
        permit = std::move(**send_permit);  // the route-wait permit goes back
        route = std::move(*found);
      }
    } else {
      failure = std::move(found.error());
    }
  }
  if (!failure) failure = co_await send_acknowledgement(weak, ack, std::move(*route), std::move(payload));
  if (failure) {
    if (auto host = weak.lock()) {
      host->notifier().notify_peer_log("ACK FAILED for " + text(ack.message_id) + " to " + text(ack.peer) + ": " + *failure);
    }
  }
}

}  // namespace acknowledgement_detail

std::string to_string(const AcknowledgementRefusal& refusal) {
  switch (refusal.kind) {
    case AcknowledgementRefusal::Kind::SenderAtCapacity:
      return "sender already has its maximum of in-flight acknowledgements";
    case AcknowledgementRefusal::Kind::SendCapacity:
      return "acknowledgement send capacity is exhausted";
    case AcknowledgementRefusal::Kind::RouteWaitCapacity:
      return "acknowledgement route-wait capacity is exhausted";
    case AcknowledgementRefusal::Kind::Encryption:
      return "acknowledgement encryption failed: " + refusal.detail;
  }
  return "acknowledgement send capacity is exhausted";
}

AcknowledgementScheduler::AcknowledgementScheduler() : claims_(std::make_shared<Claims>()) {}

std::expected<void, AcknowledgementRefusal> AcknowledgementScheduler::spawn(const std::shared_ptr<DeliveryHost>& host,
                                                                          Acknowledgement ack) {
  namespace runtime = platform::runtime;
  using Kind = AcknowledgementRefusal::Kind;
  {
    std::lock_guard lock(claims_->mutex);
    std::size_t& count = claims_->counts[ack.peer];
    if (count >= ACKS_PER_SENDER) return std::unexpected(AcknowledgementRefusal{Kind::SenderAtCapacity, {}});
    ++count;
  }
  acknowledgement_detail::SenderClaim claim(ack.peer, [claims = claims_](const std::string& peer) {
    std::lock_guard lock(claims->mutex);
    const auto entry = claims->counts.find(peer);
    if (entry == claims->counts.end()) return;
    if (entry->second <= 1) {
      claims->counts.erase(entry);
    } else {
      --entry->second;
    }
  });

  const auto payload =
      encode_message_payload(MessagePayloadRecord{std::nullopt, false, platform::uuid::to_string(ack.token)});
  auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(ack.peer);
  if (!key)
    return std::unexpected(
        AcknowledgementRefusal{Kind::Encryption, relay_lib::crypto::to_string(key.error())});
  auto ciphertext = relay_lib::crypto::AsymCrypt::encrypt_e2e(*key, payload);
  if (!ciphertext)
    return std::unexpected(
        AcknowledgementRefusal{Kind::Encryption, relay_lib::crypto::to_string(ciphertext.error())});

  std::optional<VerifiedRoute> route;
  if (auto found = host->try_verified_route(ack.identity, ack.peer)) route = std::move(*found);
  auto permit = route ? send_permits_.try_acquire() : route_wait_permits_.try_acquire();
  if (!permit) return std::unexpected(AcknowledgementRefusal{route ? Kind::SendCapacity : Kind::RouteWaitCapacity, {}});

  std::lock_guard lock(tasks_mutex_);
  while (auto ended = tasks_.try_join_next()) {
    if (!ended->has_value() && ended->error().is_panic()) {
      host->notifier().notify_peer_log("ACK task panicked: " + ended->error().message);
    }
  }
  tasks_.spawn(acknowledgement_detail::run_acknowledgement(std::weak_ptr<DeliveryHost>(host), std::move(ack),
                                                           std::move(*ciphertext), std::move(route),
                                                           std::move(*permit), send_permits_, std::move(claim)));
  return {};
}

void AcknowledgementScheduler::abort_all() {
  std::lock_guard lock(tasks_mutex_);
  tasks_.abort_all();
}

std::size_t AcknowledgementScheduler::in_flight_for(std::string_view peer) const {
  std::lock_guard lock(claims_->mutex);
  const auto entry = claims_->counts.find(std::string(peer));
  return entry == claims_->counts.end() ? 0 : entry->second;
}

void spawn_acknowledgement(const std::shared_ptr<DeliveryHost>& host, Acknowledgement ack) {
  const std::string message_id = ack.message_id;
  const std::string peer = ack.peer;
  auto scheduled = host->acknowledgements().spawn(host, std::move(ack));
  if (!scheduled) {
    host->notifier().notify_peer_log("ACK deferred for " + std::string(preview(message_id)) + " to " +
                                std::string(preview(peer)) + ": " + to_string(scheduled.error()) +
                                "; sender will retry");
  }
}

void settle_acknowledgement(DeliveryHost& host, const platform::uuid::Uuid& token, std::string_view sender,
                            std::string_view identity) {
  using Kind = AckAttemptLedger::Acknowledgement::Kind;
  const std::string from(preview(sender));
  PendingDelivery& pending = host.pending();
  auto answered = pending.acknowledgements().acknowledge_for(token, sender, host.circuits().clock().now(), identity,
                                                             sender);
  if (answered.kind == Kind::Mismatched) {
    host.notifier().notify_peer_log("Ignoring ACK from unexpected identity " + from);
    return;
  }
  if (answered.kind == Kind::Missing) {
    host.notifier().notify_peer_log("Ignoring late ACK from " + from + "; no attempt is pending");
    return;
  }
  const auto& attempt = *answered.attempt;
  if (!pending.table().remove_if_ack(attempt.context.message_id, attempt.context.created_at, token)) {
    host.notifier().notify_peer_log("Ignoring late ACK for terminal msg " + std::string(preview(attempt.context.message_id)) +
                               " from " + from);
    return;
  }
  host.circuits().mark_verified_for(attempt.circuit_id, sender);
  host.circuits().record_confirmed_delivery(attempt.circuit_id);
  host.notifier().notify_identity(
      identity, events::notification::delivery(attempt.context.message_id, events::DeliveryState::Acknowledged));
  host.notifier().notify_peer_log("ACK received for msg " + std::string(preview(attempt.context.message_id)) + " from " + from);
}

}  // namespace korvane_client_lib::delivery
