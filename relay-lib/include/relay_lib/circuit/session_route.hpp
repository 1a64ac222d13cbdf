#pragma once
// The hop sessions of one verified circuit, as the circuit manager keeps them: the path
// and verification attempt they were opened for, one send session per relay, and a live
// flag that retirement clears while holders still keep the set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay_lib/circuit/types.hpp"
#include "relay_lib/crypto/session/send_session.hpp"

namespace relay_lib::circuit::session_route {

struct ActiveHopSessionSet {
  NodePath path;  // the circuit's path when the set was activated
  std::vector<std::shared_ptr<const crypto::session::SendSession>> sessions;  // one per relay, in path order
  std::uint64_t revision = 0;  // the circuit's verification attempt revision at activation
  std::atomic<bool> live{true};

  bool sessions_can_encrypt() const {
    for (const auto& session : sessions) {
      if (!session || !session->can_encrypt()) return false;
    }
    return true;
  }
};

}  // namespace relay_lib::circuit::session_route
