/*
 * Takes stored messages from a connected relay through per-recipient lanes. sender_for_identity
 * finds or opens a lane and returns the sending end of its queue; the lane task takes deliveries
 * from the other end, has handle_mailbox_delivery check each one and pass it on, and writes the
 * receipt that comes back. A lane that ends reports its identity and generation over the finished
 * channel, and the next lookup uses that report to clear the lane map. Waits in a lane are raced
 * against the shutdown, stop and active signals, so a change in one of them ends the lane even in
 * the middle of a delivery.
 */
#include "network/receiver/mailbox/dispatch.hpp"

#include "delivery/inbound.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/packet/data_packet.hpp"
#include "network/receiver/mailbox/receipt.hpp"
#include "packet/handlers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mailbox/delivery.hpp"

namespace korvane_client_lib::network::receiver::mailbox {

namespace dispatch_detail {

namespace rt = platform::runtime;
using Deliveries = rt::mpsc::Receiver<MailboxDelivery>;

// What one lane task owns for its whole run. The engine is held weakly, so a lane waiting for work
// does not keep the host alive.
struct LaneContext {
  std::string identity;
  rt::mpsc::Sender<std::pair<std::string, std::uint64_t>> finished;
  std::weak_ptr<ReceiveHost> engine;
  rt::watch::Receiver<bool> shutdown;
  rt::watch::Receiver<bool> stop;
  rt::watch::Receiver<bool> active;
  // Not read by the lane: holding it is what counts this task against the worker limit.
  rt::SemaphorePermit worker;
  std::uint64_t generation = 0;
};

// A stored data packet, by the direct path's rules: whether it was taken.
rt::Task<bool> stored_data_packet(ReceiveHost& engine, packet::DataPacket data, const std::string& recipient,
                                  const std::string& sender, std::uint64_t timestamp) {
  // With no delivery host nobody can take the packet, so the answer is false and no receipt is
  // made.
  const auto delivery = engine.delivery_host();
  if (!delivery) co_return false;
  co_return co_await packet::handle_data_packet(*delivery, engine.stream_cache(), std::move(data), recipient, sender,
                                                timestamp);
}

// The stored envelope with full verification. An Argon2 proof is checked on the proof-check
// lane, and only once every other check has passed with the proof taken as valid, so a
// forged message costs no Argon2 work; express proofs are checked here.
rt::Task<std::expected<relay_lib::api::VerifiedUnpackedData, relay_lib::api::EnvelopeError>>
verify_stored_envelope(platform::ByteView envelope, const RelayClient& connection,
                       std::shared_ptr<client::ProofCheckLane> lane) {
  const relay_lib::pow::CheckCeiling ceiling = client::received_pow_ceiling(connection);
  std::optional<relay_lib::pow::CheckedProof> costly;
  // Parse errors are passed over here: costly stays empty and the full unpack below reports them.
  if (auto fields = relay_lib::api::SerializedDataRef::from_bytes(envelope)) {
    if (auto block = relay_lib::block::BlockRef::from_bytes(fields->data)) costly = client::costly_proof(*block);
  }
  if (!costly) co_return relay_lib::api::Packager::unpack_verified_within(envelope, ceiling);
  relay_lib::pow::CheckedProof provisional = *costly;
  provisional.valid = true;
  // Trial run with the proof assumed good. An error here comes from some other check and is
  // returned before any Argon2 work is queued.
  auto trial = relay_lib::api::Packager::unpack_verified_within(envelope, ceiling, &provisional);
  if (!trial) co_return trial;
  std::vector<relay_lib::pow::CheckedProof> proofs(1, *costly);
  if (!lane) lane = client::ProofCheckLane::open();
  auto checking = lane->check(std::move(proofs));
  auto checked = co_await std::move(checking);
  // Exactly one answer is expected for the one proof sent; an empty or odd-sized result counts as
  // a refusal.
  if (checked.size() == 1 && checked.front().valid) co_return trial;
  // Unpacking again with the proof marked invalid gives the caller the verifier's own error rather
  // than one made up here.
  relay_lib::pow::CheckedProof refused = *costly;
  refused.valid = false;
  co_return relay_lib::api::Packager::unpack_verified_within(envelope, ceiling, &refused);
}

// Writes the receipt and finishes the stream before the deadline; the line to log.
rt::Task<std::string_view> write_receipt(veltra::SendStream& stream, std::vector<std::uint8_t> receipt,
                                         platform::Instant deadline) {
  // Two layers of result: the outer one is empty when the deadline passed, the inner one holds the
  // outcome of the write.
  auto written = co_await rt::timeout_at(deadline, stream.write_all(platform::ByteView(receipt)));
  if (!written || !*written) co_return "MAILBOX: signed delivery receipt failed";
  if (!stream.finish()) co_return "MAILBOX: signed delivery receipt failed";
  co_return "MAILBOX: signed delivery receipt sent";
}

rt::Task<void> run_mailbox_deliveries(LaneContext& lane, Deliveries& queue) {
  for (;;) {
    // Flags are read by value at each turn, so a change that came between two waits ends the lane
    // before it takes another delivery.
    if (lane.shutdown.borrow() || !lane.active.borrow()) co_return;
    auto next = co_await rt::select(queue.recv(), lane.shutdown.changed(), lane.stop.changed(), lane.active.changed());
    // Index 0 is the queue. A change in one of the signals ends the lane, whatever its new value
    // is.
    if (next.index() != 0) co_return;
    auto delivery = std::move(std::get<0>(next));
    if (!delivery) co_return;
    // Locked only after the wait and released at the end of each turn. If the host is gone, the
    // lane has nothing left to serve.
    const std::shared_ptr<ReceiveHost> engine = lane.engine.lock();
    if (!engine) co_return;
    // A deadline equal to the current time is already expired. Only this delivery is dropped; the
    // lane goes on.
    if (!(rt::now() < delivery->receipt_deadline)) {
      engine->notify_peer_log("MAILBOX DROP: receipt deadline expired in delivery queue");
      continue;
    }
    // The handler takes the unpacked envelope by reference; the delivery stays in this frame until
    // the turn ends, which keeps that reference valid.
    auto handling = handle_mailbox_delivery(delivery->receipt_deadline, delivery->unpacked, delivery->client,
                                            delivery->wire_bytes, engine, delivery->proof_checks);
    auto handled = co_await rt::select(std::move(handling), lane.shutdown.changed(), lane.stop.changed(),
                                       lane.active.changed());
    // A signal that wins the race ends the lane with no receipt written for this delivery.
    if (handled.index() != 0) co_return;
    auto receipt = std::move(std::get<0>(handled));
    if (!receipt) {
      engine->notify_peer_log("MAILBOX DROP: " + receipt.error());
      continue;
    }
    auto writing = write_receipt(delivery->reply_stream, std::move(*receipt), delivery->receipt_deadline);
    auto wrote = co_await rt::select(std::move(writing), lane.shutdown.changed(), lane.stop.changed(),
                                     lane.active.changed());
    if (wrote.index() != 0) co_return;
    engine->notify_peer_log(std::string(std::get<0>(wrote)));
  }
}

// Owns the context and queue that the loop borrows, and reports the end of the lane whichever
// return the loop took. The report does not wait for room in the channel; a lost one is made up
// for by the closed-sender check in sender_for_identity.
rt::Task<void> run_mailbox_lane(LaneContext lane, Deliveries queue) {
  co_await run_mailbox_deliveries(lane, queue);
  (void)lane.finished.try_send(std::pair(lane.identity, lane.generation));
}

}  // namespace dispatch_detail

// Permits limit running tasks, while the map size limits known lanes. The two can differ: a lane
// erased from the map may still be running and holding its permit.
MailboxDispatch::MailboxDispatch(platform::runtime::watch::Receiver<bool> stop)
    : finished_(platform::runtime::mpsc::channel<Finished>(FINISHED_CAPACITY)),
      stop_(std::move(stop)),
      workers_(std::make_shared<platform::runtime::Semaphore>(MAX_LANES)) {}

std::expected<DeliverySender, std::string> MailboxDispatch::sender_for_identity(
    const std::shared_ptr<ReceiveHost>& engine, const std::string& identity,
    const std::shared_ptr<PeerSessionManager>& registration) {
  namespace rt = platform::runtime;
  // Ended lanes are cleared first so that they free room. The generation must match: if generation
  // 3 was replaced by 4 for the same identity, a late report of 3 leaves lane 4 in place.
  while (auto report = finished_.second.try_recv()) {
    auto lane = lanes_.find(report->first);
    if (lane != lanes_.end() && lane->second.generation == report->second) lanes_.erase(lane);
  }
  if (auto lane = lanes_.find(identity); lane != lanes_.end()) {
    // Registrations are compared by pointer, so an identity that was registered anew gets a new
    // lane even under the same name.
    if (lane->second.registration.get() == registration.get() && !lane->second.sender.is_closed()) {
      return lane->second.sender;
    }
    lanes_.erase(lane);  // stale
  }
  if (lanes_.size() >= MAX_LANES) return std::unexpected(std::string("mailbox identity lane capacity exhausted"));
  auto slot = engine->receiver_identity(identity);
  if (!slot) return std::unexpected(std::string("delivery targets unknown identity"));
  // The caller looked the registration up earlier; a lane must not be opened for one that has been
  // replaced since.
  if (slot->peer_sessions.get() != registration.get()) {
    return std::unexpected(std::string("delivery target identity changed before mailbox dispatch"));
  }
  // Numbers must not wrap round, or an old report could match a newer lane.
  if (next_generation_ == UINT64_MAX) return std::unexpected(std::string("mailbox lane generation exhausted"));
  auto worker = workers_->try_acquire();
  if (!worker) return std::unexpected(std::string("mailbox worker capacity exhausted"));
  const std::uint64_t generation = ++next_generation_;

  // Room for one delivery to wait behind the one being handled.
  auto [sender, deliveries] = rt::mpsc::channel<MailboxDelivery>(1);
  dispatch_detail::LaneContext context{identity,           finished_.first,  engine,
                                       engine->subscribe_shutdown(), stop_, std::move(slot->active),
                                       std::move(*worker), generation};
  engine->track_receiver_task(dispatch_detail::run_mailbox_lane(std::move(context), std::move(deliveries)));
  lanes_.insert_or_assign(identity, Lane{sender, registration, generation});
  return sender;
}

// Checks run from the outside in: the relay's envelope, the delivery attempt inside it, then the
// sender's stored envelope. Pacing, hand-over and receipt follow only when all of them pass. The
// unpacked envelope is borrowed and must outlive the task.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> handle_mailbox_delivery(
    platform::Instant receipt_deadline, const relay_lib::api::UnpackedData& unpacked, RelayClient client,
    std::uint64_t wire_bytes, std::shared_ptr<ReceiveHost> engine,
    std::shared_ptr<client::ProofCheckLane> proof_checks) {
  namespace rt = platform::runtime;
  using Failure = std::unexpected<std::string>;
  const std::optional<std::string> relay = client.relay_identity()->get();
  if (!relay) co_return Failure("relay identity unavailable");
  // Only the relay at the other end of this connection may sign a delivery, not some other known
  // key.
  if (unpacked.pub_key != *relay) co_return Failure("delivery signer is not connected relay");
  if (!unpacked.target) co_return Failure("delivery missing recipient");
  const std::string recipient = *unpacked.target;
  auto registered = engine->receiver_identity(recipient);
  if (!registered) co_return Failure("delivery targets unknown identity");

  auto block = relay_lib::block::BlockRef::from_bytes(unpacked.data);
  if (!block) co_return Failure("invalid delivery block: " + relay_lib::block::to_string(block.error()));
  // A block without a payload is decoded as empty bytes, which leaves the verdict to the decoder.
  auto attempt = relay_lib::mailbox::decode_delivery_attempt(block->payload().value_or(platform::ByteView()));
  if (!attempt) co_return Failure(relay_lib::mailbox::to_string(attempt.error()));
  auto verifying = dispatch_detail::verify_stored_envelope(attempt->payload, client, std::move(proof_checks));
  auto stored = co_await std::move(verifying);
  if (!stored) co_return Failure(relay_lib::api::to_string(stored.error()));
  // The inner envelope must name the same recipient as the outer one, so a message stored for one
  // identity cannot be delivered to another. One that carries a command is no stored message.
  if (stored->fields.cmd || !stored->fields.target || *stored->fields.target != recipient) {
    co_return Failure("invalid stored message envelope");
  }
  auto stored_block = relay_lib::block::BlockRef::from_bytes(stored->fields.data);
  if (!stored_block) {
    co_return Failure("invalid stored message block: " + relay_lib::block::to_string(stored_block.error()));
  }

  // Reached only by verified messages. An empty outer result means the deadline passed while
  // waiting; the inner one carries a pacing error.
  auto admitted = co_await rt::timeout_at(receipt_deadline, registered->download_pacing->admit_received(wire_bytes));
  if (!admitted) co_return Failure("mailbox download pacing exceeded receipt deadline");
  if (!*admitted) {
    co_return Failure("mailbox download pacing failed: " + std::string(download_pacing::to_string(admitted->error())));
  }
  if (!(rt::now() < receipt_deadline)) co_return Failure("mailbox receipt deadline expired before acceptance");
  // The identity may have been removed or registered again during the waits above, so it is looked
  // up once more right before the hand-over.
  auto current = engine->receiver_identity(recipient);
  if (!current || current->peer_sessions.get() != registered->peer_sessions.get()) {
    co_return Failure("delivery target identity changed before acceptance");
  }

  // The sender is the signer of the stored envelope, not the relay that delivered it.
  const std::string sender(stored->fields.pub_key);
  const platform::ByteView payload = stored_block->payload().value_or(platform::ByteView());
  const auto timestamp = static_cast<std::uint64_t>(stored_block->timestamp());
  bool taken = false;
  // A payload that parses as a data packet takes the packet path; anything else is treated as chat
  // ciphertext. Without a delivery host, taken stays false.
  if (auto data = packet::DataPacket::from_fb_bytes(payload)) {
    taken = co_await dispatch_detail::stored_data_packet(*engine, std::move(*data), recipient, sender, timestamp);
  } else if (engine->delivery_host()) {
    std::vector<std::uint8_t> ciphertext(payload.begin(), payload.end());
    taken = co_await delivery::inbound::handle_chat_message(engine->delivery_host(), sender, recipient,
                                                            std::move(ciphertext), timestamp, true);
  }
  if (!taken) co_return Failure("stored message was not persisted by application; left for redelivery");
  // Signed with the recipient's key and naming the id from the relay's delivery attempt, not
  // anything from the stored message.
  auto receipt = co_await pack_delivery_receipt(*registered->signing_key, attempt->message_id);
  if (!receipt) co_return Failure(relay_lib::mining::producer::to_string(receipt.error()));
  co_return std::move(*receipt);
}

}  // namespace korvane_client_lib::network::receiver::mailbox
