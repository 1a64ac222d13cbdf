#pragma once
// A home server that takes uploads: it reads each connection to its end, after half-closing
// its own side first when asked, and keeps how each ended (the bytes read, and whether the
// end was a clean end of stream or a reset), so that a test sees whether a cut-off upload
// ever looks whole to the home. Beside it, the device's side of such an upload.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "home_lan/connection_server.hpp"

namespace home_lan {

class UploadSink {
 public:
  struct End {
    std::size_t bytes = 0;
    bool reset = false;  // the last receive failed with ECONNRESET; else a clean end of stream
    int error = 0;       // the errno of a failed receive
  };

  // Listens at a port of its own on the home's IPv4 address; nothing when the socket fails.
  static std::unique_ptr<UploadSink> start(const HomeLan& lan, bool half_close_first);

  platform::net::SocketAddr address() const { return server_->address(); }
  // Bytes read so far over every connection.
  std::size_t bytes_read() const { return bytes_read_.load(); }
  // The ends of the connections that ended, in the order they ended.
  std::vector<End> ends() const;
  // How each connection that did not end in a reset ended: "after N bytes: " and the error's
  // text, or "end of stream".
  std::vector<std::string> ends_not_reset() const;

 private:
  UploadSink() = default;
  void serve(int fd, bool half_close_first);

  std::atomic<std::size_t> bytes_read_{0};
  mutable std::mutex lock_;
  std::vector<End> ends_;
  std::unique_ptr<ConnectionServer> server_;  // last: its threads stop before the rest goes
};

// The device's upload on its connected blocking socket `fd`, cut off by the device's
// application: after the home's end of stream when `after_home_end`, it sends `size` bytes,
// waits (up to 30 s) until `sink` has read some of them, and resets the connection
// (SO_LINGER {1, 0} and close). Whether it got that far; `fd` is closed either way.
bool abort_upload(int fd, std::size_t size, bool after_home_end, const UploadSink& sink);

}  // namespace home_lan
