#pragma once
// One HTTP/3 GET over a connection of ours, for downloads from the independent server:
// opens the control stream, sends the request, and hashes the body as it arrives.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/blake3.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/connection.hpp"

namespace quic_peer {

struct Download {
  unsigned status = 0;
  std::uint64_t bytes = 0;
  platform::blake3::Hash digest{};
};

// Called with the body bytes received so far, after each piece of the body.
using BodyProgress = std::function<void(std::uint64_t received)>;

// The connection must have negotiated "h3". Fails with a short description. Without
// hash_body the body is counted only (digest stays zero), for throughput measurements.
platform::runtime::Task<std::expected<Download, std::string>> h3_get(veltra::Connection connection,
                                                                     std::string authority, std::string path,
                                                                     bool hash_body = true,
                                                                     BodyProgress progress = {});

}  // namespace quic_peer
