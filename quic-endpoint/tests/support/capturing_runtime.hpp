#pragma once
// The platform runtime's adapter, keeping a handle on every task it spawns so that a test
// can see a driver end, or abort it. The endpoint's driver is its first task, each
// connection's driver one more.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "veltra/runtime.hpp"

namespace veltra::testing {

class CapturingRuntime final : public Runtime {
 public:
  std::string debug_string() const override { return "CapturingRuntime"; }
  std::unique_ptr<AsyncTimer> new_timer(Instant deadline) const override { return adapter_.new_timer(deadline); }
  void spawn(platform::runtime::Task<void> task) const override {
    auto handle = platform::runtime::spawn(std::move(task));
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(handle));
  }
  std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> wrap_udp_socket(int fd) const override {
    return adapter_.wrap_udp_socket(fd);
  }
  Instant now() const override { return adapter_.now(); }

  std::size_t spawned() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  bool finished(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return tasks_.at(index).is_finished();
  }
  void abort(std::size_t index) const {
    std::lock_guard lock(mutex_);
    tasks_.at(index).abort();
  }

 private:
  AsyncRuntimeAdapter adapter_;
  mutable std::mutex mutex_;
  mutable std::vector<platform::runtime::JoinHandle<void>> tasks_;
};

}  // namespace veltra::testing
