#pragma once
// A local connection identifier as issued to the peer in a NEW_CONNECTION_ID frame.

#include <cstdint>

#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto::connection::cid_state {

struct IssuedCid {
  std::uint64_t sequence = 0;
  ConnectionId id;
  ResetToken reset_token;
};

}  // namespace veltra_proto::connection::cid_state
