// Relay error reports: any payload from the connection's relay yields one of the outcomes,
// never a crash, and an applied report names a valid next hop other than the relay.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/relay_error.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

using namespace relay_lib::circuit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto manager = CircuitManager::create(std::make_shared<relay_lib::config::NetworkConfig>());
  static const relay_error::ControlProvenance provenance{"relay", "relay", false};
  const auto outcome = relay_error::apply_relay_error(*manager, provenance, platform::ByteView(data, size));
  if (outcome.kind == relay_error::RelayErrorOutcome::Kind::NextHopUnreachable) {
    if (outcome.next_hop == provenance.connection_relay ||
        !relay_lib::crypto::AsymCrypt::verifying_key_from_string(outcome.next_hop)) {
      std::abort();
    }
  }
  return 0;
}
