#include "relay_lib/circuit/error.hpp"

namespace relay_lib::circuit {

std::string to_string(const CircuitError& error) {
  using Kind = CircuitError::Kind;
  switch (error.kind) {
    case Kind::TimestampClockUnavailable: return "Signed timestamp clock is unavailable";
    case Kind::TimestampOutOfWindow: return "Signed packet timestamp is stale or too far in the future";
    case Kind::ExpiryOverflow: return "Signed monotonic expiry overflow";
    case Kind::SetupTokenLength: return "Invalid session setup token length";
    case Kind::MissingSessionOwner: return "Missing session owner";
    case Kind::MissingSessionRecipient: return "Missing session recipient";
    case Kind::HopIndexOutOfRange: return "Session hop index exceeds protocol range";
    case Kind::ChallengeSignatureLength: return "Invalid challenge signature length";
    case Kind::ChallengeMismatch: return "Hop challenge does not match its offer";
    case Kind::TooManyReceipts: return "Too many hop setup receipts";
    case Kind::ReceiptSize: return "Invalid hop setup receipt size";
    case Kind::DuplicateReceipt: return "Duplicate hop setup receipt";
    case Kind::Record:
    case Kind::Crypto:
    case Kind::Difficulty:
    case Kind::Session:
    case Kind::Mining:
    case Kind::Envelope:
    case Kind::Send: return error.detail;
    case Kind::VerificationRequestRecord: return "Invalid circuit verification request: " + error.detail;
    case Kind::NotARequest: return "Circuit verification payload is not a request";
    case Kind::VerificationChallengeLength: return "Circuit verification challenge must be 32 bytes";
    case Kind::EmptyIdentityFields: return "Circuit verification request has empty identity fields";
    case Kind::RelayId: return "Invalid circuit relay ID: " + error.detail;
    case Kind::NextHopId: return "Invalid next-hop ID: " + error.detail;
    case Kind::PathLength:
      return "Circuit path must contain source, relay, and target (got " + std::to_string(error.count) +
             " nodes)";
    case Kind::NoRelayHop: return "Circuit produced no relay hop";
    case Kind::TargetIdentity: return "Invalid circuit target identity: " + error.detail;
    case Kind::ZeroWorkQuantum: return "relay difficulty work quantum must be greater than zero";
    case Kind::PolicyCapacity: return "relay difficulty policy capacity is exhausted";
    case Kind::MissingProbeEndpoint: return "Missing probe endpoint";
    case Kind::SetupResponseTimedOut: return "Circuit setup response timed out on path " + error.detail;
    case Kind::SetupResponseClosed: return "Circuit setup response closed before authentication";
    case Kind::RevisionUnavailable: return "Circuit revision is unavailable";
    case Kind::DisappearedBeforeSetup: return "Circuit disappeared before setup";
    case Kind::DisappearedBeforeSlot: return "Circuit disappeared before slot selection";
    case Kind::InvalidSetupRecipientCount: return "Invalid setup recipient count";
    case Kind::SetupOwnerMismatch: return "Circuit setup owner does not match local identity";
    case Kind::ChallengeSetIncomplete: return "Circuit challenge set is incomplete";
    case Kind::ChallengeMissing: return "Circuit challenge is missing";
    case Kind::SetupExceededLifetime: return "Circuit setup exceeded session lifetime";
    case Kind::ChangedDuringChallenge: return "Circuit changed during challenge exchange";
    case Kind::ActivationSetIncomplete: return "Circuit activation set is incomplete";
    case Kind::ActivationReceiptMissing: return "Circuit activation receipt is missing";
    case Kind::ChangedDuringActivation: return "Circuit changed during activation";
    case Kind::DisappearedDuringActivation: return "Circuit disappeared during activation";
    case Kind::SessionRecipientMismatch: return "Session recipient does not match target identity";
    case Kind::SessionsNotEstablished: return "Circuit sessions are not established";
    case Kind::TerminalMissing: return "Circuit terminal is missing";
    case Kind::TerminalNotAttached: return "Circuit does not terminate at a relay attached to the target";
    case Kind::FirstHopMissing: return "Circuit first hop is missing";
    case Kind::FirstHopPolicyMissing: return "First hop difficulty policy is missing";
    case Kind::NoTargetAttachment: return "No authenticated target attachment";
    case Kind::NoAttachmentForTarget:
      return "No authenticated relay attachment is known for target " + error.target;
    case Kind::NoCircuitForTarget:
      return "No authenticated circuit is available for target " + error.target + ": " + error.detail;
    case Kind::DisappearedDuringRouteBuild:
      return "Circuit " + error.detail + " disappeared during route build";
    case Kind::RouteOwnerMismatch: return "Circuit owner does not match the signing identity";
    case Kind::NoRelayFirstHop: return "Circuit " + error.detail + " has no relay first hop";
    case Kind::FirstHopNoPolicy:
      return "Circuit " + error.detail + " first hop has no authenticated difficulty policy";
    case Kind::PreparedRouteMismatch: return "Prepared circuit route does not match the active path";
    case Kind::InvalidOuterRoute: return "Circuit builder produced an invalid outer route";
    case Kind::HintInactive: return "Circuit " + error.detail + " is no longer active";
    case Kind::HintNoTerminal: return "Circuit " + error.detail + " has no terminal relay";
    case Kind::HintNotAttached:
      return "Circuit " + error.detail + " does not terminate at a relay attached to the target";
    case Kind::NoVerifiedCircuit:
      return "no verified circuit reaches the target's relays (" + std::to_string(error.count) +
             " awaiting verification, " + std::to_string(error.skipped) + " quarantined or suspect)";
    case Kind::LeaseCircuitRemoved: return "selected circuit was removed before lease publication";
    case Kind::BalancerEmpty: return "circuit difficulty balancer found no eligible route";
  }
  return "circuit error";
}

}  // namespace relay_lib::circuit
