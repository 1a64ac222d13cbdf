#pragma once
// The errors of the circuits' records and checks (signed deadlines, hop setup tokens and
// receipts, verification requests, onion routes, route targets, relay difficulties), of
// circuit setup and verification runs, and of choosing the circuit and route to a target.

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay_lib::circuit {

struct CircuitError {
  enum class Kind : std::uint8_t {
    TimestampClockUnavailable,
    TimestampOutOfWindow,
    ExpiryOverflow,
    SetupTokenLength,
    MissingSessionOwner,
    MissingSessionRecipient,
    HopIndexOutOfRange,
    ChallengeSignatureLength,
    ChallengeMismatch,
    TooManyReceipts,
    ReceiptSize,
    DuplicateReceipt,
    Record,                     // detail: the record verifier's text
    Crypto,                     // detail: the key's or cipher's text
    VerificationRequestRecord,  // detail: the record verifier's text
    NotARequest,
    VerificationChallengeLength,
    EmptyIdentityFields,
    RelayId,     // detail: the key's text
    NextHopId,   // detail: the key's text
    PathLength,  // count: the nodes given
    NoRelayHop,
    TargetIdentity,  // detail: the key's text
    Difficulty,      // detail: the proof-of-work text
    ZeroWorkQuantum,
    PolicyCapacity,
    // circuit setup and verification runs
    MissingProbeEndpoint,
    SetupResponseTimedOut,  // detail: the path's summary
    SetupResponseClosed,
    RevisionUnavailable,
    DisappearedBeforeSetup,
    DisappearedBeforeSlot,
    InvalidSetupRecipientCount,
    SetupOwnerMismatch,
    ChallengeSetIncomplete,
    ChallengeMissing,
    SetupExceededLifetime,
    ChangedDuringChallenge,
    ActivationSetIncomplete,
    ActivationReceiptMissing,
    ChangedDuringActivation,
    DisappearedDuringActivation,
    Session,   // detail: the hop session's text
    Mining,    // detail: the producer's text
    Envelope,  // detail: the envelope's text
    Send,      // detail: the relay connection's text
    // session targets, routed blocks and route selection
    SessionRecipientMismatch,
    SessionsNotEstablished,
    TerminalMissing,
    TerminalNotAttached,
    FirstHopMissing,
    FirstHopPolicyMissing,
    NoTargetAttachment,
    NoAttachmentForTarget,        // target
    NoCircuitForTarget,           // target; detail: the selection's text
    DisappearedDuringRouteBuild,  // detail: the circuit id
    RouteOwnerMismatch,
    NoRelayFirstHop,   // detail: the circuit id
    FirstHopNoPolicy,  // detail: the circuit id
    PreparedRouteMismatch,
    InvalidOuterRoute,
    HintInactive,       // detail: the circuit id
    HintNoTerminal,     // detail: the circuit id
    HintNotAttached,    // detail: the circuit id
    NoVerifiedCircuit,  // count: circuits awaiting verification; skipped: quarantined or suspect
    LeaseCircuitRemoved,
    BalancerEmpty,
  };
  Kind kind;
  std::string detail;
  std::size_t count = 0;
  std::size_t skipped = 0;
  std::string target;  // the first bytes of the target's text, cut at a character boundary

  CircuitError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const CircuitError&) const = default;
};

// The display text.
std::string to_string(const CircuitError& error);

}  // namespace relay_lib::circuit
