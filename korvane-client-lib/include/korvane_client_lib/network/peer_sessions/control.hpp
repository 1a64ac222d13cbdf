#pragma once
// The peer-session control exchange over the mesh: one control frame to a peer through a
// verified session circuit, the transport the peer-session manager sends through, and the
// bounded tasks that send a peer's answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::network::peer_sessions {

inline constexpr platform::Duration ANSWER_TASK_LIMIT = std::chrono::seconds(10);

// Whether a frame expects an answer (and records a route attempt) or is one.
enum class ControlExchange : std::uint8_t { AwaitsReply, Reply };
std::string_view debug_name(ControlExchange exchange);  // "AwaitsReply", "Reply"

// NetworkEngine::send_peer_session_control: waits for a verified route to the peer and
// sends the frame through it; route and transport failures are Transport errors.
platform::runtime::Task<std::expected<void, PeerSessionError>> send_peer_session_control(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> frame,
    ControlExchange exchange);

// The peer-session manager's transport for one local identity: every frame awaits a reply.
// Lives no longer than the call it was made for.
class IdentitySessionTransport {
 public:
  IdentitySessionTransport(PeerSessionHost& engine, std::string identity)
      : engine_(&engine), identity_(std::move(identity)) {}

  platform::runtime::Task<std::expected<void, PeerSessionError>> send_peer_session_control(
      std::string peer, std::vector<std::uint8_t> frame) {
    return peer_sessions::send_peer_session_control(*engine_, identity_, std::move(peer), std::move(frame),
                                                    ControlExchange::AwaitsReply);
  }

 private:
  PeerSessionHost* engine_;
  std::string identity_;
};

// NetworkEngine::spawn_peer_session_response: sends the manager's answer from a task of
// its own, at most 32 at a time and 10 s each; false when none was started.
bool spawn_peer_session_response(PeerSessionHost& engine, std::string identity, std::string peer,
                                 const std::shared_ptr<PeerSessionManager>& peer_sessions,
                                 std::vector<std::uint8_t> answer);

}  // namespace korvane_client_lib::network::peer_sessions
