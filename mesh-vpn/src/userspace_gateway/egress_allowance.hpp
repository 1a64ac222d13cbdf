#pragma once
// A bound on how many packets of one source are on their way to the outbound queue or waiting
// in it. The source takes a credit for each packet it hands on and waits for room before it
// takes the next one out of its stack; the credit travels with the packet and is given back
// when the queue selects or drops it. A stack that sends faster than its device's road drains
// is so held back (its TCP sees a slower path) instead of losing packets to the queue's
// overflow; the queue's own bound stays as it is.

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway {

class EgressAllowance;

// One packet's share of its source's allowance, given back when destroyed.
class EgressCredit {
 public:
  EgressCredit() = default;
  EgressCredit(EgressCredit&& other) noexcept = default;
  EgressCredit& operator=(EgressCredit&& other) noexcept;
  EgressCredit(const EgressCredit&) = delete;
  EgressCredit& operator=(const EgressCredit&) = delete;
  ~EgressCredit() { release(); }

  void release() noexcept;

 private:
  friend class EgressAllowance;
  explicit EgressCredit(std::shared_ptr<EgressAllowance> owner) noexcept : owner_(std::move(owner)) {}
  std::shared_ptr<EgressAllowance> owner_;
};

class EgressAllowance : public std::enable_shared_from_this<EgressAllowance> {
 public:
  explicit EgressAllowance(std::size_t packet_limit) noexcept : packet_limit_(packet_limit) {}

  // Completes once fewer than the limit are outstanding.
  platform::runtime::Task<void> room();
  EgressCredit take();
  std::size_t outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }

 private:
  friend class EgressCredit;
  void give_back() noexcept;

  const std::size_t packet_limit_;
  std::atomic<std::size_t> outstanding_{0};
  platform::runtime::Notify room_;
};

}  // namespace mesh_vpn::userspace_gateway
