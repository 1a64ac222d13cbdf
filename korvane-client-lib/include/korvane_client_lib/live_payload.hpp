#pragma once
// What the live path hands to the application: the committed payload of one authenticated
// live-session packet, with the peer session it came through. The relay client's receive
// commit makes it and the network engine's live workers deliver it, so it lies below both.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "relay_lib/crypto/session/types.hpp"

namespace korvane_client_lib::live_payload {

// The receive session that authenticated a record, as the application may later bind
// traffic to it.
struct AuthenticatedEndpoint {
  platform::Instant expires_at{};  // when that receive session expires
  relay_lib::crypto::session::SessionId session_id{};
  std::uint64_t proof_field = 0;  // the further value the endpoint proof carried
  relay_lib::crypto::session::SessionBinding binding;

  friend bool operator==(const AuthenticatedEndpoint&, const AuthenticatedEndpoint&) = default;
};

struct LivePayload {
  std::string sender;    // the sending peer's identity, as committed
  std::string identity;  // the receiving local identity
  std::vector<std::uint8_t> payload;
  AuthenticatedEndpoint endpoint;
  std::uint64_t signed_timestamp_ns = 0;
  // The record's number in its receive session (endpoint.session_id): the sender numbers
  // its records from 0 in the order it seals them.
  std::uint64_t sequence = 0;
};

// The receiver of one identity's live-session payloads (the VPN service). The engine calls
// it one call at a time per identity, with each receive session's payloads in the order
// their sender sealed them (a payload that overtook others waits for them a short while);
// it must not wait.
class LivePayloadSink {
 public:
  virtual ~LivePayloadSink() = default;
  virtual void deliver(LivePayload payload) = 0;
};

}  // namespace korvane_client_lib::live_payload
