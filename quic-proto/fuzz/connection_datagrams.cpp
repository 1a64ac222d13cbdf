// Feeds arbitrary input to an established server connection: raw datagrams, 1-RTT packets
// whose payload is the input (so frame handling is reached), the same from another address,
// and the passing of time. Whatever arrives, the process must not abort and a connection may
// only end for a reason the protocol allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/connection/connection_pair.hpp"
#include "peer_caused_end.hpp"

using namespace veltra_proto;
using namespace veltra_proto::connection;

namespace connection_datagrams_fuzz {

// Runs the driver's calls after an event and checks how the connection may have ended.
void drive(Connection& server, Instant now) {
  std::vector<std::uint8_t> buffer;
  for (int i = 0; i < 20; ++i) {
    buffer.clear();
    if (!server.poll_transmit(now, 10, buffer)) break;
  }
  while (server.poll_endpoint_events()) {
  }
  while (auto event = server.poll_driver_event()) {
    if (event->kind == Event::Kind::ConnectionLost && !fuzz_support::is_peer_caused_end(*event->error)) std::abort();
  }
}

}  // namespace connection_datagrams_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  connection::test::ConnectionPair pair;
  pair.handshake();
  if (!pair.server->state().is_established()) std::abort();
  Connection& server = *pair.server;
  const SocketAddress elsewhere = connection::test::address(1, 6001);

  std::size_t at = 0;
  for (int records = 0; records < 32 && at + 3 <= size; ++records) {
    const std::uint8_t kind = data[at];
    const std::size_t len = std::min<std::size_t>((data[at + 1] << 8 | data[at + 2]) % 1500, size - at - 3);
    std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    switch (kind % 4) {
      case 0:
        pair.deliver(server, std::move(bytes));
        break;
      case 1:
        if (!bytes.empty()) pair.deliver(server, pair.seal(*pair.client, SpaceId::Data, std::move(bytes)));
        break;
      case 2:
        if (!bytes.empty()) {
          pair.deliver(server, pair.seal(*pair.client, SpaceId::Data, std::move(bytes)), elsewhere);
        }
        break;
      default:
        pair.now += std::chrono::milliseconds(len * 37);
        server.handle_timeout(pair.now);
        break;
    }
    connection_datagrams_fuzz::drive(server, pair.now);
  }
  return 0;
}
