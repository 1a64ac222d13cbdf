// Legacy message processing: the verified plain envelopes of one frame, in order.

#include "delivery/inbound.hpp"
#include "network/receiver/mailbox/dispatch.hpp"
#include "network/receiver/messages.hpp"
#include "packet/handlers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"

namespace korvane_client_lib::network::receiver {

namespace legacy_detail {

namespace rt = platform::runtime;

// Checks the signer, the response, the recipient and the lane in that order, then queues the
// message without waiting. Each failure is logged and ends only this message; the caller goes on
// with the next one.
void hand_to_mailbox(ReceiveHost& engine, const std::shared_ptr<ReceiveHost>& shared, LegacyMessage& message,
                     const ReceiveConnection& connection, const std::optional<std::string>& relay,
                     mailbox::SharedMailboxDispatch& mailbox, FrameDispatch& frame) {
  const auto& fields = message.data;
  // A stored message must be signed by the relay at the other end of this connection. With no
  // known relay identity, every stored message is dropped here, before the frame's response is
  // taken.
  if (!relay || *relay != fields.pub_key) {
    engine.notify_peer_log("MAILBOX DROP: delivery signer is not connected relay");
    return;
  }
  // The response belongs to the frame, not to the message. One is enough, since split_frame lets a
  // bidirectional stream carry a single message.
  auto response = frame.response ? frame.response->take() : std::nullopt;
  if (!response) {
    engine.notify_peer_log("MAILBOX DROP: delivery requires bidirectional stream");
    return;
  }
  // From here on a failure drops the response unwritten, which finishes it without data.
  if (!fields.target) {
    engine.notify_peer_log("MAILBOX DROP: delivery missing recipient");
    return;
  }
  auto state = engine.identity_receive_state(*connection.identity_views, *fields.target);
  if (!state) {
    engine.notify_peer_log("MAILBOX DROP: delivery targets unknown local identity");
    return;
  }
  // The lock covers only the lane lookup and is released before the delivery is built and queued.
  auto lane = [&] {
    std::lock_guard guard(mailbox.lock);
    return mailbox.dispatch.sender_for_identity(shared, *fields.target, state->view.peer_sessions);
  }();
  if (!lane) {
    engine.notify_peer_log("MAILBOX DROP: " + lane.error());
    return;
  }
  // Moves message.data away, so `fields`, which refers to it, must not be read from here on. The
  // receipt limit starts now, so time spent in the lane's queue counts against it.
  mailbox::MailboxDelivery delivery{
      std::move(message.data), connection.client,   rt::now() + mailbox::RECEIPT_LIMIT,
      std::move(*response),    message.wire_length, connection.proof_checks};
  // try_send does not wait: a full lane costs this delivery rather than holding up the rest of the
  // frame.
  auto offered = lane->try_send(std::move(delivery));
  if (offered) return;
  engine.notify_peer_log(offered.error().kind == rt::mpsc::TrySendErrorKind::Full ? "MAILBOX DROP: delivery queue saturated"
                                                                           : "MAILBOX DROP: delivery worker stopped");
}

// Log text for an optional command: 7 gives "Some(7)", an absent one gives "None".
std::string optional_command(const std::optional<std::uint16_t>& cmd) {
  return cmd ? "Some(" + std::to_string(*cmd) + ")" : std::string("None");
}

rt::Task<void> handle_payload(std::shared_ptr<ReceiveHost> engine, std::string target, std::string sender,
                              std::vector<std::uint8_t> data, std::uint64_t timestamp) {
  auto delivery = engine->delivery_host();
  if (!delivery) co_return;  // an engine without application delivery takes none
  // Bytes that do not parse as a DataPacket are not an error: they are passed on as a chat
  // message. The handlers' results are ignored in both cases.
  if (auto packet = packet::DataPacket::from_fb_bytes(data)) {
    (void)co_await packet::handle_data_packet(*delivery, engine->stream_cache(), std::move(*packet), std::move(target),
                                              std::move(sender), timestamp);
    co_return;
  }
  (void)co_await delivery::inbound::handle_chat_message(std::move(delivery), std::move(sender), std::move(target),
                                                        std::move(data), timestamp, false);
}

}  // namespace legacy_detail

// Handles messages strictly one after another: each live one finishes or reaches its deadline
// before the next starts. A refused message is logged and skipped without ending the frame. The
// arguments are taken by value so that they last across the waits.
platform::runtime::Task<void> process_legacy_messages(std::shared_ptr<ReceiveHost> engine,
                                                      std::vector<LegacyMessage> messages, ReceiveConnection connection,
                                                      std::shared_ptr<mailbox::SharedMailboxDispatch> mailbox,
                                                      FrameDispatch frame) {
  namespace rt = platform::runtime;
  std::optional<std::string> relay = connection.client.relay_identity()->get();
  // An empty identity counts as no relay; otherwise a message with an empty signer key would match
  // it in hand_to_mailbox.
  if (relay && relay->empty()) relay.reset();
  for (LegacyMessage& message : messages) {
    const auto& fields = message.data;
    // Runs before the command is looked at, so the relay that signs a stored message must pass the
    // access policy too.
    if (!sender_allowed(*engine->default_access(), fields.pub_key)) {
      engine->notify_peer_log("SECURITY: sender denied by access policy");
      continue;
    }
    // Branches off before the block is parsed, so the checks below do not apply to stored
    // messages. The message may have been moved from afterwards, hence the continue.
    if (fields.cmd == relay_lib::commands::STORED_MESSAGE) {
      legacy_detail::hand_to_mailbox(*engine, engine, message, connection, relay, *mailbox, frame);
      continue;
    }
    auto block = relay_lib::block::BlockRef::from_bytes(fields.data);
    if (!block) {
      engine->notify_peer_log("RX DROP: Block::from_bytes failed from " + sender_preview(fields.pub_key) +
                              " (len=" + std::to_string(fields.data.size()) +
                              "): " + relay_lib::block::to_string(block.error()));
      continue;
    }
    // Refused only when both are absent: an envelope with a ttl but no command goes on, and so
    // does one with a command but no ttl.
    if (!fields.cmd && !fields.ttl) {
      engine->notify_peer_log("SECURITY: unsigned-session live envelope is required");
      continue;
    }
    // The deadline derives from the block's own timestamp, so time already spent on the way
    // shortens what is left for handling.
    auto deadline =
        relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(block->timestamp(), rt::clock());
    if (!deadline) {
      engine->notify_peer_log("RX DROP: " + relay_lib::circuit::to_string(deadline.error()));
      continue;
    }
    // A block without payload is handled as zero bytes and a missing target as an empty string;
    // neither drops the message.
    const platform::ByteView data = block->payload().value_or(platform::ByteView());
    const std::string target = fields.target.value_or(std::string());
    engine->notify_peer_log("RX: from=" + sender_preview(fields.pub_key) + " target=" + sender_preview(target) +
                       " cmd=" + legacy_detail::optional_command(fields.cmd) + " data_len=" +
                       std::to_string(data.size()) + " route_entries=" + std::to_string(block->route_len()));
    // Comes after every check above, so a refused message teaches nothing about its sender, but
    // before the handling, so a later timeout does not undo it.
    engine->learn_sender_attachment(connection.client, fields.pub_key);
    // The task gets its own copy of the bytes, since `data` is only a view.
    auto handling = legacy_detail::handle_payload(engine, target, fields.pub_key,
                                                  std::vector<std::uint8_t>(data.begin(), data.end()),
                                                  static_cast<std::uint64_t>(block->timestamp()));
    // An empty result means the deadline came first; the loop then carries on with the next
    // message.
    auto handled = co_await rt::timeout_at(*deadline, std::move(handling));
    if (!handled) engine->notify_peer_log("RX DROP: signed application deadline expired");
  }
}

}  // namespace korvane_client_lib::network::receiver
