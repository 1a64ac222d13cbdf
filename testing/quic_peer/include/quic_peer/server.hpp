#pragma once
// Our own QUIC test server on the async endpoint. It accepts every connection and serves
// the protocol the client chose by ALPN:
//   "quic-echo"  each bidirectional stream is sent back as it arrives and finished when the
//                client finishes; each unidirectional stream is read and dropped ("sink").
//   "h3"         each request for "/<n>" is answered with n bytes of the test pattern (or
//                of zeros, ServerOptions::zero_bodies), block by block
//                (others with 404); what the example client of the independent
//                implementation needs. A client that ends its control stream while the
//                connection is open is closed with H3_CLOSED_CRITICAL_STREAM.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/task.hpp"
#include "veltra/endpoint.hpp"

namespace quic_peer {

struct ServerStats {
  std::atomic<std::uint64_t> connections{0};       // handshakes completed
  std::atomic<std::uint64_t> echoed_bytes{0};
  std::atomic<std::uint64_t> sunk_bytes{0};
  std::atomic<std::uint64_t> sink_streams{0};      // unidirectional streams read to their end
  std::atomic<std::uint64_t> h3_requests{0};       // answered with 200
  std::atomic<std::uint64_t> closed_cleanly{0};    // closed by the client with code 0 or H3_NO_ERROR
  // HTTP/3 connections the server closed because the client ended its control stream.
  std::atomic<std::uint64_t> control_streams_closed{0};

  // The :authority of every HTTP/3 request answered, in the order they were read.
  std::vector<std::string> authorities() const;
  void add_authority(std::string authority);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> authorities_;
};

struct ServerOptions {
  // HTTP/3 bodies are zero bytes handed over as shared chunks (no pattern, no copy), as the
  // independent implementation's server generates them: for throughput comparisons.
  bool zero_bodies = false;
  // The pattern is filled into one buffer of the server's own and written from it, which
  // the stream copies; otherwise each block is filled into a buffer of its own and handed
  // over as a shared chunk, never copied before it goes into a packet.
  bool copy_bodies = false;
};

// Serves until the endpoint stops accepting; each connection runs in a task of its own.
platform::runtime::Task<void> serve(veltra::Endpoint endpoint, std::shared_ptr<ServerStats> stats,
                                    ServerOptions options = {});

// One connection, until it ends.
platform::runtime::Task<void> serve_connection(veltra::Connecting connecting, std::shared_ptr<ServerStats> stats,
                                               ServerOptions options = {});

}  // namespace quic_peer
