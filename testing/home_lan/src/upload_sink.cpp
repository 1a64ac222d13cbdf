#include "home_lan/upload_sink.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace home_lan {

std::unique_ptr<UploadSink> UploadSink::start(const HomeLan& lan, bool half_close_first) {
  std::unique_ptr<UploadSink> sink(new UploadSink());
  UploadSink* self = sink.get();
  sink->server_ = ConnectionServer::start(
      lan, {lan.lan_ipv4(), 0}, 64, [self, half_close_first](int fd) { self->serve(fd, half_close_first); });
  if (!sink->server_) return nullptr;
  return sink;
}

void UploadSink::serve(int fd, bool half_close_first) {
  if (half_close_first) ::shutdown(fd, SHUT_WR);
  End end;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end.error = errno;
      end.reset = errno == ECONNRESET;
    }
    if (n <= 0) break;
    end.bytes += static_cast<std::size_t>(n);
    bytes_read_.fetch_add(static_cast<std::size_t>(n));
  }
  std::lock_guard guard(lock_);
  ends_.push_back(end);
}

std::vector<UploadSink::End> UploadSink::ends() const {
  std::lock_guard guard(lock_);
  return ends_;
}

std::vector<std::string> UploadSink::ends_not_reset() const {
  std::vector<std::string> described;
  for (const End& end : ends()) {
    if (end.reset) continue;
    described.push_back("after " + std::to_string(end.bytes) +
                        " bytes: " + (end.error != 0 ? std::strerror(end.error) : "end of stream"));
  }
  return described;
}

bool abort_upload(int fd, std::size_t size, bool after_home_end, const UploadSink& sink) {
  if (fd < 0) return false;
  bool done = true;
  char byte = 0;
  if (after_home_end && ::recv(fd, &byte, 1, 0) != 0) done = false;
  const std::size_t before = sink.bytes_read();
  const std::vector<char> bytes(size, 'u');
  for (std::size_t at = 0; done && at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) done = false;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done && sink.bytes_read() == before) {
    if (std::chrono::steady_clock::now() >= deadline) done = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const linger abortive{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
  return done;
}

}  // namespace home_lan
