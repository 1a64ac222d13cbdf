#pragma once
// The one write of a prepared live-session packet on a unidirectional stream of its own:
// the stream is reset unless the whole packet was written and the stream finished while
// the prepared session was still valid and before the packet's signed deadline.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "korvane_client_lib/client/error.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/transport/emission_gate.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "relay_lib/transport/quic_client.hpp"
#include "veltra/connection/send_stream.hpp"

namespace korvane_client_lib::client::session::owned_send {

inline constexpr std::string_view STREAM_UNAVAILABLE = "live session send stream is unavailable";
// The one write, stream opening included, ends within this (or at the signed deadline).
inline constexpr platform::Duration OWNED_SEND_LIMIT = std::chrono::seconds(5);

// Holds a send stream; dropping it while it still holds one resets the stream with code 0.
class ResetOnDropSendStream {
 public:
  explicit ResetOnDropSendStream(veltra::SendStream stream) : stream_(std::move(stream)) {}
  ResetOnDropSendStream(ResetOnDropSendStream&&) noexcept = default;
  ResetOnDropSendStream& operator=(ResetOnDropSendStream&&) = delete;
  ~ResetOnDropSendStream() {
    if (stream_) (void)stream_->reset(veltra::VarInt());  // code 0
  }

  // Finishes the stream and lets go of it, so that a finished stream is never reset.
  std::expected<void, ClientError> finish();
  veltra::SendStream* stream() { return stream_ ? &*stream_ : nullptr; }

 private:
  std::optional<veltra::SendStream> stream_;
};

// Whether the prepared session is still current; run before every step of the write.
using ValidityCheck = std::function<std::expected<void, ClientError>()>;

// Opens a stream on the first hop's client, starts the reservation, checks that the sender
// is still the peer's current send session, writes the envelope and finishes the stream
// before the signed deadline. Every argument must outlive the returned task.
platform::runtime::Task<std::expected<void, ClientError>> send(
    const relay_lib::transport::quic_client::QuicClient& first_hop, const ValidityCheck& validate,
    relay_lib::transport::emission_gate::EmissionReservation& reservation,
    const relay_lib::transport::peer_authentication::PeerSessionManager& peer_sessions, const std::string& peer,
    const relay_lib::transport::peer_authentication::SharedSendSession& sender, platform::ByteView envelope,
    platform::Instant signed_deadline);

}  // namespace korvane_client_lib::client::session::owned_send
