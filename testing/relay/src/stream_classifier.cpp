// Client unidirectional streams: split into messages, classified, and plain envelopes
// addressed to another attached identity forwarded unchanged; messages a linked relay
// passed on.

#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_relay/relay_core.hpp"

namespace test_relay {

namespace stream_batch = relay_lib::transport::stream_batch;

// Each unidirectional stream uses up one count, so stop_sending_uni = 2 stops the next two and
// lets the third through. The shell's read_uni takes the action out of the list and drops the
// stream unread, so a stopped stream never reaches uni_stream_checked.
Actions RelayCore::stream_opened(ConnectionId connection, StreamId stream, StreamDirection direction) {
  if (direction != StreamDirection::Unidirectional || faults_.stop_sending_uni == 0) return {};
  --faults_.stop_sending_uni;
  return {StopSending{connection, stream, faults_.stop_sending_code}};
}

// Has three outcomes: nothing for an unknown connection, true when the batch protocol was
// negotiated, and false otherwise, including when no protocol was.
std::optional<bool> RelayCore::batches_streams(ConnectionId connection) const {
  auto found = connections_.find(connection);
  if (found == connections_.end()) return std::nullopt;
  const auto& alpn = found->second.opened.negotiated_alpn;
  return alpn && std::string_view(reinterpret_cast<const char*>(alpn->data()), alpn->size()) ==
                     relay_lib::transport::quic::SESSION_BATCH_V1;
}

// Does check and routing in one call. The shell's read_uni makes the two calls itself so that the
// checks run without the mutex.
Actions RelayCore::uni_stream_received(ConnectionId connection, StreamId stream, platform::ByteView bytes) {
  return uni_stream_checked(connection, stream, check_uni_stream(bytes, batches_streams(connection), config_.pow_ceiling));
}

// Works from its arguments alone, which lets read_uni call it outside the lock; batches and
// pow_ceiling are fetched under the lock beforehand. read_uni keeps the bytes until
// uni_stream_checked has used the result.
CheckedStream RelayCore::check_uni_stream(platform::ByteView bytes, std::optional<bool> batches,
                                          const relay_lib::pow::CheckCeiling& pow_ceiling) {
  CheckedStream checked;
  checked.size = bytes.size();
  // The stream of an unknown connection is refused unread.
  if (!batches) return checked;
  if (bytes.size() > MAX_STREAM_BYTES) {
    checked.refusal = "stream exceeds the wire payload limit";
    return checked;
  }
  // Without the batch protocol the whole stream is one message, with no framing to decode.
  if (!*batches) {
    checked.messages.push_back(check_message(bytes, pow_ceiling));
    return checked;
  }
  auto payload = stream_batch::decode_stream_payload(bytes);
  if (!payload) {
    checked.refusal = stream_batch::to_string(payload.error());
    return checked;
  }
  if (const auto* single = std::get_if<stream_batch::Single>(&*payload)) {
    checked.messages.push_back(check_message(single->payload, pow_ceiling));
  } else {
    const auto& batch = std::get<stream_batch::StreamBatchRef>(*payload);
    // Messages are checked one by one: if the second of three fails, it gets its own note and the
    // other two can still be routed. A payload that does not decode refuses the whole stream
    // instead.
    for (std::size_t i = 0; i < batch.size(); ++i) checked.messages.push_back(check_message(batch.payload(i), pow_ceiling));
  }
  return checked;
}

// A refused stream leaves a single record and no actions; otherwise each message goes through
// route in stream order.
Actions RelayCore::uni_stream_checked(ConnectionId connection, StreamId, const CheckedStream& checked) {
  auto refuse = [&](std::string note) {
    MessageRecord entry;
    entry.connection = connection;
    entry.size = checked.size;
    entry.note = std::move(note);
    record(std::move(entry));
    return Actions{};
  };
  // Looked up again because the connection may have closed while the checks ran outside the lock.
  if (!connections_.contains(connection)) return refuse("stream on an unknown connection");
  if (checked.refusal) return refuse(*checked.refusal);
  Actions actions;
  for (const CheckedMessage& message : checked.messages) route(connection, message, actions);
  // Runs once, after the last message of the stream.
  flush_recipient_batches(actions);
  return actions;
}

CheckedMessage RelayCore::check_message(platform::ByteView message,
                                        const relay_lib::pow::CheckCeiling& pow_ceiling) {
  CheckedMessage checked{{}, message};
  MessageRecord& entry = checked.record;
  entry.size = message.size();
  // Gives an error, an empty result for bytes that are not a session envelope, or the envelope.
  // Only the empty case goes on to be read as a plain message and held to pow_ceiling.
  auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(message);
  if (!session) {
    entry.note = relay_lib::api::to_string(session.error());
    return checked;
  }
  if (*session) {
    entry.kind = MessageKind::Session;
    entry.sender = std::string((*session)->owner_text());
    if ((*session)->target()) entry.target = std::string(*(*session)->target());
    return checked;
  }
  auto plain = relay_lib::api::Packager::unpack_verified_within(message, pow_ceiling);
  if (!plain) {
    entry.note = relay_lib::api::to_string(plain.error());
    return checked;
  }
  entry.kind = MessageKind::Plain;
  // A plain block with a route is sent to route_circuit_block instead of being matched by its
  // target.
  checked.routed = plain->block.route_len() > 0;
  entry.sender = std::string(plain->fields.pub_key);
  entry.command = plain->fields.cmd;
  if (plain->fields.target) entry.target = std::string(*plain->fields.target);
  return checked;
}

void RelayCore::route(ConnectionId connection, const CheckedMessage& message, Actions& actions) {
  MessageRecord entry = message.record;
  entry.connection = connection;
  if (entry.kind == MessageKind::Rejected) {
    record(std::move(entry));
    return;
  }
  // Being attached somewhere is not enough: after an identity moves to another connection, its
  // messages on the old one are rejected.
  if (auto sender = attachments_.find(entry.sender); sender == attachments_.end() || sender->second != connection) {
    entry.kind = MessageKind::Rejected;
    entry.note = "sender is not attached on this connection";
    record(std::move(entry));
    return;
  }
  if (entry.kind == MessageKind::Session) {
    // The entry is recorded here only when route_session returns false.
    if (!route_session(message, entry, actions)) record(std::move(entry));
    return;
  }
  if (message.routed) {
    route_circuit_block(message, entry, actions);
    record(std::move(entry));
    return;
  }
  auto target = entry.target ? attachments_.find(*entry.target) : attachments_.end();
  // The target is dereferenced only after a successful lookup, which implies it is set. A message
  // to oneself is noted but not forwarded.
  if (target == attachments_.end() || *entry.target == entry.sender) {
    entry.note = "no other attached identity is addressed";
  } else {
    forward(target->second, message.bytes, entry, actions);
  }
  // Recorded last because forward fills in the note and the number of copies.
  record(std::move(entry));
}

// The sender is not looked up in attachments_, as route would do, since it is attached to the
// other relay; the link is what is required instead.
Actions RelayCore::relay_message_received(std::string_view relay, platform::ByteView bytes) {
  CheckedMessage message = check_message(bytes, config_.pow_ceiling);
  MessageRecord entry = message.record;
  entry.from_relay = std::string(relay);
  Actions actions;
  if (!linked(relay)) {
    entry.kind = MessageKind::Rejected;
    entry.note = "message from a relay that is not linked";
  } else if (entry.kind == MessageKind::Session) {
    if (route_session(message, entry, actions)) {
      // This early return skips the record below, so the flush has to be repeated here.
      flush_recipient_batches(actions);
      return actions;
    }
  } else if (entry.kind == MessageKind::Plain && message.routed) {
    route_circuit_block(message, entry, actions);
  } else if (entry.kind == MessageKind::Plain) {
    entry.note = "a linked relay passes on circuit traffic only";
  }
  record(std::move(entry));
  flush_recipient_batches(actions);
  return actions;
}

// Of the forwarding faults only the drop applies between relays. A dropped message keeps to_relay
// and the copy count unset.
void RelayCore::forward_to_relay(const std::string& relay, Bytes message, MessageRecord& entry, Actions& actions) {
  if (faults_.drop_forwards > 0) {
    --faults_.drop_forwards;
    entry.note = "dropped";
    return;
  }
  entry.to_relay = relay;
  entry.forwarded_copies = 1;
  actions.push_back(ForwardToRelay{relay, std::move(message)});
}

// A drop is decided first and uses up no other fault: with one drop and one duplicate set, the
// first message vanishes and the second goes out twice. Stall and duplicate can meet in one
// message, giving two copies that both stay open.
void RelayCore::forward(ConnectionId target, platform::ByteView message, MessageRecord& entry, Actions& actions) {
  if (faults_.drop_forwards > 0) {
    --faults_.drop_forwards;
    entry.note = "dropped";
    return;
  }
  // Sealing happens once, so duplicated copies carry identical bytes.
  Bytes bytes = faults_.seal_forwarded ? faults_.seal_forwarded(message) : Bytes(message.begin(), message.end());
  OpenUniStream stream{target, std::move(bytes), faults_.forward_delay, true};
  if (faults_.stall_forwards > 0) {
    --faults_.stall_forwards;
    // The shell's open_uni writes the bytes without finishing and holds the stream until its
    // connection ends.
    stream.finish = false;
    entry.note = "stalled";
  }
  std::size_t copies = 1;
  if (faults_.duplicate_forwards > 0) {
    --faults_.duplicate_forwards;
    copies = 2;
  }
  for (std::size_t i = 0; i < copies; ++i) actions.push_back(stream);
  entry.forwarded_copies = copies;
}

}  // namespace test_relay
