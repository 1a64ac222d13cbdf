#pragma once
// The messages of one completely read stream, one at a time, classified by the stream's
// reader: authenticated live-session packets are verified, decrypted and collected for
// live staging, immediate control (peer-session control, bandwidth updates, circuit
// verification answers, relay control events) is applied at once, and every other
// verified envelope is kept as a legacy message for the stream's delivery task, which
// processes them in order: stored-message deliveries go to the connection's mailbox lanes,
// data packets and chat to the application. Failures drop the one message with a line in
// the owner's log.
//
// A message is verified once. One whose Argon2 proof is costly to check passes every other
// check first with the proof taken as valid, and is marked pending; the proof is then
// checked on the connection's proof-check lane, off the runtime, and its answer decides.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/proof_checks.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "network/receiver/diagnostics.hpp"
#include "network/receiver/frame.hpp"
#include "network/receiver/live/staging.hpp"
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

// How a frame's Argon2 proofs are checked: where each message is read (on the calling
// thread), or taken as valid for the rest of the message's verification and left pending
// for settle_costly_proofs, which checks them on the connection's proof-check lane.
enum class CostlyProofs : std::uint8_t { CheckedWhereRead, Pending };

// One message of a frame, verified: the bytes classification looks at (the payload cipher's
// plaintext, or the message as it arrived) and what they are, a refusal with its error, a
// live packet verified and decrypted for a local identity received here, or a verified
// plain envelope. A message whose Argon2 proof is pending passed every other check of its
// verification with the proof taken as valid; the proof's answer then decides.
struct PreparedMessage {
  // Which check refused it: each is reported with its own line.
  enum class Refusal : std::uint8_t { SessionParse, SessionVerification, Unpack };
  struct Refused {
    Refusal refusal;
    std::string error;
  };
  struct Live {
    client::session::VerifiedSessionPacket packet;
    IdentityReceiveState state;
    std::shared_ptr<const AccessController> access;  // the lists it was verified against
  };

  platform::ByteView wire;  // as it arrived
  std::optional<std::vector<std::uint8_t>> plaintext;
  std::variant<Refused, Live, relay_lib::api::VerifiedUnpackedData> outcome = Refused{Refusal::SessionParse, {}};
  // The Argon2 proof the verification took as valid, once checked with its answer.
  std::optional<relay_lib::pow::CheckedProof> costly_proof;
  bool proof_checked = false;

  platform::ByteView bytes() const { return plaintext ? platform::ByteView(*plaintext) : wire; }
  bool proof_pending() const { return costly_proof && !proof_checked; }
};

// Consecutive messages of one frame, verified. A piece ends with the first message that is
// immediate control, so that the control takes effect before the next message is verified.
struct PreparedFrame {
  std::vector<PreparedMessage> messages;

  bool has_pending_proofs() const;
};

// Decrypts (when the connection has a payload cipher), parses and verifies messages in
// order, starting with member index `first_index`, up to and including the first immediate
// control; session packets for an identity received here are decrypted. Traces sampled
// envelopes of a traced stream. Never waits; hashes an Argon2 proof only when told to check
// it where it is read.
PreparedFrame prepare_messages(std::span<const platform::ByteView> messages, ReceiveHost& engine,
                               const ReceiveConnection& connection, CostlyProofs costly,
                               const FrameDispatch& frame = {}, std::size_t first_index = 0);

// Checks the frame's pending proofs on the connection's proof-check lane (a lane of its own
// when the connection has none); a proof found not to hold refuses its message with the
// text its verification gives for it. Returns at once when none is pending.
platform::runtime::Task<void> settle_costly_proofs(PreparedFrame& frame, ReceiveConnection connection);

// What a frame's messages came to: the live packets for the live dispatch and the legacy
// messages for the delivery task, each in message order.
struct ClassifiedMessages {
  std::vector<ClassifiedPacket> live;
  std::vector<LegacyMessage> legacy;
};

// "SECURITY: sender denied by access policy" applies when this answers false.
bool sender_allowed(const AccessController& access, std::string_view sender);

// The first 8 characters of an identity text, all of it when shorter.
std::string sender_preview(std::string_view identity);

// Takes the verified messages in order: the line of each refusal, immediate control
// applied, live packets and legacy messages collected, the frame's counters raised. Checks
// and decrypts nothing; a proof still pending counts as refused.
ClassifiedMessages classify_prepared_messages(PreparedFrame& frame, ReceiveHost& engine,
                                              const ReceiveConnection& connection,
                                              relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase);

// Hands the live packets to the live dispatch as one frame, with a share of the frame's
// permit; a refusal is logged.
void dispatch_live_packets(std::vector<ClassifiedPacket> packets, const FrameDispatch& frame,
                           const LiveDispatch& live_dispatch);

// Classification of one frame as its reader runs it: the messages verified piece by piece,
// each piece's pending proofs settled on the connection's proof-check lane and then its
// messages taken in order while holding `turn`, so that one reader of a connection at a
// time applies immediate control; the live packets go to the live dispatch as one frame.
// The legacy messages in message order; none once the engine is gone. Every argument must
// outlive the returned task (the reader's own frame holds them).
platform::runtime::Task<std::vector<LegacyMessage>> classify_frame(
    std::span<const platform::ByteView> messages, const std::weak_ptr<ReceiveHost>& engine,
    const ReceiveConnection& connection, const FrameDispatch& frame,
    relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase, const LiveDispatch& live_dispatch, std::mutex& turn);

// All of it at once, with every proof checked where it is read (tests and fuzz targets):
// classifies the messages in order; a member's index is its position. Hands the
// authenticated live packets to the live dispatch as one frame (with a share of the frame's
// permit) and answers the legacy messages in message order.
std::vector<LegacyMessage> classify_received_messages(
    std::span<const platform::ByteView> messages, ReceiveHost& engine, const ReceiveConnection& connection,
    const FrameDispatch& frame, relay_lib::metrics::receive_phases::ReceivePhaseGuard* phase,
    const LiveDispatch& live_dispatch);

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
