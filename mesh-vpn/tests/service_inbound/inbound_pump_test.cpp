// The inbound pump on the virtual clock, fed through the mesh pool's own payload lanes: what
// each payload is taken for (by content, in a fixed order) and what it costs, Home requests
// reaching the host's admission through the lanes, classic requests refused on the last
// lane, packet batches checked for their sender, the control gate while every lane is full,
// and the end of the pump (cancellation, a closed lane, a Home request without a packet
// device) with its lane tasks aborted.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../codecs/codec_fixtures.hpp"
#include "../service_home/home_service_rig.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/config/access_control_config.hpp"
#include "platform/runtime/time.hpp"
#include "admission/home_admission/preparation.hpp"
#include "service/inbound/pump.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::inbound {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home::testing::Journal;

// Every answer of the admission tasks, in one journal; while `held`, each answer waits for
// a release first, so the task keeps its lane.
class HeldMesh final : public home::HomeAdmissionMesh {
 public:
  explicit HeldMesh(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  bool held = false;
  rt::Notify release;

  VpnResult<void> bind_home_endpoint(std::string_view, const home_authorization::AuthenticatedEndpoint&) const override {
    return {};
  }
  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home_authorization::AuthenticatedEndpoint&) const override {
    return {};
  }
  VpnResult<void> invalidate_peer_session(std::string_view) const override { return {}; }
  rt::Task<VpnResult<void>> send_control(std::string, std::vector<std::uint8_t> payload) const override {
    if (held) {
      auto waiting = release.notified();
      co_await std::move(waiting);
    }
    const platform::ByteView bytes(payload.data(), payload.size());
    auto classic = control::classic::decode(bytes);
    if (classic && *classic && std::holds_alternative<control::classic::Rejected>(**classic)) {
      journal_->add("classic rejected: " + std::get<control::classic::Rejected>(**classic).message);
    } else {
      journal_->add("control " + home::testing::answer_summary(payload));
    }
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<relay_lib::circuit::CircuitId>> send_home_data(std::string, home_authorization::HomeSendGuard,
                                                                    std::vector<std::uint8_t>) const override {
    co_return std::unexpected(VpnError::mesh("not in these tests"));
  }
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override { return binder; }

  const std::shared_ptr<home_authorization::testing::FakeEndpointPool> binder =
      std::make_shared<home_authorization::testing::FakeEndpointPool>();

 private:
  std::shared_ptr<Journal> journal_;
};

class RecordingHandlers final : public InboundHandlers {
 public:
  explicit RecordingHandlers(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  bool hold_pairing = false;
  bool panic_pairing = false;
  rt::Notify release;
  std::optional<VpnError> presence_error;

  rt::Task<void> pairing_task(std::string sender, std::vector<std::uint8_t>, mesh::AuthenticatedEndpoint) override {
    journal_->add("pairing from " + identity::identity_label(sender));
    if (panic_pairing) throw std::runtime_error("pairing failed");
    if (hold_pairing) {
      auto waiting = release.notified();
      co_await std::move(waiting);
    }
  }
  rt::Task<void> deliver_batch(const mesh::ReceivedPayload& item, const protocol::PacketViews& packets,
                               admission::ClientLeaseHandle lease) override {
    journal_->add("batch of " + std::to_string(packets.size()) + " from " + identity::identity_label(item.sender) +
                  (lease ? " with its lease" : ""));
    co_return;
  }
  rt::Task<VpnResult<void>> presence_probe(std::string, control::home::HomePresenceProbe,
                                           mesh::AuthenticatedEndpoint) override {
    journal_->add("presence probe");
    if (presence_error) co_return std::unexpected(*presence_error);
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<void>> client_answer(std::string, control::home::HomeMessage,
                                          mesh::AuthenticatedEndpoint) override {
    journal_->add("client answer");
    co_return VpnResult<void>();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

std::vector<std::uint8_t> packet_batch(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> packets(count, std::vector<std::uint8_t>(20, 0));
  for (auto& packet : packets) packet[0] = 0x45;
  return protocol::encode(packets).value();
}

std::vector<std::uint8_t> home_request_bytes(mesh_vpn::home::HomeConnectRequest request) {
  return control::home::encode_home_request(request).value();
}

std::vector<std::uint8_t> classic_request_bytes() {
  return mesh_vpn::testing::unhex(mesh_vpn::testing::codec_vectors()["kmvc"]["classic_request"]["buffer"]);
}

std::vector<std::uint8_t> pairing_bytes() { return {2, 0, 0, 0, 'K', 'M', 'P', 'A', 0, 0, 0, 0}; }

// A Home request for internet access, which the host refuses at once (a device it does not
// list, or internet access on this LAN-only host), answered by its task.
std::vector<std::uint8_t> home_internet_request(
    std::uint8_t attempt_byte,
    std::optional<mesh_vpn::home::HomeSessionId> renewing = std::nullopt) {
  using Operation = mesh_vpn::home::HomeAdmissionOperation;
  auto request = home::testing::home_request(renewing ? Operation::Renew : Operation::Initial, attempt_byte);
  request.mode = mesh_vpn::home::HomeConnectionMode::HomeInternet;
  if (renewing) {
    request.session_id = renewing;
    request.known_policy_generation = mesh_vpn::home::HomePolicyGeneration::create(1).value();
  }
  return home_request_bytes(request);
}

// The host's device list admits nobody unless told otherwise.
std::string not_allowed_answer() {
  return "control rejected " +
         mesh_vpn::home::debug_string(mesh_vpn::home::HomeRejectionReason::access_denied(
             mesh_vpn::home::HomeAccessDenial::DeviceNotAllowed)) +
         ": " + std::string(admission::home_admission::DEVICE_NOT_ALLOWED_TEXT);
}

struct PumpRig {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<HeldMesh> mesh = std::make_shared<HeldMesh>(journal);
  std::shared_ptr<home::testing::FakeHomeDevice> device = std::make_shared<home::testing::FakeHomeDevice>(journal);
  std::shared_ptr<RecordingHandlers> handlers = std::make_shared<RecordingHandlers>(journal);
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(rt::clock());
  std::shared_ptr<admission::GatewayAdmission> admission = admission::GatewayAdmission::assemble(
      admission::fixtures::gateway_config({}, false, config::HostAccessMode::LanOnly), false, nullptr, admission::HomePasswordAccess::disabled(),
      rt::clock());
  std::optional<mesh::IncomingSenders> senders;
  std::optional<mesh::IncomingPayloads> incoming;
  rt::CancellationToken cancel;

  PumpRig() {
    auto [tx, rx] = mesh::payload_lanes();
    senders.emplace(std::move(tx));
    incoming.emplace(std::move(rx));
  }

  InboundPump pump(ServiceRole role, bool with_device = true) {
    InboundPump config;
    config.role = role;
    config.gateway_identity = admission::fixtures::identity(9);
    config.admission = role == ServiceRole::Client ? nullptr : admission;
    config.endpoints = mesh->binder;
    config.mesh = mesh;
    config.home_services = home::HomeAdmissionServices{
        .device = with_device ? device : nullptr,
        .admission = admission,
        .mesh = mesh,
        .network = std::make_shared<home::testing::PassingNetworkCheck>(),
        .host = nullptr,
    };
    config.packet_device = with_device;
    config.telemetry = telemetry;
    config.handlers = handlers;
    return config;
  }

  void send(std::uint16_t from, std::vector<std::uint8_t> payload) {
    const auto endpoint = home_authorization::testing::endpoint(rt::now() + 1h, static_cast<std::uint8_t>(from));
    ASSERT_TRUE(mesh::dispatch_received_payload(admission::fixtures::identity(from), std::move(payload), endpoint,
                                                *senders, *telemetry));
  }
  std::uint64_t drops() const { return telemetry->snapshot().dropped; }

  rt::Task<void> lease_classic(std::uint16_t who) {
    auto admitting = admission::fixtures::admit(
        *admission, admission::fixtures::classic_lease(admission::fixtures::identity(who),
                                                       static_cast<std::uint8_t>(who), who,
                                                       admission->now_milliseconds()));
    co_await std::move(admitting);
  }
  // A Home lease of its own for the identity; the session id it was admitted under.
  rt::Task<mesh_vpn::home::HomeSessionId> lease_home(std::uint16_t who) {
    auto built = admission::fixtures::home_lease(admission::fixtures::identity(who), admission->address_pool(), who,
                                                 admission->now_milliseconds(), {.clock = &rt::clock()});
    EXPECT_TRUE(built.has_value());
    auto admitting = admission::fixtures::admit(*admission, built->entry);
    co_await std::move(admitting);
    co_return built->authorization.admission().session_id;
  }
};

// Lets the pump and its lane tasks take everything queued.
rt::Task<void> settle() { co_await rt::sleep(1ms); }

struct DispatchCase {
  const char* name;
  ServiceRole role;
  std::function<void(PumpRig&)> send;
  std::vector<std::string> journal;
  std::uint64_t drops;
  std::vector<std::string> log;  // warn and debug lines of the service, in order
  bool with_device = true;
};

TEST(InboundPump, EachPayloadIsTakenForWhatItsContentSaysAndCostsItsDrops) {
  const std::string leased = admission::fixtures::identity(1);
  const std::string label1 = identity::identity_label(leased);
  const std::string label2 = identity::identity_label(admission::fixtures::identity(2));
  const std::string refusal = std::string(CLASSIC_REFUSAL_TEXT);
  const std::vector<DispatchCase> cases = {
      {"five bytes: no Home message, no control message, a refused batch", ServiceRole::HomeHost,
       [](PumpRig& rig) { rig.send(2, {1, 2, 3, 4, 5}); }, {}, 1,
       {"WARN mesh_vpn::service VPN batch dropped error="}},
      {"a classic request to a Home host is refused on the last lane", ServiceRole::HomeHost,
       [](PumpRig& rig) { rig.send(2, classic_request_bytes()); }, {"classic rejected: " + refusal}, 1,
       {"WARN mesh_vpn::service classic VPN admission refused sender=" + label2}},
      {"a classic request to a client", ServiceRole::Client, [](PumpRig& rig) { rig.send(2, classic_request_bytes()); },
       {}, 1, {"WARN mesh_vpn::service unexpected VPN control message sender=" + label2}},
      {"a classic answer to a Home host", ServiceRole::HomeHost,
       [](PumpRig& rig) { rig.send(2, control::encode_rejected("no").value()); }, {}, 1,
       {"WARN mesh_vpn::service unexpected VPN control message sender=" + label2}},
      {"a Home request reaches the host's admission through its lane", ServiceRole::HomeHost,
       [](PumpRig& rig) { rig.send(2, home_internet_request(1)); }, {not_allowed_answer()}, 0, {}},
      {"a Home request to a client", ServiceRole::Client, [](PumpRig& rig) { rig.send(2, home_internet_request(1)); },
       {}, 1, {}},
      {"a Home request to a classic gateway is refused", ServiceRole::ClassicGateway,
       [](PumpRig& rig) { rig.send(2, home_internet_request(1)); },
       {"control rejected UnsupportedBackend: This VPN gateway is not a Vantorel host. Vantorel apps cannot "
        "connect to it."},
       1, {}},
      {"a pairing frame to a Home host runs on the first lane", ServiceRole::HomeHost,
       [](PumpRig& rig) { rig.send(2, pairing_bytes()); }, {"pairing from " + label2}, 0, {}},
      {"a lane task that fails abnormally is reported by the pump", ServiceRole::HomeHost,
       [](PumpRig& rig) {
         rig.handlers->panic_pairing = true;
         rig.send(2, pairing_bytes());
       },
       {"pairing from " + label2}, 0,
       {"WARN mesh_vpn::service VPN admission worker failed error=admission task panicked: pairing failed"}},
      {"a pairing frame from a sender whose session ended", ServiceRole::HomeHost,
       [](PumpRig& rig) {
         rig.mesh->binder->refuse_binding();
         rig.send(2, pairing_bytes());
       },
       {}, 1, {}},
      {"a pairing frame to a client", ServiceRole::Client, [](PumpRig& rig) { rig.send(2, pairing_bytes()); }, {}, 1,
       {}},
      {"a batch from a device without a lease", ServiceRole::HomeHost, [](PumpRig& rig) { rig.send(2, packet_batch(32)); },
       {}, 32, {"WARN mesh_vpn::service remote tunnel policy drop error=security validation failed: client has not connected"}},
      {"a batch from a device with a lease", ServiceRole::HomeHost, [](PumpRig& rig) { rig.send(1, packet_batch(3)); },
       {"batch of 3 from " + label1 + " with its lease"}, 0, {}},
      {"a batch while there is no packet device", ServiceRole::Client,
       [](PumpRig& rig) { rig.send(9, packet_batch(4)); }, {}, 4,
       {"DEBUG mesh_vpn::service Home packets dropped while the service runs without a packet device"}, false},
      {"a batch to a client from its gateway", ServiceRole::Client, [](PumpRig& rig) { rig.send(9, packet_batch(2)); },
       {"batch of 2 from " + identity::identity_label(admission::fixtures::identity(9))}, 0, {}},
      {"a batch to a client from another peer", ServiceRole::Client, [](PumpRig& rig) { rig.send(2, packet_batch(2)); },
       {}, 2,
       {"WARN mesh_vpn::service remote tunnel policy drop error=security validation failed: packet sender is not the "
        "configured gateway"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::service=debug");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      PumpRig rig;
      auto admitting = rig.lease_classic(1);
      co_await std::move(admitting);
      c.send(rig);
      auto running = rt::spawn(mesh_to_device(rig.pump(c.role, c.with_device), std::move(*rig.incoming), rig.cancel));
      co_await settle();
      rig.cancel.cancel();
      auto ended = co_await std::move(running);
      CO_ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(*ended);
      EXPECT_EQ(rig.journal->lines(), c.journal);
      EXPECT_EQ(rig.drops(), c.drops);
    });
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.starts_with("WARN mesh_vpn::service ") || line.starts_with("DEBUG mesh_vpn::service ")) {
        lines.push_back(line.starts_with("WARN mesh_vpn::service VPN batch dropped")
                            ? line.substr(0, line.find("error=") + 6)
                            : line);
      }
    }
    EXPECT_EQ(lines, c.log);
  }
}

TEST(InboundPump, WithEveryLaneFullPacketsFlowWhileControlWaitsUntilASlotIsCollected) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    PumpRig rig;
    rig.mesh->held = true;
    rig.handlers->hold_pairing = true;
    {
      auto admitting = rig.lease_classic(1);
      co_await std::move(admitting);
      // The device list admits nobody: new Home requests take the password lane.
      relay_lib::config::AccessControlConfig lists;
      lists.pub_key_whitelist_enabled = true;
      auto controller = co_await rig.admission->access_controller().write();
      *controller = std::make_shared<const relay_lib::access_control::AccessController>(
          relay_lib::access_control::AccessController::from_config(lists));
    }
    // Two held tasks on every lane: pairing answers (0), renewals of the current session (1),
    // requests of devices the list does not admit (2), classic refusals (3).
    rig.send(2, pairing_bytes());
    rig.send(3, pairing_bytes());
    for (std::uint16_t who : {4, 5}) {
      auto leasing = rig.lease_home(who);
      const auto session = co_await std::move(leasing);
      rig.send(who, home_internet_request(static_cast<std::uint8_t>(who), session));
    }
    rig.send(6, home_internet_request(6));
    rig.send(7, home_internet_request(7));
    rig.send(8, classic_request_bytes());
    rig.send(10, classic_request_bytes());
    auto running = rt::spawn(mesh_to_device(rig.pump(ServiceRole::HomeHost), std::move(*rig.incoming), rig.cancel));
    co_await settle();
    EXPECT_EQ(rig.journal->lines().size(), 2u) << "both pairing answers started";
    EXPECT_EQ(rig.drops(), 2u) << "the two classic refusals count themselves";

    // One more control payload waits in its lane; packet data goes on.
    rig.send(11, classic_request_bytes());
    rig.send(1, packet_batch(2));
    co_await settle();
    EXPECT_EQ(rig.journal->lines().back(), "batch of 2 from " + identity::identity_label(admission::fixtures::identity(1)) +
                                               " with its lease");
    EXPECT_EQ(rig.drops(), 2u) << "the waiting request was not taken";

    // A pairing answer ends: once its slot is collected the request is read, and its full
    // lane drops it.
    rig.handlers->release.notify_one();
    co_await settle();
    EXPECT_EQ(rig.drops(), 3u);

    rig.cancel.cancel();
    auto ended = co_await std::move(running);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
    EXPECT_EQ(rig.journal->lines().size(), 3u) << "the aborted tasks answered nothing";
  });
}

TEST(InboundPump, EndsOnAClosedLaneOrAHomeRequestWithoutAPacketDeviceAfterAbortingItsTasks) {
  struct Case {
    const char* name;
    bool close_lanes;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a payload lane closes", true, "service state error: mesh incoming queue closed"},
      {"a Home request without a packet device", false,
       "service state error: VPN host service requires a packet device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      PumpRig rig;
      rig.handlers->hold_pairing = true;
      rig.send(2, pairing_bytes());
      auto running = rt::spawn(mesh_to_device(rig.pump(ServiceRole::HomeHost, false), std::move(*rig.incoming),
                                              rig.cancel));
      co_await settle();
      EXPECT_EQ(rig.journal->lines().size(), 1u);
      if (c.close_lanes) {
        rig.senders.reset();
      } else {
        rig.send(3, home_internet_request(1));
      }
      auto ended = co_await std::move(running);
      CO_ASSERT_TRUE(ended.has_value());
      CO_ASSERT_TRUE(!*ended);
      EXPECT_EQ(to_string(ended->error()), *c.error);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::inbound
