// The device-pairing window request against the maker service's test double over real TLS:
// what the host sends and proves, and every answer it accepts or refuses.

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "maker_service/maker_service.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::mesh::host_reporting {
namespace {

using maker_service::MakerService;
using maker_service::ScriptedAnswer;

// Opens a device-pairing window through the host's reporter and checks both sides of the exchange:
// the request and proof that the service double logged, and the end instant or error that the host
// made of the answer. The fixture registers the host's public key under this id, reporter() builds
// a host around a chosen address, time limit and key, and open() runs one request and notes when
// it began. Tests set the service's answer with a handler or a script before they call open(). The
// last test calls the request encoder and response decoder directly, without a service.
constexpr std::string_view HOST_ID = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view INVITATION = "00112233445566778899aabbccddeeff";

// Holds the service and the host key for one test. The service is built from ca, so the order of
// these members matters.
struct DevicePairingFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"device-pairing-"};
  maker_service::TestCa ca;
  MakerService service{ca};
  relay_lib::crypto::SigningKey key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;

  DevicePairingFixture() {
    ca.write_root(folder / "ca.pem");
    // The service checks proofs against this key, so a reporter that signs with another key is
    // refused even though it uses the same host id.
    service.register_host(std::string(HOST_ID),
                          relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key()));
  }

  // Builds a host with its own client and the fixture's CA as extra trust anchor. A short total
  // limit makes an unanswered request fail quickly; other_key replaces the registered key for
  // signing while the host id stays the same.
  HostReporter reporter(std::string base_address, std::chrono::milliseconds total = std::chrono::seconds(20),
                        std::optional<relay_lib::crypto::SigningKey> other_key = std::nullopt) const {
    platform::https::ClientOptions options;
    options.connect_limit = REPORTER_CONNECT_LIMIT;
    options.total_limit = total;
    options.extra_trust_anchor = folder / "ca.pem";
    auto client = platform::https::Client::create(options);
    return HostReporter::with_client(config::VantorelHostConfig{*platform::uuid::parse(HOST_ID), "Home"},
                                     other_key.value_or(key),
                                     std::make_shared<const platform::https::Client>(std::move(*client)),
                                     std::make_shared<const std::string>(std::move(base_address)), nullptr, nullptr);
  }

  // The window's length as the host sees it (its end minus the moment the request started).
  struct Outcome {
    // Either the instant at which the window closes or the error that refused it.
    VpnResult<platform::Instant> end;
    platform::Instant before;
  };
  // Runs one request to completion on the calling thread.
  static Outcome open(const HostReporter& reporter) {
    return test_support::run_current_thread([&]() -> platform::runtime::Task<Outcome> {
      // Read before the request starts, so the time the exchange takes is not cut off the measured
      // window.
      const platform::Instant before = platform::runtime::now();
      auto invitation = pairing::PairInvitationId::from_text(INVITATION);
      auto end = co_await reporter.open_device_pairing(*invitation);
      Outcome outcome{std::move(end), before};
      co_return outcome;
    });
  }
};

// Answers with a body computed from the requested end the host sent.
MakerService::Handler answer_relative(std::function<std::string(std::uint64_t requested_end)> make) {
  // The handler runs after this function has returned, so it has to own make. It parses the
  // request's own body because the requested end depends on the clock and cannot be written into a
  // test case beforehand.
  return [make = std::move(make)](const maker_service::ReceivedRequest& request) -> std::optional<ScriptedAnswer> {
    const auto body = nlohmann::json::parse(request.body);
    return ScriptedAnswer::json(200, make(body["expires_at"].get<std::uint64_t>()));
  };
}

TEST_F(DevicePairingFixture, SendsTheInvitationWithAProofTheServiceAccepts) {
  const auto outcome = open(reporter(service.base_address()));
  ASSERT_TRUE(outcome.end) << to_string(outcome.end.error());
  const auto window = *outcome.end - outcome.before;
  // The requested end is in whole seconds while the window is measured between instants, hence one
  // second of slack either way around 300.
  EXPECT_GE(window, std::chrono::seconds(299));
  EXPECT_LE(window, std::chrono::seconds(301));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/hosts/" + std::string(HOST_ID) + "/device-pairing");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The proof verdict is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(requests[0].proof);
  EXPECT_EQ(*requests[0].proof, maker_service::ProofVerdict::Accepted) << to_string(*requests[0].proof);
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  // Compared as raw text because the member order and the compact form matter here, and parsing
  // would hide both.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"operation_id":"00112233445566778899aabbccddeeff","expires_at":)"))
      << requests[0].body;
  // With the two members matched above, this rules out an additional one.
  EXPECT_EQ(body.size(), 2u);
  const auto now = unix_timestamp();
  // The clock is read after the request, so it can only have moved on since the host added 300. If
  // the host sent 1300 at second 1000 and this runs at second 1002, the lower bound is 1002 + 298
  // = 1300 and still holds.
  EXPECT_LE(body["expires_at"].get<std::uint64_t>(), *now + 300);
  EXPECT_GE(body["expires_at"].get<std::uint64_t>(), *now + 298);
}

// Each case turns the requested end into an answer and states the window the host should then
// report, or that it should refuse.
TEST_F(DevicePairingFixture, TheWindowEndsWhereTheServiceSaysWithinTheRequestedEnd) {
  struct Case {
    std::string name;
    std::function<std::string(std::uint64_t)> body;
    std::optional<std::chrono::seconds> window;  // none: "device pairing window unavailable"
  };
  // With a request made at second 1000 the requested end is 1300. A missing or null end means
  // 1300, and end - 200 gives 1100, a window of 100 seconds. 1301 is refused for exceeding the
  // request, and end - 300 gives 1000, which leaves no window at all. A pending relay refuses the
  // answer even though its end is acceptable.
  const Case cases[] = {
      {"no end given", [](std::uint64_t) { return std::string(R"({"pending_relays":0})"); }, std::chrono::seconds(300)},
      {"null end", [](std::uint64_t) { return std::string(R"({"expires_at":null,"pending_relays":0})"); },
       std::chrono::seconds(300)},
      {"the requested end",
       [](std::uint64_t end) { return R"({"expires_at":)" + std::to_string(end) + R"(,"pending_relays":0})"; },
       std::chrono::seconds(300)},
      {"a shorter window",
       [](std::uint64_t end) { return R"({"pending_relays":0,"expires_at":)" + std::to_string(end - 200) + "}"; },
       std::chrono::seconds(100)},
      {"one second past the requested end",
       [](std::uint64_t end) { return R"({"expires_at":)" + std::to_string(end + 1) + R"(,"pending_relays":0})"; },
       std::nullopt},
      {"ends when it was asked for",
       [](std::uint64_t end) { return R"({"expires_at":)" + std::to_string(end - 300) + R"(,"pending_relays":0})"; },
       std::nullopt},
      {"relays pending",
       [](std::uint64_t end) { return R"({"expires_at":)" + std::to_string(end) + R"(,"pending_relays":1})"; },
       std::nullopt},
  };
  for (const Case& entry : cases) {
    // Replaces the handler of the previous case, so it has to be set before open() sends the
    // request.
    service.set_handler(answer_relative(entry.body));
    const auto outcome = open(reporter(service.base_address()));
    if (entry.window) {
      ASSERT_TRUE(outcome.end) << entry.name << ": " << to_string(outcome.end.error());
      EXPECT_GE(*outcome.end - outcome.before, *entry.window - std::chrono::seconds(1)) << entry.name;
      EXPECT_LE(*outcome.end - outcome.before, *entry.window + std::chrono::seconds(1)) << entry.name;
    } else {
      ASSERT_FALSE(outcome.end) << entry.name;
      // The three refused cases share one error text, so the case name is what tells them apart in
      // a failure.
      EXPECT_EQ(to_string(outcome.end.error()), "service state error: device pairing window unavailable")
          << entry.name;
    }
  }
}

// Covers answers that fail for their form, status, size or transfer, each with its exact error
// text, so that one kind of failure cannot pass for another.
TEST_F(DevicePairingFixture, RefusesEveryAnswerThatIsNotAWindow) {
  // The filler alone is 65,536 characters and the JSON around it makes the body longer still. The
  // body also has an unknown member, yet the expected error is about size, so the size limit has
  // to take effect before the content is judged.
  ScriptedAnswer oversize = ScriptedAnswer::json(200, R"({"pending_relays":0,"x":")" + std::string(65'536, 'x') + "\"}");
  // This status has no standard reason phrase, so the error has to fall back to a placeholder
  // after the number.
  ScriptedAnswer unknown = ScriptedAnswer::json(599, "{}");
  ScriptedAnswer broken = ScriptedAnswer::json(200, R"({"pending_relays":0})");
  // The body itself would be a valid answer; only the interrupted transfer makes the request fail.
  broken.cut_short = true;
  // An extra, missing, repeated, negative or wrongly typed member gives the same error as a body
  // that is no object or no JSON. A status other than 200 is reported by its number and phrase,
  // without the detail from the body. The redirect is expected as a refusal with 302, so the
  // client must not follow it.
  const std::pair<ScriptedAnswer, std::string> cases[] = {
      {ScriptedAnswer::json(200, R"({"pending_relays":0,"extra":1})"), "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, R"({"expires_at":null})"), "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, R"({"pending_relays":0,"pending_relays":0})"),
       "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, R"({"pending_relays":-1})"), "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, R"({"pending_relays":0,"expires_at":"soon"})"),
       "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, R"([0])"), "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(200, "not json"), "service state error: invalid device pairing response"},
      {ScriptedAnswer::json(404, R"({"detail":"host not found"})"), "service state error: device pairing refused: 404 Not Found"},
      {ScriptedAnswer::redirect(302, "https://localhost/x"), "service state error: device pairing refused: 302 Found"},
      {unknown, "service state error: device pairing refused: 599 <unknown status code>"},
      {oversize, "security validation failed: Vantorel host policy response is too large"},
      {broken, "service state error: Vantorel host policy response failed"},
  };
  const std::string path = "/api/hosts/" + std::string(HOST_ID) + "/device-pairing";
  // One reporter serves all the cases, so a failed answer must not spoil the requests after it.
  const HostReporter host = reporter(service.base_address());
  for (const auto& [answer, text] : cases) {
    service.script(path, answer);
    const auto outcome = open(host);
    ASSERT_FALSE(outcome.end) << text;
    EXPECT_EQ(to_string(outcome.end.error()), text);
  }
}

// Three failures in a row against one service, whose request log at the end shows which of them
// reached it.
TEST_F(DevicePairingFixture, FailsUnsentOrUnansweredRequestsAndRefusedProofs) {
  const std::string unavailable = "service state error: device pairing service unavailable";
  // An http base address: nothing is sent.
  const auto plain = open(reporter("http://localhost:" + std::to_string(service.port())));
  ASSERT_FALSE(plain.end);
  EXPECT_EQ(to_string(plain.end.error()), unavailable);
  // Shows that the plain address was turned down before anything was sent; the count of two below
  // relies on this as well.
  EXPECT_TRUE(service.requests().empty());
  // A service that never answers.
  ScriptedAnswer held;
  held.hold = true;
  service.script("/api/hosts/" + std::string(HOST_ID) + "/device-pairing", held);
  // Waits half a second instead of the default 20. Running out of time gives the same error text
  // as a request that was never sent.
  const auto slow = open(reporter(service.base_address(), std::chrono::milliseconds(500)));
  ASSERT_FALSE(slow.end);
  EXPECT_EQ(to_string(slow.end.error()), unavailable);
  // A proof signed by another key: the service refuses it, and so does the host's request.
  const auto stranger = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  const auto refused = open(reporter(service.base_address(), std::chrono::seconds(20), stranger));
  ASSERT_FALSE(refused.end);
  EXPECT_EQ(to_string(refused.end.error()), "service state error: device pairing refused: 401 Unauthorized");
  const auto requests = service.requests();
  // The held request and the stranger's request; index 1 is therefore the one signed with the
  // other key.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].proof, maker_service::ProofVerdict::WrongIdentity);
}

// The variables belong to the whole process, so they are set only around the calls that read them.
TEST_F(DevicePairingFixture, TheProductionTransportTakesTheServiceFromTheEnvironment) {
  ::setenv("VANTOREL_SERVICE_URL", service.base_address().c_str(), 1);
  ::setenv("VANTOREL_SERVICE_CA_FILE", (folder / "ca.pem").c_str(), 1);
  const auto transport = HostReporter::production_transport();
  ::setenv("VANTOREL_SERVICE_CA_FILE", (folder / "missing.pem").c_str(), 1);
  // The service address is still set here; only the CA file is missing. Creation has to fail
  // instead of going on without the requested trust anchor.
  const auto without_anchor = HostReporter::production_transport();
  ::unsetenv("VANTOREL_SERVICE_URL");
  ::unsetenv("VANTOREL_SERVICE_CA_FILE");
  // The results are checked only after both variables are unset, because a failed ASSERT leaves
  // the test at once and would otherwise leak them into later tests.
  ASSERT_TRUE(transport) << to_string(transport.error());
  EXPECT_EQ(*transport->base_address, service.base_address());
  ASSERT_FALSE(without_anchor);
  EXPECT_EQ(to_string(without_anchor.error()), "service state error: cannot create Vantorel reporting client");
  const auto host = HostReporter::with_client(config::VantorelHostConfig{*platform::uuid::parse(HOST_ID), "Home"}, key,
                                              transport->client, transport->base_address, nullptr, nullptr);
  // The variables are gone by now, so this request succeeds only if the transport kept the address
  // and the trust anchor it took when it was created.
  const auto outcome = open(host);
  ASSERT_TRUE(outcome.end) << to_string(outcome.end.error());
  EXPECT_EQ(service.requests().at(0).proof, maker_service::ProofVerdict::Accepted);
  // Without the variables the built-in address of the service is used.
  const auto built_in = HostReporter::production_transport();
  ASSERT_TRUE(built_in);
  EXPECT_EQ(*built_in->base_address, "https://service.vantorel.example");
}

TEST(PairingWindowCodec, EncodesCompactlyInItsMemberOrder) {
  // The number is 2^64 - 1, the largest 64-bit value. It has to appear with all its digits, which
  // a conversion through a double would lose.
  EXPECT_EQ(*encode_pairing_window_request("ab", 18'446'744'073'709'551'615u),
            R"({"operation_id":"ab","expires_at":18446744073709551615})");
  const auto decoded = decode_pairing_window_response(R"({"expires_at":18446744073709551615,"pending_relays":0})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->expires_at, 18'446'744'073'709'551'615u);
  // A fractional end is refused, not rounded.
  EXPECT_FALSE(decode_pairing_window_response(R"({"expires_at":1.5,"pending_relays":0})"));
  // A repeated member is refused, so neither 1 nor 2 is silently picked as the end.
  EXPECT_FALSE(decode_pairing_window_response(R"({"expires_at":1,"expires_at":2,"pending_relays":0})"));
}

}  // namespace
}  // namespace mesh_vpn::mesh::host_reporting
