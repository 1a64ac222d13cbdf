#pragma once
// What the Home authorization tests build on: a granted admission, endpoint records, a stand-in
// for the mesh pool that binds endpoints to real receive sessions (so that a test can retire
// one), and operations that count how often they ran.

#include <array>
#include <coroutine>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "home_authorization/authorization.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "relay_lib/crypto/session/receive_session.hpp"
#include "relay_lib/transport/peer_authentication.hpp"

namespace mesh_vpn::home_authorization::testing {

using namespace std::chrono_literals;
using platform::Instant;
using platform::runtime::Task;

inline home::HomeAdmission admission(home::HomeDnsPolicyKind dns = home::HomeDnsPolicyKind::StrictHome) {
  home::HomeAdmittedPolicy policy{.routes = nullptr,
                                  .home_networks = nullptr,
                                  .virtual_dns = nullptr,
                                  .route_index = {},
                                  .generation = home::HomePolicyGeneration::create(1).value(),
                                  .dns = dns,
                                  .mode = home::HomeConnectionMode::HomeOnly};
  home::HomeAdmission granted{
      .host_name = std::nullopt,
      .policy = std::move(policy),
      .session_id = home::HomeSessionId::create({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).value(),
      .attempt_id = home::HomeAttemptId::create({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}).value(),
      .tunnel_ipv6 = platform::net::parse_ip("fd3a:51c8:92b4::2").value(),
      .tunnel_ip = platform::net::parse_ip("10.77.0.2").value(),
      .directory_available = false,
  };
  return granted;
}

inline AuthenticatedEndpoint endpoint(Instant expires_at, std::uint8_t session_byte) {
  AuthenticatedEndpoint record;
  record.expires_at = expires_at;
  record.session_id.fill(session_byte);
  record.binding = relay_lib::transport::peer_authentication::peer_session_binding();
  return record;
}

inline constexpr const char* READMISSION_TEXT = "Home authorization needs to be renewed";

inline VpnError endpoint_refused() {
  return VpnError::security("Home payload has no matching live authenticated endpoint");
}

// The mesh pool's part: binds an endpoint to a receive session of its own, which the test may
// retire; refuses a binding or a validation when told to.
class FakeEndpointPool final : public HomeEndpointBinder {
 public:
  FakeEndpointPool() : live_(platform::runtime::watch::channel<bool>(true)) {}

  VpnResult<BoundAuthenticatedEndpoint> bind_home_endpoint(std::string_view,
                                                           const AuthenticatedEndpoint& bound) const override {
    std::lock_guard lock(mutex_);
    if (refuse_binding_) return std::unexpected(endpoint_refused());
    session_ = std::make_shared<relay_lib::crypto::session::ReceiveSession>(
        relay_lib::crypto::PreparedDecryption::from_key({}, relay_lib::crypto::AesKey()),
        relay_lib::crypto::session::SessionState(bound.expires_at, bound.session_id, key(1), key(2), {},
                                                 relay_lib::crypto::session::MacKey(), bound.binding),
        platform::system_clock());
    return BoundAuthenticatedEndpoint(bound, nullptr, session_, live_.second);
  }

  VpnResult<void> validate_bound_home_endpoint(const BoundAuthenticatedEndpoint&) const override {
    std::lock_guard lock(mutex_);
    validations_.fetch_add(1);
    if (refuse_validation_) return std::unexpected(endpoint_refused());
    return {};
  }

  void refuse_binding() {
    std::lock_guard lock(mutex_);
    refuse_binding_ = true;
  }
  void refuse_validation() {
    std::lock_guard lock(mutex_);
    refuse_validation_ = true;
  }
  // Retires the receive session of the latest binding.
  void retire_session() {
    std::lock_guard lock(mutex_);
    if (session_) session_->retire();
  }
  int validations() const { return validations_.load(); }

 private:
  static relay_lib::crypto::VerifyingKey key(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return relay_lib::crypto::SigningKey::from_bytes(seed).verifying_key();
  }

  mutable std::mutex mutex_;
  bool refuse_binding_ = false;
  bool refuse_validation_ = false;
  mutable std::shared_ptr<relay_lib::crypto::session::ReceiveSession> session_;
  std::pair<platform::runtime::watch::Sender<bool>, platform::runtime::watch::Receiver<bool>> live_;
  mutable std::atomic<int> validations_{0};
};

// An operation that waits for `release`, counting how far it got: `started` when first run,
// `finished` when it ran after its wake-up; it holds `alive` up while its frame exists.
struct OperationProbe {
  std::atomic<int> started{0};
  std::atomic<int> parked{0};  // suspended on its wait, for threads that must act only then
  std::atomic<int> finished{0};
  std::atomic<int> alive{0};
};

// A notification wait that counts the moment it has suspended.
class ParkedWait {
 public:
  ParkedWait(platform::runtime::Notify release, std::atomic<int>& parked)
      : wait_(release.notified()), parked_(&parked) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    const bool suspended = wait_.await_suspend(handle);
    if (suspended) parked_->fetch_add(1);
    return suspended;
  }
  void await_resume() noexcept { wait_.await_resume(); }

 private:
  platform::runtime::Notified wait_;
  std::atomic<int>* parked_;
};

class ProbeLife {
 public:
  explicit ProbeLife(OperationProbe& probe) : probe_(&probe) { probe_->alive.fetch_add(1); }
  ProbeLife(const ProbeLife&) = delete;
  ProbeLife& operator=(const ProbeLife&) = delete;
  ~ProbeLife() { probe_->alive.fetch_sub(1); }

 private:
  OperationProbe* probe_;
};

inline Task<VpnResult<int>> released_answer(platform::runtime::Notify release, OperationProbe& probe, int answer) {
  ProbeLife life(probe);
  probe.started.fetch_add(1);
  ParkedWait released(std::move(release), probe.parked);
  co_await released;
  probe.finished.fetch_add(1);
  co_return answer;
}

inline Task<VpnResult<int>> answer_at(Instant at, OperationProbe& probe, VpnResult<int> answer) {
  ProbeLife life(probe);
  probe.started.fetch_add(1);
  co_await platform::runtime::sleep_until(at);
  probe.finished.fetch_add(1);
  co_return answer;
}

}  // namespace mesh_vpn::home_authorization::testing
