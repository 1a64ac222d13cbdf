#include "userspace_gateway/home_dns/stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace mesh_vpn::userspace_gateway::home_dns {

namespace stream_detail {

namespace rt = platform::runtime;

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "home_dns_stream"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

}  // namespace stream_detail

std::error_code unexpected_end_of_stream() {
  static const stream_detail::StreamErrorCategory category;
  return {1, category};
}

platform::runtime::Task<IoResult<std::size_t>> SocketStream::read(std::span<std::uint8_t> into) {
  const int fd = socket_->fd();
  auto reading = socket_->io(stream_detail::rt::Interest::Readable,
                             [fd, into] { return ::recv(fd, into.data(), into.size(), 0); });
  co_return co_await std::move(reading);
}

platform::runtime::Task<IoResult<void>> SocketStream::send_all(platform::ByteView bytes) {
  const int fd = socket_->fd();
  while (!bytes.empty()) {
    auto writing = socket_->io(stream_detail::rt::Interest::Writable,
                               [fd, bytes] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    const auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    bytes = bytes.subspan(*written);
  }
  co_return IoResult<void>();
}

platform::runtime::Task<IoResult<void>> SocketStream::write_all(platform::ByteView bytes) {
  if (unsent_.size() - unsent_start_ + bytes.size() > UNSENT_LIMIT) {
    auto flushing = flush();
    if (auto flushed = co_await std::move(flushing); !flushed) co_return flushed;
    if (bytes.size() > UNSENT_LIMIT) {
      auto sending = send_all(bytes);
      co_return co_await std::move(sending);
    }
  }
  unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
  co_return IoResult<void>();
}

platform::runtime::Task<IoResult<void>> SocketStream::flush() {
  const int fd = socket_->fd();
  while (unsent_start_ < unsent_.size()) {
    const platform::ByteView rest(unsent_.data() + unsent_start_, unsent_.size() - unsent_start_);
    auto writing = socket_->io(stream_detail::rt::Interest::Writable,
                               [fd, rest] { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
    const auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    unsent_start_ += *written;
  }
  unsent_.clear();
  unsent_start_ = 0;
  co_return IoResult<void>();
}

platform::runtime::Task<IoResult<platform::ByteView>> BufferedStream::fill(std::size_t limit) {
  if (start_ == end_) {
    auto reading = stream_.read(std::span(buffer_).first(std::min(limit, buffer_.size())));
    const auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    start_ = 0;
    end_ = *got;
  }
  co_return buffered();
}

void BufferedStream::consume(std::size_t count) {
  start_ = std::min(end_, start_ + count);
}

platform::runtime::Task<IoResult<std::size_t>> BufferedStream::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  // Reads at least as large as the buffer go straight to the stream when nothing is buffered.
  if (start_ == end_ && into.size() >= buffer_.size()) {
    auto reading = stream_.read(into);
    co_return co_await std::move(reading);
  }
  auto filling = fill();
  const auto available = co_await std::move(filling);
  if (!available) co_return std::unexpected(available.error());
  const std::size_t count = std::min(into.size(), available->size());
  std::memcpy(into.data(), available->data(), count);
  consume(count);
  co_return count;
}

platform::runtime::Task<IoResult<void>> BufferedStream::read_exact(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto reading = read_some(into);
    const auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(unexpected_end_of_stream());
    into = into.subspan(*got);
  }
  co_return IoResult<void>();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
