// 1-RTT key updates (RFC 9001 §6).

#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

void Connection::force_key_update() {}

void Connection::update_keys(std::optional<std::pair<std::uint64_t, Instant>>, bool) {}

}  // namespace veltra_proto::connection
