#pragma once
// The byte streams Home DNS over TCP reads its frames from and writes them to: the device's
// connection to the virtual resolver and the upstream connection to the home resolver. A
// read that is dropped before it completes takes nothing from the stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorized.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

// The stream ended inside something that had to be read whole: "unexpected end of file".
std::error_code unexpected_end_of_stream();

class DnsStream {
 public:
  virtual ~DnsStream() = default;
  // Some bytes into `into` (not empty); 0 at the end of the stream.
  virtual platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> into) = 0;
  virtual platform::runtime::Task<IoResult<void>> write_all(platform::ByteView bytes) = 0;
  virtual platform::runtime::Task<IoResult<void>> flush() = 0;
};

// One direction or both of a kernel TCP connection; halves made from one connection share
// its descriptor, which closes when the last of them goes. What is written waits for the
// flush, up to one whole frame, and goes to the kernel in one send, so that a frame's length
// and message share a segment (RFC 7766 section 8).
class SocketStream final : public DnsStream {
 public:
  // The most that waits for a flush: a two-byte length and the longest message.
  static constexpr std::size_t UNSENT_LIMIT = 2 + 65'535;

  explicit SocketStream(std::shared_ptr<platform::runtime::AsyncFd> socket) : socket_(std::move(socket)) {}

  platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> into) override;
  platform::runtime::Task<IoResult<void>> write_all(platform::ByteView bytes) override;
  platform::runtime::Task<IoResult<void>> flush() override;

 private:
  platform::runtime::Task<IoResult<void>> send_all(platform::ByteView bytes);

  std::shared_ptr<platform::runtime::AsyncFd> socket_;
  std::vector<std::uint8_t> unsent_;
  std::size_t unsent_start_ = 0;  // what an interrupted flush sent already
};

// A stream read through a small buffer of its own, so that a wait for the first bytes of a
// frame takes at most `capacity` bytes from the stream. Writes go to the stream unbuffered.
class BufferedStream {
 public:
  BufferedStream(DnsStream& stream, std::size_t capacity) : stream_(stream), buffer_(capacity) {}
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  DnsStream& stream() { return stream_; }
  // Lets a read from the stream take up to `capacity` bytes; never shrinks.
  void read_ahead(std::size_t capacity) {
    if (capacity > buffer_.size()) buffer_.resize(capacity);
  }
  // The unread bytes, reading once from the stream when there are none (at most `limit`
  // bytes, and no more than the buffer holds); empty at the end. Valid until the next read
  // or consume.
  platform::runtime::Task<IoResult<platform::ByteView>> fill(std::size_t limit = SIZE_MAX);
  platform::ByteView buffered() const { return platform::ByteView(buffer_.data() + start_, end_ - start_); }
  void consume(std::size_t count);
  // At most `into.size()` bytes, the buffered ones first; 0 at the end.
  platform::runtime::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into);
  // Exactly `into.size()` bytes; unexpected_end_of_stream() when the stream ends first.
  platform::runtime::Task<IoResult<void>> read_exact(std::span<std::uint8_t> into);

 private:
  DnsStream& stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
