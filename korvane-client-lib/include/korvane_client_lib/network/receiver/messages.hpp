#pragma once
// The messages of one completely read stream, one at a time: authenticated live-session
// packets are verified and collected for live staging, immediate control (peer-session
// control, bandwidth updates, circuit verification answers, relay control events) is
// applied at once, and every other verified envelope is kept as a legacy message for the
// stream's delivery task, which processes them in order: stored-message deliveries go to
// the connection's mailbox lanes, data packets and chat to the application. Failures drop
// the one message with a line in the owner's log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane_client_lib/client/proof_checks.hpp"
#include "korvane_client_lib/network/receiver/diagnostics.hpp"
#include "korvane_client_lib/network/receiver/frame.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "korvane_client_lib/network/receiver/live/staging.hpp"
#include "platform/bytes.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/pow/verify.hpp"
#include "veltra/connection/send_stream.hpp"

namespace korvane_client_lib::network::receiver {

namespace mailbox {
struct SharedMailboxDispatch;
}

inline constexpr std::string_view MESSAGES_TARGET = "korvane_client_lib::network::receiver::messages";

using LiveDispatch = live::LiveDispatch<ClassifiedPacket>;
using LiveFrame = live::LiveFrame<ClassifiedPacket>;
using live::PermitHolder;

// The send half of a bidirectional stream, which a frame's processing may take once.
class ResponseSlot {
 public:
  ResponseSlot() = default;
  explicit ResponseSlot(std::optional<veltra::SendStream> response) : response_(std::move(response)) {}
  bool present() const {
    std::lock_guard guard(lock_);
    return response_.has_value();
  }
  std::optional<veltra::SendStream> take() {
    std::lock_guard guard(lock_);
    return std::exchange(response_, std::nullopt);
  }

 private:
  mutable std::mutex lock_;
  std::optional<veltra::SendStream> response_;
};

// What travels with the messages of one stream: where an answer could go, the stream's
// reader permit and, while packet-path tracing is on, the stream's diagnostic.
struct FrameDispatch {
  std::shared_ptr<ResponseSlot> response;
  PermitHolder permit;
  std::optional<diagnostics::StreamDiagnostic> diagnostic;
};

// A verified plain envelope kept for the delivery task.
struct LegacyMessage {
  relay_lib::api::UnpackedData data;
  std::uint64_t wire_length = 0;  // as it arrived, before the payload cipher
};

// One relay connection as classification and legacy processing see it.
struct ReceiveConnection {
  RelayClient client;
  std::shared_ptr<IdentityViews> identity_views;
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;  // tried on every message when set
  // Where its costly proofs are checked; the receive task opens one when none is given and
  // closes it when the connection ends.
  std::shared_ptr<client::ProofCheckLane> proof_checks;
};

// One message of a frame as read before classification: the bytes classification looks at
// (the payload cipher's plaintext, or the message as it arrived), what parsing them as a
// session envelope gave, and, when its block's proof of work is too costly for the
// receive task, that proof and (once checked on the proof-check lane) its answer.
struct PreparedMessage {
  platform::ByteView wire;  // as it arrived
  std::optional<std::vector<std::uint8_t>> plaintext;
  std::expected<std::optional<relay_lib::api::SessionEnvelopeRef>, relay_lib::api::SessionEnvelopeError> session =
      std::optional<relay_lib::api::SessionEnvelopeRef>();
  std::optional<relay_lib::pow::CheckedProof> costly_proof;
  bool proof_checked = false;

  platform::ByteView bytes() const { return plaintext ? platform::ByteView(*plaintext) : wire; }
};

// The messages of one frame, prepared; a member's index is its position.
struct PreparedFrame {
  std::vector<PreparedMessage> messages;
  std::optional<FrameMessages> storage;  // what the views point into, when the frame owns it
  // Costly proofs were settled off the runtime: one left unchecked is refused instead of
  // being checked during classification.
  bool costly_proofs_settled = false;

  bool has_costly_proofs() const;
};

// Decrypts (when the connection has a payload cipher) and parses each message, and picks
// out the blocks whose proof is costly to check. Never waits.
PreparedFrame prepare_messages(std::span<const platform::ByteView> messages, const ReceiveConnection& connection);

// Keeps a costly proof for checking only where the message passes every other check of its
// verification (so that a message refused anyway costs no Argon2 work), checks those on the
// connection's proof-check lane (a lane of its own when the connection has none), and marks
// the frame settled. Without a costly proof it returns at once.
platform::runtime::Task<void> settle_costly_proofs(PreparedFrame& frame, std::weak_ptr<ReceiveHost> engine,
                                                   ReceiveConnection connection);

// "SECURITY: sender denied by access policy" applies when this answers false.
bool sender_allowed(const AccessController& access, std::string_view sender);

// The first 8 characters of an identity text, all of it when shorter.
std::string sender_preview(std::string_view identity);

// Classifies the messages in order; a member's index is its position. Hands the
// authenticated live packets to the live dispatch as one frame (with a share of the frame's
// permit) and answers the legacy messages in message order.
std::vector<LegacyMessage> classify_received_messages(
    std::span<const platform::ByteView> messages, ReceiveHost& engine, const ReceiveConnection& connection,
    const FrameDispatch& frame, relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase,
    const LiveDispatch& live_dispatch);

// The same over prepared messages, with the answers of their costly proofs.
std::vector<LegacyMessage> classify_prepared_messages(
    PreparedFrame& frame, ReceiveHost& engine, const ReceiveConnection& connection, const FrameDispatch& dispatch,
    relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase, const LiveDispatch& live_dispatch);

// True when the message was immediate control (applied, or dropped with its line). `proof`:
// the answer of an earlier check of the block's proof of work, if any.
bool apply_immediate_control(const relay_lib::api::VerifiedUnpackedData& envelope, platform::ByteView message,
                             ReceiveHost& engine, const ReceiveConnection& connection,
                             const relay_lib::pow::CheckedProof* proof = nullptr);

// The legacy messages of one frame, in order; each handler runs until its message's signed
// deadline.
platform::runtime::Task<void> process_legacy_messages(std::shared_ptr<ReceiveHost> engine,
                                                      std::vector<LegacyMessage> messages, ReceiveConnection connection,
                                                      std::shared_ptr<mailbox::SharedMailboxDispatch> mailbox,
                                                      FrameDispatch frame);

}  // namespace korvane_client_lib::network::receiver
