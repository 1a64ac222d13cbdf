#pragma once
// A connection's byte stream as an upgraded protocol sees it, whatever carries it (plain TCP
// on the loopback listener, TLS on the LAN listener).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace vantorel_host::web_admin::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Appends what arrives (waiting until something does) to `into`; 0 at the end of the stream.
  virtual platform::runtime::Task<std::expected<std::size_t, std::error_code>> read_some(std::string& into) = 0;
  virtual platform::runtime::Task<bool> write_all(std::string_view bytes) = 0;
  // Ends our direction of the stream (TLS: the closing alert) while still reading.
  virtual void shutdown_write() = 0;
};

// What a handler hands the transport with a 101 answer: it runs on the connection once the
// answer is written, with any bytes that arrived after the request.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  virtual platform::runtime::Task<void> run(ByteStream& stream, std::string early_bytes) = 0;
};

}  // namespace vantorel_host::web_admin::transport
