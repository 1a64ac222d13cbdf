#pragma once
// Relay errors: a relay that cannot forward a circuit's traffic to the next hop tells the
// identities attached to it with a block it signs, naming the next hop. The report is
// authenticated here and applied to the pool; the same provenance rules decide whether a
// relay's reported departure is credible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::relay_error {

// Where a relay control message came from.
struct ControlProvenance {
  std::string connection_relay;  // the relay whose connection carried it
  std::optional<std::string> signer;  // who signed the carrying block, when identified
  bool routed = false;  // it came through a circuit, not straight from the relay

  // Signed by the connection's own relay and sent directly.
  bool authentic() const { return signer && *signer == connection_relay && !routed; }
};

struct RelayErrorOutcome {
  enum class Kind : std::uint8_t { UntrustedSigner, Routed, Stale, Malformed, NextHopUnreachable };
  Kind kind = Kind::Malformed;
  std::string next_hop;          // NextHopUnreachable: the trimmed identity text
  std::uint64_t quarantined = 0;  // NextHopUnreachable: circuits taken out of use

  bool operator==(const RelayErrorOutcome&) const = default;
};

RelayErrorOutcome apply_relay_error(CircuitManager& manager, const ControlProvenance& provenance,
                                    platform::ByteView payload);

// An authentic departure report is credible when the relay announces its own departure,
// when the local connection to it is lost, or when circuits through it (not starting with
// the reporting relay) already recorded it as failed.
bool relay_departure_is_corroborated(const CircuitManager& manager, const ControlProvenance& provenance,
                                     std::string_view departed, bool first_hop_lost);

}  // namespace relay_lib::circuit::relay_error
