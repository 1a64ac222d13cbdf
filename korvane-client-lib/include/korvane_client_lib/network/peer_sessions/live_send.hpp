#pragma once
// Live-session payloads to a peer: the routed send, which finds the peer's send session,
// its verified route and the route's first hop, whose relay client then sends the packet
// (RelayClient::send_live_session_packet: on a stream of its own, prepared again at most
// twice when the peer's send session changed or the packet's signed deadline passed before
// the write); and the prepared one-shot send of the Home road, prepared ahead and written
// once without retry.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "korvane_client_lib/client/session/packet.hpp"
#include "korvane_client_lib/network/engine_error.hpp"
#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::network::peer_sessions {

// NetworkEngine::send_live_session: the circuit that carried the packet.
platform::runtime::Task<std::expected<CircuitId, EngineError>> send_live_session(PeerSessionHost& engine,
                                                                                 std::string identity,
                                                                                 std::string peer,
                                                                                 std::vector<std::uint8_t> payload);

// A packet prepared for one write, with what tells whether it is still current.
struct PreparedLiveSession {
  RelayClient first_hop;
  client::session::PreparedLiveSessionPacket packet;
  PreparedLiveSessionValidity validity;
  CircuitId circuit_id;
};

// NetworkEngine::prepare_live_session: route first, then the send session and the packet;
// superseded() when the send session or the route was replaced while it was prepared.
platform::runtime::Task<std::expected<PreparedLiveSession, EngineError>> prepare_live_session(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> payload);
// NetworkEngine::send_prepared_live_session_oneshot: the packet still current, then its first
// hop's relay client writes it once (RelayClient::send_prepared_live_session_packet): within
// 5 s and before the signed deadline, on a stream reset unless finished while the packet was
// current. An error superseded() delivered nothing: what the packet was prepared on was
// replaced first.
platform::runtime::Task<std::expected<CircuitId, EngineError>> send_prepared_live_session_oneshot(
    PeerSessionHost& engine, PreparedLiveSession prepared);

}  // namespace korvane_client_lib::network::peer_sessions
