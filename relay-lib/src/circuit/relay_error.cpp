#include "relay_lib/circuit/relay_error.hpp"

#include "platform/utf8.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/config/unicode_text.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::circuit::relay_error {
namespace relay_error_detail {

RelayErrorOutcome outcome(RelayErrorOutcome::Kind kind) { return {kind, {}, 0}; }

}  // namespace relay_error_detail

RelayErrorOutcome apply_relay_error(CircuitManager& manager, const ControlProvenance& provenance,
                                    platform::ByteView payload) {
  using Kind = RelayErrorOutcome::Kind;
  using relay_error_detail::outcome;
  if (provenance.routed) return outcome(Kind::Routed);
  if (!provenance.signer || *provenance.signer != provenance.connection_relay) return outcome(Kind::UntrustedSigner);
  const auto block = block::Block::from_bytes(payload);
  if (!block) return outcome(Kind::Malformed);
  if (block->pub_key != provenance.connection_relay || !block->route.empty()) return outcome(Kind::Malformed);
  if (!session_offer_guard::signed_timestamp_is_fresh_now(static_cast<std::uint64_t>(block->timestamp),
                                                         manager.clock())) {
    return outcome(Kind::Stale);
  }
  const std::string_view data = platform::as_text(block->data);
  if (!platform::is_valid_utf8(data)) return outcome(Kind::Malformed);
  const std::string_view next_hop = config::trim_white_space(data);
  if (next_hop.empty() || next_hop == provenance.connection_relay) return outcome(Kind::Malformed);
  if (!crypto::AsymCrypt::verifying_key_from_string(next_hop)) return outcome(Kind::Malformed);
  const std::uint64_t quarantined = manager.report_unreachable_next_hop(provenance.connection_relay, next_hop);
  return {Kind::NextHopUnreachable, std::string(next_hop), quarantined};
}

bool relay_departure_is_corroborated(const CircuitManager& manager, const ControlProvenance& provenance,
                                     std::string_view departed, bool first_hop_lost) {
  if (!provenance.authentic()) return false;
  if (departed == provenance.connection_relay || first_hop_lost) return true;
  return manager.circuits_routed_through_have_relay_failures(departed, provenance.connection_relay);
}

}  // namespace relay_lib::circuit::relay_error
