// One pass of the account-linking conversation against the maker service's test double
// over real TLS: a whole link, the code the owner sees equal to the code the service
// receives, the same code after a restart, expiry clean-up, the acknowledgement retries and
// deadline, and every answer the host refuses with its text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_pairing/control.hpp"
#include "host_pairing/files.hpp"
#include "maker_service/maker_service.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::host_pairing {
namespace {

using maker_service::MakerService;
using maker_service::ScriptedAnswer;
namespace rt = platform::runtime;

constexpr std::string_view REGISTRATION = "0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view HOST_ID = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

std::uint64_t seconds_now() { return *unix_time(); }

struct ExchangeFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"link-exchange-"};
  maker_service::TestCa ca;
  MakerService service{ca};
  config::AppConfig config;
  std::optional<relay_lib::crypto::SigningKey> key;
  std::string identity;
  std::optional<api::Client> client;
  HostPairingControl control{platform::system_clock()};
  int notified = 0;
  ChangeNotifier notify = [this] { ++notified; };

  ExchangeFixture() {
    ca.write_root(folder / "ca.pem");
    config.mode = config::VpnMode::Gateway;
    config.identity_path = folder / "mesh-vpn.key";
    key = *identity::IdentityStore::load_or_generate(config.identity_path);
    identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key->verifying_key());
    client = *api::client(service_endpoint::ServiceEndpoint{service.base_address(), folder / "ca.pem"});
    EXPECT_TRUE(control.configure(folder.path()));
  }

  std::string inbox_path() const { return "/api/hosts/pairing/" + identity + "/requests"; }
  std::string registration_path(std::string_view step) const {
    return "/api/hosts/registrations/" + std::string(REGISTRATION) + "/" + std::string(step);
  }
  void offer(std::uint64_t expires_at, std::string name = "Living room") {
    service.offer_registration({std::string(REGISTRATION), identity, std::move(name), expires_at, ""});
  }
  // An inbox answer with these members, as the service would write them.
  std::string challenge(std::uint64_t expires_at, std::string receipt = std::string(64, 'a')) const {
    nlohmann::ordered_json object;
    object["registration_id"] = REGISTRATION;
    object["host_identity"] = identity;
    object["receipt_digest"] = std::move(receipt);
    object["display_name"] = "Living room";
    object["expires_at"] = expires_at;
    return object.dump();
  }

  VpnResult<LinkOutcome> pass() {
    return test_support::run_current_thread([&]() { return control.link_request(*client, *key, config, notify); });
  }
  // Runs a pass while the owner confirms the code the service received.
  VpnResult<LinkOutcome> pass_with_owner(std::string answer) {
    return test_support::run_current_thread([&]() -> rt::Task<VpnResult<LinkOutcome>> {
      auto running = rt::spawn(control.link_request(*client, *key, config, notify));
      for (int waited = 0; !service.shown_code(std::string(REGISTRATION)) && waited < 2000; ++waited) {
        auto pause = rt::sleep(std::chrono::milliseconds(10));
        co_await pause;
      }
      const auto shown = control.snapshot();
      EXPECT_TRUE(shown);
      if (shown) {
        EXPECT_EQ(service.shown_code(std::string(REGISTRATION)), shown->verification_code);
      }
      service.set_verification(std::string(REGISTRATION), answer);
      auto outcome = co_await std::move(running);
      co_return std::move(*outcome);
    });
  }
  void expect_all_proofs_accepted() const {
    for (const auto& request : service.requests()) {
      EXPECT_EQ(request.proof, maker_service::ProofVerdict::Accepted) << request.target;
    }
  }
};

TEST_F(ExchangeFixture, LinksTheHostShowingTheCodeTheServiceReceives) {
  offer(seconds_now() + 300);
  service.set_confirmed_host_id(std::string(REGISTRATION), std::string(HOST_ID));
  const auto outcome = pass_with_owner("verified");
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, (config::VantorelHostConfig{*platform::uuid::parse(HOST_ID), "Living room"}));
  expect_all_proofs_accepted();
  const auto requests = service.requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests.back().target, registration_path("linked"));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["code"].get<std::string>().size(), 4u);

  config::AppConfig restarted = config;
  ASSERT_TRUE(account::load(folder.path(), restarted));
  EXPECT_EQ(restarted.vantorel, **outcome);
  // The code stays shown until the task takes the link.
  EXPECT_TRUE(control.snapshot());
  EXPECT_GE(notified, 1);
}

TEST_F(ExchangeFixture, AnEmptyInboxTouchesNothingAndPausesASecond) {
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = pass();
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_FALSE(*outcome);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_FALSE(std::filesystem::exists(folder / DISPLAY_FILE_NAME));
  EXPECT_FALSE(control.snapshot());
  EXPECT_EQ(notified, 0);
  expect_all_proofs_accepted();
}

TEST_F(ExchangeFixture, ARestartShowsTheSavedCodeAndExpiryClearsIt) {
  const std::uint64_t expires_at = seconds_now() + 300;
  ASSERT_TRUE(display::save(folder.path(), {"", "0042", *platform::uuid::parse(REGISTRATION), expires_at}));
  offer(expires_at);
  const auto outcome = pass_with_owner("expired");
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(service.shown_code(std::string(REGISTRATION)), "0042");
  EXPECT_FALSE(control.snapshot());
  EXPECT_FALSE(std::filesystem::exists(folder / DISPLAY_FILE_NAME));
  EXPECT_GE(notified, 2);  // shown, then cleared
}

TEST_F(ExchangeFixture, ANewExpiryGetsANewCodeAndOverwritesTheDisplay) {
  const std::uint64_t expires_at = seconds_now() + 300;
  ASSERT_TRUE(display::save(folder.path(), {"", "0042", *platform::uuid::parse(REGISTRATION), expires_at + 1}));
  offer(expires_at);
  service.script(registration_path("ready"), ScriptedAnswer::json(503, "{}"));
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "service state error: account registration API returned HTTP 503 Service Unavailable");
  const auto stored = display::load(folder.path());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->expires_at, expires_at);
  const auto shown = control.snapshot();
  ASSERT_TRUE(shown);  // a failed pass leaves the request shown
  EXPECT_EQ(shown->verification_code, (*stored)->verification_code);
  EXPECT_EQ(shown->display_name, "Living room");
}

TEST_F(ExchangeFixture, RefusesEveryMalformedInboxAnswer) {
  const std::uint64_t now = seconds_now();
  std::string extra_member = challenge(now + 300);
  extra_member.insert(1, R"("pin":"1234",)");
  std::string repeated_member = challenge(now + 300);
  repeated_member.insert(1, R"("display_name":"Other",)");
  std::string foreign_identity = challenge(now + 300);
  foreign_identity.replace(foreign_identity.find(identity), 1, identity[0] == 'A' ? "B" : "A");
  const std::string large(api::BODY_LIMIT_BYTES + 1, ' ');
  struct Row {
    ScriptedAnswer answer;
    std::string error;
  };
  const std::vector<Row> rows = {
      {ScriptedAnswer::json(200, extra_member), "invalid pairing API request"},
      {ScriptedAnswer::json(200, repeated_member), "invalid pairing API request"},
      {ScriptedAnswer::json(200, "[]"), "invalid pairing API request"},
      {ScriptedAnswer::json(200, foreign_identity), "pairing API identity binding mismatch"},
      {ScriptedAnswer::json(200, challenge(now + 300, std::string(63, 'a'))), "pairing API identity binding mismatch"},
      {ScriptedAnswer::json(200, challenge(now + 300, "zz" + std::string(62, 'a'))), "invalid pairing API receipt"},
      // Upper-case digits pass the receipt step, so the expiry is what refuses these.
      {ScriptedAnswer::json(200, challenge(now, std::string(64, 'A'))), "invalid account registration lifetime"},
      {ScriptedAnswer::json(200, challenge(now + 700)), "invalid account registration lifetime"},
      {ScriptedAnswer::json(200, challenge(0)), "invalid pairing API challenge"},
      {ScriptedAnswer::json(200, large + challenge(now + 300)), "pairing API response exceeds its limit"},
      {ScriptedAnswer::json(500, "{}"), "account registration API returned HTTP 500 Internal Server Error"},
      {ScriptedAnswer::json(599, "{}"), "account registration API returned HTTP 599 <unknown status code>"},
      {ScriptedAnswer::redirect(302, "https://elsewhere.example/"), "account registration API returned HTTP 302 Found"},
  };
  for (const Row& row : rows) {
    service.script(inbox_path(), row.answer);
    const auto outcome = pass();
    ASSERT_FALSE(outcome) << row.error;
    EXPECT_EQ(to_string(outcome.error()), "service state error: " + row.error);
  }
  ScriptedAnswer cut = ScriptedAnswer::json(200, challenge(now + 300));
  cut.cut_short = true;
  service.script(inbox_path(), cut);
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "service state error: pairing API response interrupted");
  EXPECT_FALSE(std::filesystem::exists(folder / DISPLAY_FILE_NAME));
  EXPECT_EQ(notified, 0);
}

TEST_F(ExchangeFixture, AnAnswerOfExactlyTheLimitIsRead) {
  std::string padded = challenge(seconds_now() + 700);
  padded.insert(0, api::BODY_LIMIT_BYTES - padded.size(), ' ');
  service.script(inbox_path(), ScriptedAnswer::json(200, padded));
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "service state error: invalid account registration lifetime");
}

TEST_F(ExchangeFixture, RefusesBadVerificationAndConfirmationAnswers) {
  struct Row {
    std::string step;
    ScriptedAnswer answer;
    std::string error;
  };
  ScriptedAnswer oversize = ScriptedAnswer::json(200, R"({"host_id":")" + std::string(HOST_ID) + R"("})");
  oversize.body.append(api::BODY_LIMIT_BYTES, ' ');
  const std::vector<Row> rows = {
      {"verification", ScriptedAnswer::json(200, R"({"status":"maybe"})"), "invalid pairing verification response"},
      {"verification", ScriptedAnswer::json(200, R"({"status":"pending","status":"verified"})"),
       "invalid pairing verification response"},
      {"verification", ScriptedAnswer::json(404, "{}"), "account registration API returned HTTP 404 Not Found"},
      {"confirm", ScriptedAnswer::json(409, "{}"),
       "Vantorel refused account linking; the request may have expired or the account may have reached its host limit"},
      {"confirm", ScriptedAnswer::redirect(307, "https://elsewhere.example/"),
       "Vantorel refused account linking; the request may have expired or the account may have reached its host limit"},
      {"confirm", oversize, "account confirmation response exceeds its limit"},
      {"confirm", ScriptedAnswer::json(200, R"({"host":"x"})"), "invalid account confirmation response"},
  };
  for (const Row& row : rows) {
    offer(seconds_now() + 300);
    service.set_verification(std::string(REGISTRATION), "verified");
    service.script(registration_path(row.step), row.answer);
    const auto outcome = pass();
    ASSERT_FALSE(outcome) << row.error;
    EXPECT_EQ(to_string(outcome.error()), "service state error: " + row.error);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / ACCOUNT_FILE_NAME));
  expect_all_proofs_accepted();
}

TEST_F(ExchangeFixture, RetriesTheAcknowledgementAndGivesUpAtTheDeadline) {
  test_support::CapturedLog log("off,mesh_vpn::host_pairing=warn");
  offer(seconds_now() + 300);
  service.set_verification(std::string(REGISTRATION), "verified");
  service.set_confirmed_host_id(std::string(REGISTRATION), std::string(HOST_ID));
  service.script(registration_path("linked"), ScriptedAnswer::json(503, "{}"));
  const auto outcome = pass();
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN mesh_vpn::host_pairing Vantorel saved account acknowledgement "
                                                  "interrupted; retrying"});

  // A registration about to expire: the binding is saved, the acknowledgement runs out.
  std::filesystem::remove(folder / ACCOUNT_FILE_NAME);
  offer(seconds_now() + 4);
  for (int i = 0; i < 8; ++i) service.script(registration_path("linked"), ScriptedAnswer::json(500, "{}"));
  const auto late = pass();
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()),
            "service state error: The account link was saved, but its acknowledgement deadline expired. Restart "
            "Vantorel to load the saved link.");
  EXPECT_TRUE(std::filesystem::exists(folder / ACCOUNT_FILE_NAME));
}

TEST_F(ExchangeFixture, ARejectedProofFailsThePass) {
  // A service whose clock runs ahead refuses every proof as expired.
  service.set_clock_offset(std::chrono::minutes(5));
  offer(seconds_now() + 300);
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "service state error: account registration API returned HTTP 401 Unauthorized");
  EXPECT_EQ(service.requests().front().proof, maker_service::ProofVerdict::Expired);
}

}  // namespace
}  // namespace mesh_vpn::host_pairing
