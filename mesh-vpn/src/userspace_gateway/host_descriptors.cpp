#include "userspace_gateway/host_descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/notify.hpp"

namespace mesh_vpn::userspace_gateway::host_descriptors {

namespace host_descriptors_detail {

namespace rt = platform::runtime;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
// A device opens flows at will: its lines here come at most once a second per device.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);

std::uint64_t soft_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return limit.rlim_cur;
}

// The gate's request to have a permit back.
struct Recall {
  std::atomic<bool> recalled{false};
  rt::Notify notify;
};

struct AccountState;

struct GateState {
  explicit GateState(std::size_t descriptors) : total(descriptors), free(descriptors) {}

  std::mutex lock;
  const std::size_t total;
  // Under the lock, as are the accounts' counts.
  std::size_t free;
  std::unordered_set<AccountState*> active;  // the accounts that hold descriptors or wait
  std::size_t waiting = 0;                   // accounts with a wait
  std::size_t recalling = 0;                 // recalled permits not given back yet
  // Wakes every wait when descriptors come back or a wait ends (the fair shares change).
  rt::Notify changed;
};

struct AccountState {
  AccountState(std::shared_ptr<GateState> shared, platform::net::IpAddr owner)
      : gate(std::move(shared)), device(owner) {}

  const std::shared_ptr<GateState> gate;
  const platform::net::IpAddr device;
  std::size_t held = 0;
  std::size_t waits = 0;
  std::list<std::shared_ptr<Recall>> recallable;  // the newest last
  platform::log::RateLimit refusal_line{LOG_INTERVAL};
  platform::log::RateLimit recall_line{LOG_INTERVAL};

  bool is_active() const noexcept { return held > 0 || waits > 0; }
};

// Under the gate's lock, as are the helpers below.
std::size_t fair_share(const GateState& gate, std::size_t devices) {
  return std::max<std::size_t>(1, gate.total / std::max<std::size_t>(1, devices));
}

enum class Decision : std::uint8_t { Take, Wait, Refuse };

Decision decide(const GateState& gate, const AccountState& account, std::size_t count) {
  const std::size_t fair = fair_share(gate, gate.active.size() + (account.is_active() ? 0 : 1));
  const std::size_t others_waiting = gate.waiting - (account.waits > 0 ? 1 : 0);
  const bool within_fair_share = account.held + count <= fair;
  if (gate.free >= count && (others_waiting == 0 || within_fair_share)) return Decision::Take;
  return within_fair_share ? Decision::Wait : Decision::Refuse;
}

void count_in(GateState& gate, AccountState& account) {
  if (!account.is_active()) gate.active.insert(&account);
}
void count_out(GateState& gate, AccountState& account) {
  if (!account.is_active()) gate.active.erase(&account);
}

void take_locked(GateState& gate, AccountState& account, std::size_t count) {
  count_in(gate, account);
  gate.free -= count;
  account.held += count;
}

// The newest recallable permit of the device furthest over its fair share, marked recalled;
// one at a time, so that a wait never takes more than one flow's descriptor from the others.
std::shared_ptr<Recall> recall_one(GateState& gate) {
  if (gate.free > 0 || gate.recalling > 0) return nullptr;
  const std::size_t fair = fair_share(gate, gate.active.size());
  AccountState* furthest = nullptr;
  for (AccountState* account : gate.active) {
    if (account->held <= fair || account->recallable.empty()) continue;
    if (!furthest || account->held > furthest->held) furthest = account;
  }
  if (!furthest) return nullptr;
  std::shared_ptr<Recall> recall = std::move(furthest->recallable.back());
  furthest->recallable.pop_back();
  recall->recalled.store(true, std::memory_order_release);
  ++gate.recalling;
  VLOG_LIMITED_BY(
      furthest->recall_line, platform::log::Level::Warn, LOG_TARGET,
      "device holds more than its fair share of descriptors while another waits; its newest flow ends",
      {"device", platform::net::to_string(furthest->device)}, {"held", furthest->held}, {"fair_share", fair});
  return recall;
}

void say_refused(AccountState& account) {
  VLOG_LIMITED_BY(account.refusal_line, platform::log::Level::Warn, LOG_TARGET,
                  "device flows hold every descriptor they may; flow refused",
                  {"device", platform::net::to_string(account.device)}, {"reserved", RESERVED_DESCRIPTORS});
}

// One wait of an account, counted from its creation (under the gate's lock) to its end.
class WaitRecord {
 public:
  explicit WaitRecord(AccountState& account) : account_(account) {
    GateState& gate = *account_.gate;
    count_in(gate, account_);
    if (account_.waits++ == 0) ++gate.waiting;
  }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;
  ~WaitRecord() {
    GateState& gate = *account_.gate;
    {
      const std::lock_guard hold(gate.lock);
      if (--account_.waits == 0) --gate.waiting;
      count_out(gate, account_);
    }
    gate.changed.notify_waiters();
  }

 private:
  AccountState& account_;
};

rt::Task<void> wait_recalled(std::shared_ptr<Recall> recall) {
  for (;;) {
    rt::Notified notified = recall->notify.notified();
    notified.enable();
    if (recall->recalled.load(std::memory_order_acquire)) co_return;
    co_await notified;
  }
}

}  // namespace host_descriptors_detail

namespace rt = platform::runtime;
using host_descriptors_detail::Decision;

std::uint64_t raise_soft_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return host_descriptors_detail::soft_limit();
}

std::uint64_t flow_share(std::uint64_t soft_limit) noexcept {
  if (soft_limit >= 2 * RESERVED_DESCRIPTORS) return soft_limit - RESERVED_DESCRIPTORS;
  return soft_limit / 2;
}

DescriptorPermit& DescriptorPermit::operator=(DescriptorPermit&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    count_ = std::exchange(other.count_, 0);
    recall_ = std::move(other.recall_);
  }
  return *this;
}

void DescriptorPermit::release() noexcept {
  if (!account_) return;
  host_descriptors_detail::GateState& gate = *account_->gate;
  {
    const std::lock_guard hold(gate.lock);
    if (recall_) {
      if (recall_->recalled.load(std::memory_order_acquire)) {
        --gate.recalling;
      } else {
        std::erase(account_->recallable, recall_);
      }
    }
    gate.free += count_;
    account_->held -= count_;
    host_descriptors_detail::count_out(gate, *account_);
  }
  gate.changed.notify_waiters();
  account_.reset();
  recall_.reset();
  count_ = 0;
}

rt::Task<void> DescriptorPermit::recalled() const {
  return host_descriptors_detail::wait_recalled(
      recall_ ? recall_ : std::make_shared<host_descriptors_detail::Recall>());
}

std::optional<DescriptorPermit> DescriptorAccount::try_take(std::size_t count) const {
  host_descriptors_detail::GateState& gate = *state_->gate;
  {
    const std::lock_guard hold(gate.lock);
    if (host_descriptors_detail::decide(gate, *state_, count) == Decision::Take) {
      host_descriptors_detail::take_locked(gate, *state_, count);
      return DescriptorPermit(state_, count, nullptr);
    }
  }
  host_descriptors_detail::say_refused(*state_);
  return std::nullopt;
}

rt::Task<std::optional<DescriptorPermit>> DescriptorAccount::take() const {
  const std::shared_ptr<host_descriptors_detail::AccountState> state = state_;
  host_descriptors_detail::GateState& gate = *state->gate;
  std::optional<host_descriptors_detail::WaitRecord> waiting;
  for (;;) {
    // Registered before the look, so that a descriptor given back in between is seen.
    rt::Notified changed = gate.changed.notified();
    changed.enable();
    Decision decision = Decision::Refuse;
    std::shared_ptr<host_descriptors_detail::Recall> taken;
    std::shared_ptr<host_descriptors_detail::Recall> recalled;
    {
      const std::lock_guard hold(gate.lock);
      decision = host_descriptors_detail::decide(gate, *state, 1);
      if (decision == Decision::Take) {
        host_descriptors_detail::take_locked(gate, *state, 1);
        taken = std::make_shared<host_descriptors_detail::Recall>();
        state->recallable.push_back(taken);
      } else if (decision == Decision::Wait) {
        if (!waiting) waiting.emplace(*state);
        recalled = host_descriptors_detail::recall_one(gate);
      }
    }
    if (recalled) recalled->notify.notify_waiters();
    if (decision == Decision::Take) co_return DescriptorPermit(state, 1, std::move(taken));
    if (decision == Decision::Refuse) {
      host_descriptors_detail::say_refused(*state);
      co_return std::nullopt;
    }
    co_await changed;
  }
}

std::size_t DescriptorAccount::held() const {
  const std::lock_guard hold(state_->gate->lock);
  return state_->held;
}

DescriptorGate::DescriptorGate(std::size_t descriptors)
    : state_(std::make_shared<host_descriptors_detail::GateState>(descriptors)) {}

DescriptorAccount DescriptorGate::account(platform::net::IpAddr device) const {
  return DescriptorAccount(std::make_shared<host_descriptors_detail::AccountState>(state_, device));
}

std::size_t DescriptorGate::available() const {
  const std::lock_guard hold(state_->lock);
  return state_->free;
}

DescriptorGate flow_descriptors() {
  static const DescriptorGate gate(
      static_cast<std::size_t>(flow_share(host_descriptors_detail::soft_limit())));
  return gate;
}

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
