// The stack's receive path: every stream the relay opens is read whole and each message in
// it classified, as the network engine's receive task does.

#include <time.h>

#include <chrono>

#include "client_stack/client_stack.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/transport/stream_batch.hpp"

namespace client_stack {

namespace rt = platform::runtime;

namespace receive_detail {

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2,000,000,005. Only
// the difference between two readings on the same thread has a meaning.
std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace receive_detail

// While waiting for a stream the loop holds the transport but no strong reference to the stack, so
// an idle loop does not keep the stack alive. It ends when the transport yields no more streams or
// the stack is gone.
rt::Task<void> ClientStack::accept_streams(std::weak_ptr<ClientStack> self,
                                           std::shared_ptr<client::QuicClient> transport) {
  rt::JoinSet<void> readers;
  for (;;) {
    auto stream = co_await transport->accept_uni();
    if (!stream) co_return;
    auto stack = self.lock();
    if (!stack) co_return;
    // Collects readers that have finished, so the set does not grow by one entry for every stream
    // ever accepted.
    while (readers.try_join_next()) {
    }
    readers.spawn(read_stream(std::move(stack), std::move(*stream)));
  }
}

// The shared_ptr keeps the stack alive until this stream is dealt with. The decoded messages are
// views into bytes, which therefore has to stay in this frame until the last message has been
// awaited.
rt::Task<void> ClientStack::read_stream(std::shared_ptr<ClientStack> self, veltra::RecvStream stream) {
  auto bytes = co_await std::move(stream).read_to_end(relay_lib::transport::quic_client::MAX_RESPONSE_BYTES);
  if (!bytes) {
    self->refuse(to_string(bytes.error()));
    co_return;
  }
  auto payload = relay_lib::transport::stream_batch::decode_stream_payload(bytes->view());
  if (!payload) {
    self->refuse(relay_lib::transport::stream_batch::to_string(payload.error()));
    co_return;
  }
  if (const auto* single = std::get_if<relay_lib::transport::stream_batch::Single>(&*payload)) {
    co_await self->receive_message(single->payload);
    co_return;
  }
  const auto& batch = std::get<relay_lib::transport::stream_batch::StreamBatchRef>(*payload);
  // One at a time, so messages of a batch are handled in their order; separate streams have
  // separate tasks and no order between them.
  for (std::size_t i = 0; i < batch.size(); ++i) co_await self->receive_message(batch.payload(i));
}

// Three outcomes: an error means a broken session envelope and is refused, an empty result means
// the message is no session packet and goes to receive_plain, and a value is verified as a live
// packet.
rt::Task<void> ClientStack::receive_message(platform::ByteView message) {
  auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(message);
  if (!session) {
    refuse(relay_lib::api::to_string(session.error()));
    co_return;
  }
  if (*session) {
    co_await receive_session_packet(**session, message.size());
    co_return;
  }
  receive_plain(message);
}

rt::Task<void> ClientStack::receive_session_packet(const relay_lib::api::SessionEnvelopeRef& envelope,
                                                   std::uint64_t size) {
  // A packet arriving without a connection is dropped without a refusal or a count.
  auto connection = client();
  if (!connection) co_return;
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t cpu_started = receive_detail::thread_cpu_ns();
  auto verified = connection->verify_session_envelope(envelope, *access(), size);
  const std::uint64_t cpu_verified = receive_detail::thread_cpu_ns();
  // Counted for refused packets too, whereas the commit figures below cover only packets that
  // passed verification, whether or not their commit succeeds.
  counters_.verify_cpu_ns.fetch_add(cpu_verified - cpu_started);
  if (!verified) {
    refuse("SESSION DROP: " + verified.error().text());
    co_return;
  }
  auto committed = co_await client::session::VerifiedSessionPacket::commit_with_deadline(std::move(*verified));
  counters_.commit_cpu_ns.fetch_add(receive_detail::thread_cpu_ns() - cpu_verified);
  counters_.verify_commit_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  if (!committed) {
    refuse("SESSION DROP: " + committed.error().text());
    co_return;
  }
  // Counts committed packets before they are queued, so payloads later pushed out of the queue
  // remain in the figures.
  counters_.delivered.fetch_add(1);
  counters_.delivered_bytes.fetch_add(committed->first.payload.size());
  // A full queue gives up its oldest payload for this one.
  auto queued = delivered_.first.try_send(std::move(committed->first));
  // A failed send hands the payload back inside its error, from where it is sent again. This is a
  // loop because another stream's reader may fill the freed slot first. If nothing can be taken
  // out, or the error is not Full, the new payload is dropped.
  while (!queued && queued.error().kind == rt::mpsc::TrySendErrorKind::Full) {
    if (!delivered_.second.try_recv()) break;
    queued = delivered_.first.try_send(std::move(queued.error().value));
  }
}

// The envelope is verified before its command is looked at, within the proof-of-work ceiling of
// this connection. Commands not handled below are ignored without a refusal.
void ClientStack::receive_plain(platform::ByteView message) {
  auto connection = client();
  if (!connection) return;
  auto envelope =
      relay_lib::api::Packager::unpack_verified_within(message, client::received_pow_ceiling(*connection));
  if (!envelope) {
    refuse(relay_lib::api::to_string(envelope.error()));
    return;
  }
  const auto& fields = envelope->fields;
  if (fields.cmd == relay_lib::commands::CIRCUIT_SETUP && fields.circuit_proof) {
    counters_.verification_answers.fetch_add(1);
    if (!circuits_->check_verification_response(fields.data, *fields.circuit_proof)) {
      refuse("SECURITY: rejected circuit verification response");
    }
    return;
  }
  if (fields.cmd == relay_lib::commands::PEER_SESSION_CONTROL) {
    counters_.controls.fetch_add(1);
    const std::string owner(fields.pub_key);
    // After reregister the connection still works with the old manager, so control is refused
    // rather than applied to sessions of a replaced registration.
    if (connection->peer_sessions() != sessions()) {
      refuse("SESSION DROP: control identity changed");
      return;
    }
    // An error is refused. Success without a value means there is nothing to send back, and the
    // attempt with that owner is settled. Success with a value is a response, sent by a task of
    // its own; the spawn reports false when no more such tasks fit.
    auto handled = connection->handle_peer_session_control(*envelope, *access());
    if (!handled) {
      refuse("SESSION DROP: control rejected: " + handled.error().text());
    } else if (!*handled) {
      peer_sessions::settle_peer_session_attempt(*this, identity_, owner);
    } else if (!peer_sessions::spawn_peer_session_response(*this, identity_, owner, connection->peer_sessions(),
                                                           std::move(**handled))) {
      refuse("SESSION DROP: response capacity exhausted");
    }
    return;
  }
  if (fields.cmd == relay_lib::commands::BANDWIDTH_UPDATE) {
    // Takes the whole message as received, not the unpacked envelope.
    if (auto applied = connection->apply_signed_bandwidth_update(message); !applied) {
      refuse("SECURITY: rejected relay bandwidth update: " + applied.error().text());
    }
  }
}

}  // namespace client_stack
