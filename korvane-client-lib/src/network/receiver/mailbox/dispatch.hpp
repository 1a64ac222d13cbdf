#pragma once
// Stored messages a relay hands over from its mailbox, one relay connection at a time: one
// lane task per recipient identity takes that identity's deliveries strictly in order,
// checks who delivered what to whom, hands the stored message to the application and, only
// when the message was taken for good, writes a signed receipt back on the delivery's own
// stream. A delivery without a receipt stays in the relay's mailbox and comes again.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/proof_checks.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/api/envelope.hpp"
#include "veltra/connection/send_stream.hpp"

namespace korvane_client_lib::network::receiver::mailbox {

inline constexpr std::size_t MAX_LANES = 16;
inline constexpr std::size_t FINISHED_CAPACITY = 16;
inline constexpr platform::Duration RECEIPT_LIMIT = std::chrono::seconds(30);

// One stored message on its way to its lane.
struct MailboxDelivery {
  relay_lib::api::UnpackedData unpacked;  // the relay's envelope that carried it
  RelayClient client;                     // knows the connected relay's identity
  platform::Instant receipt_deadline{};
  veltra::SendStream reply_stream;
  std::uint64_t wire_bytes = 0;
  std::shared_ptr<client::ProofCheckLane> proof_checks;  // the connection's
};

using DeliverySender = platform::runtime::mpsc::Sender<MailboxDelivery>;

// One per relay connection; the receive task shares it with its delivery tasks under a lock.
class MailboxDispatch {
 public:
  explicit MailboxDispatch(platform::runtime::watch::Receiver<bool> stop);

  // The way into the identity's lane, opening one when there is none for this registration.
  // Errors are the texts that follow "MAILBOX DROP: ".
  std::expected<DeliverySender, std::string> sender_for_identity(const std::shared_ptr<ReceiveHost>& engine,
                                                                 const std::string& identity,
                                                                 const std::shared_ptr<PeerSessionManager>& registration);

  std::size_t lane_count() const { return lanes_.size(); }
  std::uint64_t next_generation() const { return next_generation_; }

 private:
  struct Lane {
    DeliverySender sender;
    std::shared_ptr<PeerSessionManager> registration;
    std::uint64_t generation = 0;
  };
  using Finished = std::pair<std::string, std::uint64_t>;

  std::unordered_map<std::string, Lane> lanes_;
  std::pair<platform::runtime::mpsc::Sender<Finished>, platform::runtime::mpsc::Receiver<Finished>> finished_;
  platform::runtime::watch::Receiver<bool> stop_;
  std::shared_ptr<platform::runtime::Semaphore> workers_;
  std::uint64_t next_generation_ = 0;
};

// The dispatch with the lock its sharers take around a lane lookup (never across a wait).
struct SharedMailboxDispatch {
  explicit SharedMailboxDispatch(platform::runtime::watch::Receiver<bool> stop) : dispatch(std::move(stop)) {}
  std::mutex lock;
  MailboxDispatch dispatch;  // under lock
};

// One delivery, checked and handed to the application: the receipt to write back, or the
// error text that follows "MAILBOX DROP: ". A costly proof of the stored message is checked
// on `proof_checks` (a lane of its own when none is given).
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> handle_mailbox_delivery(
    platform::Instant receipt_deadline, const relay_lib::api::UnpackedData& unpacked, RelayClient client,
    std::uint64_t wire_bytes, std::shared_ptr<ReceiveHost> engine,
    std::shared_ptr<client::ProofCheckLane> proof_checks = nullptr);

}  // namespace korvane_client_lib::network::receiver::mailbox
