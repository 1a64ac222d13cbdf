#pragma once
// An HTTP/3 client session over a connection of ours, for downloads from the independent
// server and ours: it opens the control stream once, sends GET requests, and hashes each
// body as it arrives.
//
// The control stream must stay open as long as the connection (RFC 9114 §6.2.1: a server
// closes the connection with H3_CLOSED_CRITICAL_STREAM when it ends), so the session holds
// it, and ending the session closes the connection with H3_NO_ERROR first.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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

class H3Client {
 public:
  // Opens the control stream on a connection that negotiated "h3". Fails with a short
  // description.
  static platform::runtime::Task<std::expected<H3Client, std::string>> start(veltra::Connection connection);

  H3Client(H3Client&& other) noexcept;
  H3Client& operator=(H3Client&&) = delete;
  // Closes the connection (H3_NO_ERROR) unless that happened already.
  ~H3Client();

  // One GET; fails with a short description. Without hash_body the body is counted only
  // (the digest stays zero), for throughput measurements.
  platform::runtime::Task<std::expected<Download, std::string>> get(std::string authority, std::string path,
                                                                    bool hash_body = true,
                                                                    BodyProgress progress = {}) const;

  // Closes the connection with H3_NO_ERROR while the control stream is still open.
  void close();

 private:
  H3Client(veltra::Connection connection, veltra::SendStream control)
      : connection_(std::move(connection)), control_(std::move(control)) {}

  std::optional<veltra::Connection> connection_;
  std::optional<veltra::SendStream> control_;
};

}  // namespace quic_peer
