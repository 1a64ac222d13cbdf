// One host report against the maker service's double over real TLS, from a real device
// registry in a temporary folder: what the host sends and proves, every answer and refusal,
// the observation it publishes and the status state's unrecognised-host mark.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_registry/registry.hpp"
#include "maker_service/maker_service.hpp"
#include "mesh/host_reporting/report.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "telemetry/telemetry.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::mesh::host_reporting {
namespace {

using maker_service::MakerService;
using maker_service::ScriptedAnswer;

constexpr std::string_view REPORT_HOST_ID = "1e2d3c4b-5a69-4788-9abc-def012345678";

std::string fresh_identity() {
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().second);
}

relay_lib::device_registry::DeviceRegistration registration_of(std::string identity, std::string name) {
  relay_lib::device_registry::DeviceRegistration registration;
  registration.client_identity = std::move(identity);
  registration.display_name = std::move(name);
  registration.pairing_id = platform::uuid::random_v4();
  registration.confirmation_request_id = platform::uuid::random_v4();
  return registration;
}

struct HostReportFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"host-report-"};
  maker_service::TestCa ca;
  MakerService service{ca};
  relay_lib::crypto::SigningKey key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  std::string host_identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  std::shared_ptr<device_registry::DeviceRegistry> registry =
      *device_registry::DeviceRegistry::load(folder.path(), host_identity);
  std::shared_ptr<HostReportingControl> control = std::make_shared<HostReportingControl>();
  std::shared_ptr<telemetry::Telemetry> status = telemetry::Telemetry::create(platform::system_clock());
  std::string path = "/api/hosts/" + std::string(REPORT_HOST_ID) + "/metadata";

  HostReportFixture() {
    ca.write_root(folder / "ca.pem");
    service.register_host(std::string(REPORT_HOST_ID), host_identity);
  }

  HostReporter reporter() const {
    platform::https::ClientOptions options;
    options.total_limit = std::chrono::seconds(20);
    options.extra_trust_anchor = folder / "ca.pem";
    auto client = platform::https::Client::create(options);
    return HostReporter::with_client(config::VantorelHostConfig{*platform::uuid::parse(REPORT_HOST_ID), "Living room"},
                                     key, std::make_shared<const platform::https::Client>(std::move(*client)),
                                     std::make_shared<const std::string>(service.base_address()), registry, control);
  }

  ReportOutcome refresh() {
    const HostReporter host = reporter();
    return test_support::run_current_thread([&]() { return refresh_policy(host, *status); });
  }
  std::optional<ReportObservation> observed() const { return control->subscribe().borrow(); }
};

TEST_F(HostReportFixture, ReportsEveryRegistrationAndPublishesTheAllowedIdentities) {
  // An empty registry is reported with an empty list.
  ReportOutcome outcome = refresh();
  EXPECT_EQ(outcome.kind, ReportOutcome::Kind::Accepted);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, R"({"display_name":"Living room","approved_clients":[]})");

  const std::string phone = fresh_identity();
  const std::string laptop = fresh_identity();
  ASSERT_TRUE(registry->insert_pending(registration_of(phone, "Phone")));
  ASSERT_TRUE(registry->insert_pending(registration_of(laptop, "Laptop")));
  service.set_allowed_identities(std::vector<std::string>{laptop});
  const std::uint64_t revision = registry->revision();
  outcome = refresh();
  EXPECT_EQ(outcome.kind, ReportOutcome::Kind::Accepted);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, path);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].proof, maker_service::ProofVerdict::Accepted);
  nlohmann::ordered_json expected;
  expected["display_name"] = "Living room";
  expected["approved_clients"] = nlohmann::ordered_json::array();
  const device_registry::RegistrationList registrations = registry->snapshot().registrations;
  for (const auto& registration : *registrations) {
    nlohmann::ordered_json client;
    client["identity"] = registration.client_identity;
    client["name"] = registration.display_name;
    expected["approved_clients"].push_back(client);
  }
  EXPECT_EQ(requests[1].body, expected.dump());
  ReportObservation accepted;
  accepted.revision = revision;
  accepted.allowed = {laptop};
  accepted.status.kind = ReportStatus::Kind::Available;
  accepted.pending_relays = false;
  EXPECT_EQ(observed(), accepted);

  service.script(path, ScriptedAnswer::json(200, R"({"allowed_device_identities":[],"pending_relays":true,"x":1})"));
  EXPECT_EQ(refresh().kind, ReportOutcome::Kind::AcceptedPending);
  EXPECT_TRUE(observed()->pending_relays);
}

TEST_F(HostReportFixture, AnUnknownHostIsMarkedUntilTheNextAcceptedReport) {
  service.script(path, ScriptedAnswer::json(404, R"({"detail":"host not found"})"));
  const ReportOutcome outcome = refresh();
  ASSERT_EQ(outcome.kind, ReportOutcome::Kind::Failed);
  EXPECT_EQ(to_string(*outcome.error), "service state error: Vantorel does not recognise this host");
  EXPECT_EQ(observed()->status.kind, ReportStatus::Kind::Rejected);
  EXPECT_EQ(observed()->status.rejection, ReportRejection::UnknownHost);
  EXPECT_TRUE(observed()->pending_relays);
  EXPECT_EQ(status->unrecognised_host(), platform::uuid::parse(REPORT_HOST_ID));
  EXPECT_EQ(refresh().kind, ReportOutcome::Kind::Accepted);
  EXPECT_FALSE(status->unrecognised_host());
}

TEST_F(HostReportFixture, EveryRefusalGivesItsErrorAndObservation) {
  const std::string good = fresh_identity();
  const std::string many = [&] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 129; ++i) list.push_back(fresh_identity());
    return R"({"allowed_device_identities":)" + list.dump() + R"(,"pending_relays":false})";
  }();
  struct Case {
    ScriptedAnswer answer;
    std::string error;
    std::optional<ReportRejection> rejection;
  };
  const Case cases[] = {
      {ScriptedAnswer::json(404, R"({"detail":"Not Found"})"),
       "service state error: Vantorel host report returned HTTP 404 Not Found", std::nullopt},
      {ScriptedAnswer::json(404, R"({"detail":"host not found","extra":1})"),
       "service state error: Vantorel host report returned HTTP 404 Not Found", std::nullopt},
      {ScriptedAnswer::json(201, "{}"), "service state error: Vantorel host report returned HTTP 201 Created",
       std::nullopt},
      {ScriptedAnswer::json(599, "{}"),
       "service state error: Vantorel host report returned HTTP 599 <unknown status code>", std::nullopt},
      {ScriptedAnswer::redirect(307, "https://localhost/x"),
       "service state error: Vantorel host report returned HTTP 307 Temporary Redirect", std::nullopt},
      {ScriptedAnswer::json(409, R"({"detail":"identity is already assigned to another host or account"})"),
       "service state error: Vantorel device registration was rejected", ReportRejection::IdentityOwnership},
      {ScriptedAnswer::json(409, R"({"detail":"approved device identities must be unique"})"),
       "service state error: Vantorel device registration was rejected", ReportRejection::InvalidMetadata},
      {ScriptedAnswer::json(409, R"({"detail":"Identity is already assigned to another host or account"})"),
       "service state error: Vantorel device registration was rejected", ReportRejection::Other},
      {ScriptedAnswer::json(409, "conflict"), "service state error: Vantorel device registration was rejected",
       ReportRejection::Other},
      {ScriptedAnswer::json(422, std::string(70'000, 'x')), "service state error: Vantorel host metadata was rejected",
       ReportRejection::InvalidMetadata},
      {ScriptedAnswer::json(200, R"({"allowed_device_identities":[")" + good + R"(",")" + good +
                                     R"("],"pending_relays":false})"),
       "security validation failed: Vantorel host policy contains duplicate identities", std::nullopt},
      {ScriptedAnswer::json(200, R"({"allowed_device_identities":["not-an-identity"],"pending_relays":false})"),
       "security validation failed: Vantorel host policy identity is invalid", std::nullopt},
      {ScriptedAnswer::json(200, many), "security validation failed: Vantorel host policy exceeds its limits",
       std::nullopt},
      {ScriptedAnswer::json(200, R"({"allowed_device_identities":[]})"),
       "security validation failed: Vantorel host policy is invalid", std::nullopt},
      {ScriptedAnswer::json(200, R"({"allowed_device_identities":[],"pending_relays":0})"),
       "security validation failed: Vantorel host policy is invalid", std::nullopt},
      {ScriptedAnswer::json(200, R"({"allowed_device_identities":[],"pending_relays":false,"x":")" +
                                     std::string(65'536, 'x') + "\"}"),
       "security validation failed: Vantorel host policy response is too large", std::nullopt},
  };
  for (const Case& entry : cases) {
    service.script(path, entry.answer);
    const ReportOutcome outcome = refresh();
    ASSERT_EQ(outcome.kind, ReportOutcome::Kind::Failed) << entry.error;
    EXPECT_EQ(to_string(*outcome.error), entry.error);
    ReportObservation expected;
    expected.revision = registry->revision();
    expected.status.kind = entry.rejection ? ReportStatus::Kind::Rejected : ReportStatus::Kind::Unavailable;
    expected.status.rejection = entry.rejection;
    expected.pending_relays = true;
    EXPECT_EQ(observed(), expected) << entry.error;
  }
  EXPECT_FALSE(status->unrecognised_host());
}

TEST_F(HostReportFixture, TooManyRegistrationsOrAChangedRegistryPublishNothingStale) {
  Registrations registrations;
  for (int i = 0; i < 129; ++i) registrations.push_back(registration_of(fresh_identity(), "Device"));
  const HostReporter host = reporter();
  const auto refused = test_support::run_current_thread(
      [&]() { return report_approved_clients(host, registrations); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error().error), "service state error: Vantorel approved client report exceeds its limit");
  registrations.pop_back();
  const auto reported = test_support::run_current_thread(
      [&]() { return report_approved_clients(host, registrations); });
  ASSERT_TRUE(reported) << to_string(reported.error().error);
  EXPECT_EQ(reported->allowed.size(), 128u);
  EXPECT_EQ(service.requests().size(), 1u);

  // The registry changes while the service answers: the answer is dropped unpublished.
  service.set_handler([&](const maker_service::ReceivedRequest&) -> std::optional<ScriptedAnswer> {
    EXPECT_TRUE(registry->insert_pending(registration_of(fresh_identity(), "Late")));
    return ScriptedAnswer::json(404, R"({"detail":"host not found"})");
  });
  EXPECT_EQ(refresh().kind, ReportOutcome::Kind::RegistryChanged);
  EXPECT_FALSE(observed());
  EXPECT_FALSE(status->unrecognised_host());
}

}  // namespace
}  // namespace mesh_vpn::mesh::host_reporting
