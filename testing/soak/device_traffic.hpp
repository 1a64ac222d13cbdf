#pragma once
// What the soak's device does, on sockets in its namespace: fetches from the home's web
// server (a new connection each), name lookups through the host's resolver, one long bulk
// download, and DNS-over-TCP floods that pipeline queries and never read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "test_device/test_device.hpp"

namespace soak {

// One HTTP GET on a new connection; whether a 200 answer with `body_bytes` came whole.
bool fetch(const test_device::TestDevice& device, const std::string& server, std::uint16_t port,
           const std::string& path, std::size_t body_bytes);

enum class LookupOutcome { Answered, NoAddress, ServerFailure, Timeout, SocketFailed };
std::string to_string(LookupOutcome outcome);

// One A question over UDP to `resolver`, waiting up to `limit` for its answer.
LookupOutcome look_up(const test_device::TestDevice& device, const std::string& resolver, const std::string& name,
                      std::uint16_t id, std::chrono::milliseconds limit);

// A download that never ends, read on a thread of its own while `active`; when the
// connection ends or brings nothing for STALL_LIMIT, that counts as an interruption and a new
// one starts. Inactive, it holds no connection.
class BulkFlow {
 public:
  static constexpr auto STALL_LIMIT = std::chrono::seconds(20);

  BulkFlow(const test_device::TestDevice& device, std::string server, std::uint16_t port);
  ~BulkFlow();
  void set_active(bool active) { active_ = active; }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t interruptions() const { return interruptions_.load(); }

 private:
  void run();

  const test_device::TestDevice& device_;
  std::string server_;
  std::uint16_t port_;
  std::atomic<bool> active_{true};
  std::atomic<bool> ending_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> interruptions_{0};
  std::thread thread_;
};

struct FloodFigures {
  std::size_t connected = 0;
  std::size_t queries_written = 0;
};

// `connections` connections to port 53 of `resolver`, each written `queries` framed queries
// (RFC 7766 section 6.2.1.1) as fast as it takes them, never read; closed once every query is
// written or writing makes no progress for `stall`.
FloodFigures flood(const test_device::TestDevice& device, const std::string& resolver, std::size_t connections,
                   std::size_t queries, std::chrono::milliseconds stall);

}  // namespace soak
