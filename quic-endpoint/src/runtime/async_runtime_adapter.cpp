/*
 * Adapts the platform runtime to the Runtime interface that the endpoint works with. The adapter
 * keeps the runtime that was current when it was built; spawn and now go through it, or through
 * the platform's free functions when there was none. A UDP descriptor is configured first and
 * registered with the reactor second, and both results move into one UdpSocket.
 */
#include <unistd.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "udp_socket.hpp"
#include "veltra/runtime.hpp"

namespace veltra {

namespace async_runtime_adapter_detail {

// A sleep of the platform runtime that can be moved to another deadline.
class SleepTimer final : public AsyncTimer {
 public:
  explicit SleepTimer(Instant deadline) noexcept : deadline_(deadline) {}

  std::string debug_string() const override {
    return "SleepTimer { deadline: " + std::to_string(deadline_.time_since_epoch().count()) + " ns }";
  }
  // Only stores the deadline; poll reads it when its body runs, so waiting for the new one takes a
  // fresh poll.
  void reset(Instant deadline) override { deadline_ = deadline; }
  platform::runtime::Task<void> poll() override { co_await platform::runtime::sleep_until(deadline_); }

 private:
  Instant deadline_;
};

}  // namespace async_runtime_adapter_detail

AsyncRuntimeAdapter::AsyncRuntimeAdapter(udp::Offload offload)
    : runtime_(platform::runtime::try_current()), offload_(offload) {}

std::unique_ptr<AsyncTimer> AsyncRuntimeAdapter::new_timer(Instant deadline) const {
  return std::make_unique<async_runtime_adapter_detail::SleepTimer>(deadline);
}

void AsyncRuntimeAdapter::spawn(platform::runtime::Task<void> task) const {
  if (runtime_) {
    runtime_->spawn(std::move(task)).detach();
  } else {
    platform::runtime::spawn(std::move(task)).detach();
  }
}

std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> AsyncRuntimeAdapter::wrap_udp_socket(int fd) const {
  auto state = udp::UdpSocketState::configure(fd, offload_);
  // configure leaves the descriptor open on failure and no AsyncFd owns it yet, so it is closed
  // here.
  if (!state) {
    ::close(fd);
    return std::unexpected(state.error());
  }
  auto io = platform::runtime::AsyncFd::adopt(fd);  // closes the descriptor when it fails
  if (!io) return std::unexpected(io.error());
  return std::make_shared<UdpSocket>(std::move(*io), *state);
}

Instant AsyncRuntimeAdapter::now() const {
  return runtime_ ? runtime_->clock().now() : platform::runtime::now();
}

// Null outside a runtime, so callers must check the result.
std::shared_ptr<Runtime> default_runtime() {
  if (!platform::runtime::try_current()) return nullptr;
  return std::make_shared<AsyncRuntimeAdapter>();
}

}  // namespace veltra
