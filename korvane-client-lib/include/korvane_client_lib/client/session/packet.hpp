#pragma once
// A live-session packet sealed for a peer endpoint, proved for its circuit's first hop and
// paid for with emission credit, waiting to be written; and the size rule of session
// plaintexts, with the plaintext that passed it. Dropping a prepared packet returns its credit and its preparation slot.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvane_client_lib/client/pacing.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/circuit/session_route.hpp"
#include "relay_lib/crypto/prepared_cipher_error.hpp"
#include "relay_lib/metrics/send_phases.hpp"
#include "relay_lib/transport/peer_authentication/flights.hpp"

namespace korvane_client_lib::client::session {

using relay_lib::circuit::session_route::CircuitSessionGeneration;
using relay_lib::metrics::send_phases::SendPhaseScope;
using relay_lib::transport::peer_authentication::SharedSendSession;

// The largest session plaintext; sealing adds 60 bytes.
inline constexpr std::size_t MAX_SESSION_PLAINTEXT = 524'288;
inline constexpr std::size_t SESSION_SEAL_OVERHEAD = 60;

// PayloadTooLarge ("Encrypted payload exceeds the supported size") above the limit.
std::expected<void, relay_lib::crypto::PreparedCipherError> ensure_supported_session_plaintext_size(std::size_t length);

// A session plaintext within the limit, shared by reference (every attempt of one send seals
// the same bytes). Its size is checked once, where it is made; whatever takes one needs no
// check of its own.
class SessionPlaintext {
 public:
  // PayloadTooLarge above the limit.
  static std::expected<SessionPlaintext, relay_lib::crypto::PreparedCipherError> checked(platform::Bytes bytes);

  const platform::Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  explicit SessionPlaintext(platform::Bytes bytes) : bytes_(std::move(bytes)) {}

  platform::Bytes bytes_;
};

struct PreparedSessionPacket {
  relay_lib::api::SerializedEnvelope envelope;
  CircuitSessionGeneration session_generation;
  pacing::ManagedPayloadPermit permit;  // credit for the first-hop size bound
  std::optional<platform::runtime::SemaphorePermit> preparation_slot;  // none while the gate is unpaced
  SendPhaseScope scope = SendPhaseScope::ReservedLiveSession;
};

// A packet prepared together with the send session that sealed it and its peer.
struct PreparedLiveSessionPacket {
  PreparedSessionPacket packet;
  std::string peer;
  SharedSendSession sender;
};

}  // namespace korvane_client_lib::client::session
