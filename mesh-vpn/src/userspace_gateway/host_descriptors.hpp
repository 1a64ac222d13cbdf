#pragma once
// The host's file descriptors and the devices' share of them. Every flow a device opens
// through the gateway or its Home forwarder costs the host descriptors; the flows of all
// devices together may hold the descriptor limit less a reserve, which stays for what the
// host needs besides them (its relay connections, the administration page, DNS, files), so
// that no device can take the descriptors the others' admission and the host itself need.
//
// Within the share, each device (one account per lease) holds at most its fair share while
// another device waits: the share divided among the devices that hold or wait for
// descriptors. A device under its fair share that finds the share taken waits for the next
// descriptor given back, which no device at or over its own fair share may take while it
// waits, and the device furthest over its fair share is asked to give back the descriptor of
// its newest flow that can be recalled; a device at or over its fair share is refused at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway::host_descriptors {

// What no device's flows may take. The idle host holds about 30 descriptors; the rest is
// room for relay connections, the administration page's connections and the DNS tasks.
inline constexpr std::uint64_t RESERVED_DESCRIPTORS = 256;

// Raises the process's soft descriptor limit to its hard limit (a service's soft limit is
// often 1,024 while the hard one is far higher); the soft limit in force afterwards.
std::uint64_t raise_soft_limit() noexcept;

// The devices' share of a soft limit: the limit less the reserve, or half of a limit too
// small to keep the whole reserve.
std::uint64_t flow_share(std::uint64_t soft_limit) noexcept;

namespace host_descriptors_detail {
struct GateState;
struct AccountState;
struct Recall;
}  // namespace host_descriptors_detail

// Descriptors one flow holds; given back to the gate and the device's account when dropped.
class DescriptorPermit {
 public:
  DescriptorPermit() noexcept = default;
  DescriptorPermit(std::shared_ptr<host_descriptors_detail::AccountState> account, std::size_t count,
                   std::shared_ptr<host_descriptors_detail::Recall> recall) noexcept
      : account_(std::move(account)), count_(count), recall_(std::move(recall)) {}
  DescriptorPermit(DescriptorPermit&& other) noexcept
      : account_(std::move(other.account_)),
        count_(std::exchange(other.count_, 0)),
        recall_(std::move(other.recall_)) {}
  DescriptorPermit& operator=(DescriptorPermit&& other) noexcept;
  ~DescriptorPermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Completes once the gate asks for the descriptor back: the flow should end. Never for a
  // permit taken without waiting.
  platform::runtime::Task<void> recalled() const;

 private:
  void release() noexcept;

  std::shared_ptr<host_descriptors_detail::AccountState> account_;
  std::size_t count_ = 0;
  std::shared_ptr<host_descriptors_detail::Recall> recall_;
};

// One device's place at the gate. Copies are the same account.
class DescriptorAccount {
 public:
  explicit DescriptorAccount(std::shared_ptr<host_descriptors_detail::AccountState> state) noexcept
      : state_(std::move(state)) {}

  // `count` descriptors without waiting, or nothing (with a warning, at most one a second per
  // device) when the share is taken or the device is at its fair share while another waits.
  std::optional<DescriptorPermit> try_take(std::size_t count = 1) const;
  // One descriptor that the gate may recall: at once when the device may take it, after a wait
  // while the device is under its fair share and the share is taken, or nothing at once
  // (warned as above) when the device is at or over its fair share. The caller bounds the
  // wait.
  platform::runtime::Task<std::optional<DescriptorPermit>> take() const;

  // Descriptors the device holds now.
  std::size_t held() const;

 private:
  std::shared_ptr<host_descriptors_detail::AccountState> state_;
};

// The gate of the devices' share. Copies are the same gate.
class DescriptorGate {
 public:
  explicit DescriptorGate(std::size_t descriptors);

  // A new device's account; `device` names it in the gate's lines.
  DescriptorAccount account(platform::net::IpAddr device) const;
  // Descriptors no device holds now.
  std::size_t available() const;

 private:
  std::shared_ptr<host_descriptors_detail::GateState> state_;
};

// The process's one gate, sized at its first use from the soft limit then in force (the
// program raises the limit before).
DescriptorGate flow_descriptors();

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
