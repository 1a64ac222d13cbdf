// Peer topology notices from relays: decoding never crashes, an accepted event names a
// valid identity and node type, and the record an arrival would write is always built.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/circuit/topology.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

using namespace relay_lib::circuit::topology;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = PeerTopologyEvent::decode(JOINED, platform::ByteView(data, size));
  if (!event) return 0;
  if (event->node_type > relay_lib::dht::routing::RELAY_NODE) std::abort();
  if (!relay_lib::crypto::AsymCrypt::verifying_key_from_string(event->pub_key)) std::abort();
  static const platform::ManualClock clock;
  const auto node = attachment_record(*event, clock);
  if (node.id != event->pub_key || (node.port == 0 && node.address != "0.0.0.0")) std::abort();
  return 0;
}
