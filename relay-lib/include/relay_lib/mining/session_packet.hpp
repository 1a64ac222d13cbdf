#pragma once
// Packing one live session packet: seal the payload under the endpoint session, build and
// mine the session-routed block on the circuit's route, prove the record with the block
// digest, and write the session envelope for the first hop. The body runs as one mining
// job under the process-wide budget, or on the caller's task when its search is a short
// express one.
//
// The route comes from the circuit sessions: pack_session_packet sees it only through the
// two interfaces below.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/runtime/join_error.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/error.hpp"
#include "relay_lib/crypto/session/send_session.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/mining/session_route_error.hpp"
#include "relay_lib/pow/search.hpp"

namespace relay_lib::mining {

using api::SerializedEnvelope;
using api::SessionEnvelopeError;
using crypto::session::SessionProof;

// A mined session-routed block: its bytes, its digest (BLAKE3 of the bytes) and the proofs
// of the circuit's hop sessions, in the order the route gives them.
struct FinishedSessionBlock {
  std::vector<std::uint8_t> block;
  crypto::session::Digest block_digest{};
  std::vector<SessionProof> hop_proofs;
};

// The block that carries one sealed record behind one onion layer per hop.
class SessionRoutedBlock {
 public:
  virtual ~SessionRoutedBlock() = default;
  // Mines until found or abandoned, serializes and checks the serialization, and finishes
  // each hop session's record with the block digest (an abandoned search is a Block error).
  virtual std::expected<FinishedSessionBlock, SessionRouteError> mine_and_finish(
      const pow::AbandonFlag& abandon) && = 0;
};

// The most zero bits of an express search that pack_session_packet runs on the caller's
// task: about 256 attempts of well under a microsecond each.
inline constexpr std::uint8_t INLINE_EXPRESS_N_BITS = 8;

// Everything needed to send over a circuit's hop sessions.
class PreparedSessionRoute {
 public:
  virtual ~PreparedSessionRoute() = default;
  // The identity text of the circuit's target.
  virtual std::string_view target() const = 0;
  // A bound, never below the real size, on the first-hop packet of a plaintext of `payload`
  // bytes from an owner whose identity text has `owner_len` bytes; an error when the route
  // cannot carry it.
  virtual std::expected<std::uint64_t, SessionRouteError> first_hop_packet_size_bound(
      std::size_t payload, std::size_t owner_len) const = 0;
  // The session-routed block around the sealed endpoint record (which becomes its data),
  // with the proof-of-work difficulty for its size; `owner_text` is the owner key's text.
  virtual std::expected<std::unique_ptr<SessionRoutedBlock>, SessionRouteError> build(
      std::vector<std::uint8_t> sealed_record, const crypto::SigningKey& owner,
      std::string_view owner_text) const = 0;
  // Whether the block of a sealed record of `sealed_size` bytes is mined in express mode at
  // no more than INLINE_EXPRESS_N_BITS zero bits, a search of a few hundred hashes at most
  // in all likelihood; a route that cannot tell says no.
  virtual bool express_work(std::size_t sealed_size) const {
    (void)sealed_size;
    return false;
  }
};

// The largest plaintext one session packet carries.
inline constexpr std::size_t MAX_SESSION_PLAINTEXT = 524'288;

class SessionPacketError {
 public:
  enum class Kind : std::uint8_t {
    OwnerMismatch,
    InvalidEndpointRole,
    RecipientMismatch,
    Route,           // SessionRouteError
    Authentication,  // SessionAuthenticationError
    Envelope,        // SessionEnvelopeError
    Producer,        // PowProducerError
  };

  SessionPacketError(Kind kind) : kind_(kind) {}  // NOLINT: the plain variants convert from their kind
  SessionPacketError(crypto::session::SessionAuthenticationError error)  // NOLINT
      : kind_(Kind::Authentication), inner_(std::move(error)) {}
  SessionPacketError(SessionEnvelopeError error)
      : kind_(Kind::Envelope), inner_(std::move(error)) {}  // NOLINT
  // How the mining producer's own failures (budget closed, worker failure) reach the caller.
  SessionPacketError(producer::PowProducerError error)  // NOLINT
      : kind_(Kind::Producer), inner_(std::move(error)) {}
  SessionPacketError(SessionRouteError error) : kind_(Kind::Route), inner_(std::move(error)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const SessionRouteError* route() const { return std::get_if<SessionRouteError>(&inner_); }
  const crypto::session::SessionAuthenticationError* authentication() const {
    return std::get_if<crypto::session::SessionAuthenticationError>(&inner_);
  }
  const SessionEnvelopeError* envelope() const { return std::get_if<SessionEnvelopeError>(&inner_); }
  const producer::PowProducerError* producer() const {
    return std::get_if<producer::PowProducerError>(&inner_);
  }
  // The underlying cause: only Producer has one, the one its producer error reports.
  const platform::runtime::JoinError* source() const;

 private:
  Kind kind_;
  std::variant<std::monostate, SessionRouteError, crypto::session::SessionAuthenticationError,
               SessionEnvelopeError, producer::PowProducerError>
      inner_;
};

// Wrapped errors show their own text unchanged.
std::string to_string(const SessionPacketError& error);
// The variant's name; wrapped values show their inner error as one tuple field.
std::string debug_string(const SessionPacketError& error);

// What pack_session_packet refuses before it waits for mining: a plaintext over
// MAX_SESSION_PLAINTEXT bytes (Authentication carrying the cipher's PayloadTooLarge, as
// the session's own encryption would report it) and a route whose first-hop size bound
// fails for it (Route, with the bound's error).
std::expected<void, SessionPacketError> check_session_packet(const PreparedSessionRoute& route,
                                                             std::size_t payload);

// The body of pack_session_packet, for the thread that mines. A plaintext over
// MAX_SESSION_PLAINTEXT bytes is refused before any sequence number is taken; a sequence
// number taken by the encryption stays spent whatever happens after it.
std::expected<SerializedEnvelope, SessionPacketError> build_session_packet(
    const crypto::SigningKey& owner, const crypto::session::SendSession& session,
    const PreparedSessionRoute& route, platform::ByteView payload, const pow::AbandonFlag& abandon);

// check_session_packet, then build_session_packet: at once on the caller's task when the
// route's search is a short express one (PreparedSessionRoute::express_work), otherwise as
// one mining job on the blocking pool, where destroying the returned task while it waits
// abandons the search at its next nonce attempt. The payload is shared, so a caller that
// may prepare the packet again keeps its share uncopied.
platform::runtime::Task<std::expected<SerializedEnvelope, SessionPacketError>> pack_session_packet(
    crypto::SigningKey owner, std::shared_ptr<const crypto::session::SendSession> session,
    std::shared_ptr<const PreparedSessionRoute> route, platform::Bytes payload);

}  // namespace relay_lib::mining
