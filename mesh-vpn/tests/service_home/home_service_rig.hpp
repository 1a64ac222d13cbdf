#pragma once
// Stand-ins for what Home admission and retirement ask of the mesh pool and the packet
// device, writing what they were asked to do into one journal: "prepare", "retire" and
// "invalidate", and every answer as "control ..." or "home ..." with the decoded message.
// Endpoint binding and validation go through the Home authorization tests' endpoint pool.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../home/home_fixtures.hpp"
#include "../home_authorization/authorization_fixtures.hpp"
#include "mesh_vpn/control/home.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::home::testing {

namespace rt = platform::runtime;

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// "rejected <reason>: <message>" or "accepted <internet>[ observed]".
inline std::string answer_summary(const std::vector<std::uint8_t>& payload) {
  auto decoded = control::home::decode_home(platform::ByteView(payload.data(), payload.size()));
  if (!decoded) return "undecodable: " + to_string(decoded.error());
  if (const auto* rejected = std::get_if<control::home::HomeRejection>(&*decoded)) {
    return "rejected " + mesh_vpn::home::debug_string(rejected->reason) + ": " + rejected->message;
  }
  if (const auto* accepted = std::get_if<control::home::HomeAcceptedMessage>(&*decoded)) {
    std::string line =
        "accepted " + (accepted->internet ? mesh_vpn::home::debug_string(*accepted->internet) : "None");
    if (accepted->observation) line += " observed";
    return line;
  }
  return "another message";
}

class FakeHomeMesh final : public HomeAdmissionMesh {
 public:
  explicit FakeHomeMesh(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // Validations fail from this call on (0: never); the preparation's bindings follow them.
  int refuse_validation_from = 0;
  bool refuse_invalidation = false;
  bool fail_sends = false;

  VpnResult<void> bind_home_endpoint(
      std::string_view identity, const home_authorization::AuthenticatedEndpoint& endpoint) const override {
    return validate_home_endpoint(identity, endpoint);
  }
  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home_authorization::AuthenticatedEndpoint&) const override {
    std::lock_guard lock(lock_);
    ++validations_;
    if (refuse_validation_from != 0 && validations_ >= refuse_validation_from) {
      return std::unexpected(home_authorization::testing::endpoint_refused());
    }
    return {};
  }
  VpnResult<void> invalidate_peer_session(std::string_view) const override {
    journal_->add("invalidate");
    if (refuse_invalidation) return std::unexpected(VpnError::mesh("peer session is unknown"));
    return {};
  }
  rt::Task<VpnResult<void>> send_control(std::string, std::vector<std::uint8_t> payload) const override {
    journal_->add("control " + answer_summary(payload));
    if (fail_sends)
      co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: no circuit"));
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<relay_lib::circuit::CircuitId>> send_home_data(
      std::string, home_authorization::HomeSendGuard guard,
      std::vector<std::uint8_t> payload) const override {
    // The send's step runs under the guard, as the mesh pool's does.
    auto step = []() -> rt::Task<VpnResult<bool>> { co_return true; };
    rt::Task<VpnResult<bool>> operation = step();
    auto stepping = guard.wait<bool>(std::move(operation));
    auto stepped = co_await std::move(stepping);
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
    journal_->add("home " + answer_summary(payload));
    if (fail_sends)
      co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: no circuit"));
    co_return relay_lib::circuit::CircuitId::generate();
  }
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override {
    return binder;
  }

  const std::shared_ptr<home_authorization::testing::FakeEndpointPool> binder =
      std::make_shared<home_authorization::testing::FakeEndpointPool>();

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex lock_;
  mutable int validations_ = 0;
};

// The packet device: readies nothing, and retires a lease as the forwarder registry does,
// by draining its authorization. Either step can be made to fail, or to run a test hook
// first.
class FakeHomeDevice final : public HomePacketDevice {
 public:
  explicit FakeHomeDevice(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::optional<VpnError> prepare_error;
  std::optional<VpnError> retire_error;
  std::function<rt::Task<void>()> on_prepare;
  std::function<rt::Task<void>()> on_retire;

  rt::Task<VpnResult<void>> prepare_home(admission::ClientLeaseHandle) override {
    journal_->add("prepare");
    if (on_prepare) {
      rt::Task<void> hook = on_prepare();
      co_await std::move(hook);
    }
    if (prepare_error) co_return std::unexpected(*prepare_error);
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<void>> retire_home(admission::ClientLeaseHandle lease) override {
    journal_->add("retire");
    if (on_retire) {
      rt::Task<void> hook = on_retire();
      co_await std::move(hook);
    }
    if (retire_error) co_return std::unexpected(*retire_error);
    if (const auto* authorization = lease->authorization()) co_await authorization->drain();
    co_return VpnResult<void>();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class PassingNetworkCheck final : public admission::home_admission::HomeNetworkCheck {
 public:
  rt::Task<VpnResult<void>> revalidate(const mesh_vpn::home::HostHomePolicy&) const override {
    co_return VpnResult<void>();
  }
};

// A request of the current protocol.
inline mesh_vpn::home::HomeConnectRequest home_request(mesh_vpn::home::HomeAdmissionOperation operation,
                                                       std::uint8_t attempt_byte) {
  mesh_vpn::home::HomeAttemptId::Bytes attempt{};
  attempt.fill(attempt_byte);
  mesh_vpn::home::HomeConnectRequest request{.attempt_id = *mesh_vpn::home::HomeAttemptId::create(attempt)};
  request.version = 1;
  request.supported_capabilities = 0x1f;
  request.required_capabilities = 0x1f;
  request.operation = operation;
  return request;
}

}  // namespace mesh_vpn::service::home::testing
