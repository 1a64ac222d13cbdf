#pragma once
// Acknowledgements. A received message that asked for one is acknowledged once the
// application has kept it: an end-to-end encrypted payload without a message whose token is
// the message's, sent back to its sender over a verified route. The scheduler bounds them
// (32 in flight per sender, 64 sending, 256 waiting for a route) and runs each as a task of
// its own that never retries: the sender's own retry brings the message back, and its
// duplicate is acknowledged again. Arriving acknowledgements settle the sender's pending
// message.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/uuid.hpp"

namespace korvane_client_lib::delivery {

inline constexpr std::size_t ACKS_PER_SENDER = 32;
inline constexpr std::size_t ACK_SEND_PERMITS = 64;
inline constexpr std::size_t ACK_ROUTE_WAIT_PERMITS = 256;
inline constexpr Duration ACK_ROUTE_WAIT_LIMIT = std::chrono::seconds(10);

struct Acknowledgement {
  std::string peer;        // the acknowledged message's sender
  std::string message_id;
  std::string identity;    // the local identity that received it
  platform::uuid::Uuid token{};
};

struct AcknowledgementRefusal {
  enum class Kind : std::uint8_t { SenderAtCapacity, SendCapacity, RouteWaitCapacity, Encryption };
  Kind kind = Kind::SendCapacity;
  std::string detail;  // the encryption failure's text
};
// "sender already has its maximum of in-flight acknowledgements", "acknowledgement send
// capacity is exhausted", "acknowledgement route-wait capacity is exhausted",
// "acknowledgement encryption failed: " and the detail.
std::string to_string(const AcknowledgementRefusal& refusal);

class AcknowledgementScheduler {
 public:
  AcknowledgementScheduler();

  // Claims a place for the sender, encrypts the acknowledgement to it, takes a send permit
  // (a route exists) or a route-wait permit without waiting, and starts its task on the
  // current runtime. A refusal leaves nothing behind.
  std::expected<void, AcknowledgementRefusal> spawn(const std::shared_ptr<DeliveryHost>& host, Acknowledgement ack);
  // Cancels every acknowledgement task; their permits and claims go back.
  void abort_all();

  std::size_t in_flight_for(std::string_view peer) const;

 private:
  struct Claims;

  platform::runtime::Semaphore send_permits_{ACK_SEND_PERMITS};
  platform::runtime::Semaphore route_wait_permits_{ACK_ROUTE_WAIT_PERMITS};
  std::shared_ptr<Claims> claims_;
  std::mutex tasks_mutex_;
  platform::runtime::JoinSet<void> tasks_;
};

// Submits the acknowledgement; a refusal becomes the line "ACK deferred for {} to {}: {};
// sender will retry" and is otherwise ignored.
void spawn_acknowledgement(const std::shared_ptr<DeliveryHost>& host, Acknowledgement ack);

// An acknowledgement with `token` from `sender` arrived for the local `identity`: settles
// the pending message it answers and tells the identity's listener.
void settle_acknowledgement(DeliveryHost& host, const platform::uuid::Uuid& token, std::string_view sender,
                            std::string_view identity);

}  // namespace korvane_client_lib::delivery
