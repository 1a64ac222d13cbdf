// Feeds arbitrary datagrams to the protocol endpoints of a client and a server that share an
// established connection on the network simulator: raw datagrams from the peer's address and
// from elsewhere, short-header packets carrying the connection's identifier, Initial packets
// of new attempts (accepted or refused as the input says), datagrams ending in the server's
// reset token, and the passing of time. Whatever arrives, the process must not abort, an
// endpoint's stateless reset is smaller than the datagram that caused it and its other
// answers are no larger, connections end only for reasons a peer can cause, and once
// everything has timed out both endpoints have forgotten every connection and attempt.
// Every input starts from a copy of one pair of endpoints whose connection was brought to
// the established state once, by a handshake recorded once and replayed
// (handshake_snapshot.hpp), so that its sessions can be copied with the connections; the
// attempts the input opens run real handshakes. One input in eight starts from the instant
// both sides saw the handshake complete, with the end of the handshake, new identifiers and
// path MTU probes still in flight; the others start once nothing is in flight any more,
// which costs a third as much per input. A hash of the input chooses, so that the share
// holds whatever inputs the corpus has gathered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/sim/sim_fixture.hpp"
#include "handshake_snapshot.hpp"
#include "peer_caused_end.hpp"

using namespace veltra_proto;
using namespace veltra_proto::sim;

namespace endpoint_datagrams_fuzz {

const SocketAddress ELSEWHERE{IpAddress::v4({198, 51, 100, 7}), 6001};

void check_answer(std::size_t inciting, const Transmit& transmit, platform::ByteView bytes) {
  if (bytes.empty()) std::abort();
  const bool long_header = (bytes[0] & 0x80) != 0;
  const bool version_negotiation = long_header && bytes.size() >= 5 && bytes[1] == 0 && bytes[2] == 0 &&
                                   bytes[3] == 0 && bytes[4] == 0;
  if (!long_header && transmit.size >= inciting) std::abort();  // a stateless reset
  if (long_header && !version_negotiation && transmit.size > inciting) std::abort();  // a refusal
}

// One input in eight, chosen by a hash of its size and first bytes: a mutated input is
// chosen anew.
bool starts_completing(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) hash = (hash ^ data[i]) * 16777619u;
  return (hash >> 16) % 8 == 0;
}

void check_ends(QuicNode& node) {
  for (const auto& slot : node.connections()) {
    const auto lost = slot.lost();
    if (lost) fuzz_support::require_peer_caused_end(*lost);
  }
}

void deliver(SimPair& pair, QuicNode& node, quic_sim::NodeId id, const SocketAddress& from,
             const SocketAddress& to, std::vector<std::uint8_t> bytes) {
  node.handle_datagram(pair.sim.now(), quic_sim::Datagram{from, to, std::nullopt, std::move(bytes)});
  pair.sim.wake(id);
}

std::vector<std::uint8_t> with_prefix(std::initializer_list<std::uint8_t> prefix, platform::ByteView middle,
                                      platform::ByteView suffix = {}) {
  std::vector<std::uint8_t> out(prefix);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// The client's first destination identifier.
ConnectionId initial_id() {
  std::array<std::uint8_t, ClientConfig::INITIAL_ID_LENGTH> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return ConnectionId(bytes);
}

// The recorded handshake and what every pair of endpoints is built from.
struct Start {
  std::shared_ptr<const EndpointConfig> client_endpoint = endpoint_config(1);
  std::shared_ptr<const EndpointConfig> server_endpoint = endpoint_config(2);
  // 16 streams each way instead of 100: every connection sets up a record for each stream
  // its peer may open, and the limits are reached by shorter inputs.
  std::shared_ptr<const TransportConfig> transport = [] {
    auto transport = std::make_shared<TransportConfig>();
    transport->max_concurrent_bidi_streams(VarInt::constant(16)).max_concurrent_uni_streams(VarInt::constant(16));
    return transport;
  }();
  std::shared_ptr<fuzz_support::HandshakeSnapshot> snapshot;
  // Established on replayed sessions: at the instant both sides saw the handshake complete,
  // and the same pair once nothing is in flight. Every input runs on a copy of one of them.
  std::unique_ptr<SimPair> completing;
  std::unique_ptr<SimPair> settled;

  // A fixed reset key, and identifiers from a seed.
  static std::shared_ptr<const EndpointConfig> endpoint_config(std::uint64_t seed) {
    auto config = std::make_shared<EndpointConfig>(EndpointConfig::make_default());
    config->cid_generator_maker([seed] { return std::make_unique<fuzz_support::SeededCidGenerator>(seed, seed); });
    return config;
  }

  SimSetup setup() const {
    SimSetup setup{.seed = 1, .client_transport = transport, .server_transport = transport};
    setup.client_endpoint = client_endpoint;
    setup.server_endpoint = server_endpoint;
    setup.client_crypto = snapshot->client_config();
    setup.server_crypto = snapshot->server_config();
    return setup;
  }
};

const Start& start() {
  static const Start start = [] {
    Start made;
    const SimSetup plain{.seed = 1};
    made.snapshot = std::make_shared<fuzz_support::HandshakeSnapshot>(sim_client_crypto(plain), sim_server_crypto(plain));
    {
      SimPair recorded(made.setup());
      recorded.client_config.initial_id_source(initial_id);
      if (!recorded.handshake()) std::abort();
    }
    made.snapshot->close();
    made.completing = std::make_unique<SimPair>(made.setup());
    SimPair& pair = *made.completing;
    pair.client_config.initial_id_source(initial_id);
    if (!pair.handshake()) std::abort();
    made.settled = std::make_unique<SimPair>(pair);
    SimPair& settled = *made.settled;
    if (!settled.run_until([&] { return settled.sim.in_flight() == 0; }, std::chrono::seconds(1))) std::abort();
    return made;
  }();
  return start;
}

}  // namespace endpoint_datagrams_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fz = endpoint_datagrams_fuzz;
  SimPair pair(fz::starts_completing(data, size) ? *fz::start().completing : *fz::start().settled);
  pair.client.on_response = fz::check_answer;
  pair.server.on_response = fz::check_answer;
  std::size_t decisions = 0;
  pair.server.accept_filter = [&](const endpoint::Incoming&) { return (size + decisions++) % 3 != 0; };
  const ConnectionId server_cid = pair.client_conn().remote_cid();
  const auto reset_token = pair.client_conn().peer_params().stateless_reset_token;
  if (!reset_token) std::abort();

  std::size_t at = 0;
  for (int records = 0; records < 32 && at + 3 <= size; ++records) {
    const std::uint8_t kind = data[at];
    const std::size_t len = std::min<std::size_t>((data[at + 1] << 8 | data[at + 2]) % 1500, size - at - 3);
    const platform::ByteView bytes(data + at + 3, len);
    at += 3 + len;
    std::vector<std::uint8_t> datagram;
    switch (kind % 7) {
      case 0:
      case 1:
        fz::deliver(pair, pair.server, pair.server_id, kind % 7 == 0 ? CLIENT_ADDRESS : fz::ELSEWHERE,
                    SERVER_ADDRESS, {bytes.begin(), bytes.end()});
        break;
      case 2:  // to the established connection by its identifier
        datagram = fz::with_prefix({static_cast<std::uint8_t>(0x40 | (kind >> 3))}, server_cid.view(), bytes);
        fz::deliver(pair, pair.server, pair.server_id, CLIENT_ADDRESS, SERVER_ADDRESS, std::move(datagram));
        break;
      case 3:  // a version 1 Initial, padded to the size that may open an attempt
        datagram = fz::with_prefix({0xc0, 0x00, 0x00, 0x00, 0x01}, bytes);
        if (kind & 0x80) datagram.resize(std::max<std::size_t>(datagram.size(), 1200));
        fz::deliver(pair, pair.server, pair.server_id, kind & 0x40 ? fz::ELSEWHERE : CLIENT_ADDRESS, SERVER_ADDRESS,
                    std::move(datagram));
        break;
      case 4:  // ends in the server's reset token, from the server or from elsewhere
        datagram = fz::with_prefix({}, bytes, platform::ByteView(*reset_token));
        fz::deliver(pair, pair.client, pair.client_id, kind & 0x80 ? fz::ELSEWHERE : SERVER_ADDRESS, CLIENT_ADDRESS,
                    std::move(datagram));
        break;
      case 5:
        fz::deliver(pair, pair.client, pair.client_id, SERVER_ADDRESS, CLIENT_ADDRESS, {bytes.begin(), bytes.end()});
        break;
      default:
        if (!pair.sim.run_for(std::chrono::milliseconds(len * 7))) std::abort();
        break;
    }
    if (!pair.sim.run_for(1ms)) std::abort();
  }

  // Without traffic every connection times out or drains, and both endpoints forget it.
  if (!pair.sim.run_for(std::chrono::minutes(10))) std::abort();
  for (QuicNode* node : {&pair.client, &pair.server}) {
    fz::check_ends(*node);
    for (const auto& slot : node->connections()) {
      if (!slot.drained) std::abort();
    }
    if (node->endpoint().open_connections() != 0 || node->endpoint().pending_attempts() != 0 ||
        node->endpoint().pending_attempt_bytes() != 0) {
      std::abort();
    }
  }
  return 0;
}
