#pragma once
// Single-flight setups: at most one session establishment per peer runs at a time. Its
// leader runs the exchange; followers wait for the result it publishes; the control
// handler hands the responder's replies to the one setup waiting for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/clock.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/crypto/session/send_session.hpp"
#include "relay_lib/transport/peer_authentication/control.hpp"
#include "relay_lib/transport/peer_authentication/error.hpp"

namespace relay_lib::transport::peer_authentication {

using SharedSendSession = std::shared_ptr<crypto::session::SendSession>;
using SetupResult = std::expected<SharedSendSession, PeerSessionError>;
using SendSessions = platform::ConcurrentMap<std::string, SharedSendSession>;

inline constexpr std::size_t MAX_FOLLOWERS = 64;

namespace flights {

enum class ReplyKind : std::uint8_t { Challenge = 0, Confirmation = 1 };

// One setup in progress for one peer, shared by its leader, its followers and the control
// handler.
class Flight {
 public:
  Flight();
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  const control::RequestId& request_id() const { return request_id_; }
  platform::runtime::Semaphore& followers() { return followers_; }

  // Registers the reply the setup waits for next; UnexpectedControl while one is
  // registered.
  std::expected<platform::runtime::oneshot::Receiver<control::ControlBytes>, PeerSessionError> expect(ReplyKind kind);
  // Hands a reply to the registered expectation of its kind: UnexpectedControl (slot left
  // as it was) when none waits for this kind, Cancelled when the setup stopped waiting.
  std::expected<void, PeerSessionError> deliver(ReplyKind kind, const control::ControlBytes& value);

  // Replaces any result published before and wakes every waiter.
  void publish(SetupResult result) { result_.send_replace(std::optional<SetupResult>(std::move(result))); }
  platform::runtime::watch::Receiver<std::optional<SetupResult>> subscribe() const { return result_.subscribe(); }

 private:
  struct ExpectedReply {
    platform::runtime::oneshot::Sender<control::ControlBytes> sender;
    ReplyKind kind;
  };

  platform::runtime::watch::Sender<std::optional<SetupResult>> result_;
  platform::runtime::Semaphore followers_{MAX_FOLLOWERS};
  control::RequestId request_id_;
  std::mutex expected_mutex_;
  std::optional<ExpectedReply> expected_;  // under expected_mutex_
};

// The first result published on a flight's channel; Cancelled when the channel closes
// without one.
platform::runtime::Task<SetupResult> published_result(
    platform::runtime::watch::Receiver<std::optional<SetupResult>> receiver);

// Setups in progress and the expiry index of stored send sessions; under the manager's
// outbound lock.
struct OutboundState {
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  // One entry per session stored, by expiry then peer; an entry may outlive a session
  // that a newer one replaced.
  std::set<std::pair<platform::Instant, std::string>> expiries;

  // Removes the sessions whose expiry has come; an entry left by a replaced session goes
  // without touching the newer session.
  void prune(SendSessions& senders, platform::Instant now);
};

}  // namespace flights
}  // namespace relay_lib::transport::peer_authentication
