// Classic admission on a plain gateway, on the virtual clock: the answer to each kind of
// request, renewals that cost no password check, the attempt limiter against wrong
// passwords, a changed password, expiry, and the fixed refusal of Home requests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "admission/classic.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/classic/admission.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::classic {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::net::IpNet;

// An Argon2id hash with very small cost settings (m=8, t=1), which keeps the many checks in these
// tests quick. It belongs to the password below, and the two have to be changed together.
constexpr std::string_view CLASSIC_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";
constexpr std::string_view CLASSIC_PASSWORD = "correct horse battery";

// The mesh pool's control send: each answer decoded into one line.
class RecordingSender final : public ControlSender {
 public:
  // Makes each send report an error. The answer is recorded all the same, so the list shows what
  // was attempted and not what was delivered.
  bool fail = false;

  rt::Task<VpnResult<void>> send_control(std::string, std::vector<std::uint8_t> payload) const override {
    // A view of the by-value parameter, which lives in the coroutine for the whole call. The Home
    // decoder is tried first and the classic one only if it fails; a message that fits none of the
    // branches leaves the line at "undecodable".
    const platform::ByteView bytes(payload.data(), payload.size());
    std::string line = "undecodable";
    if (auto home = control::home::decode_home(bytes)) {
      if (const auto* rejected = std::get_if<control::home::HomeRejection>(&*home)) {
        line = "home rejected " + mesh_vpn::home::debug_string(rejected->reason) + ": " + rejected->message;
      }
    } else if (auto message = control::classic::decode(bytes); message && *message) {
      if (const auto* accepted = std::get_if<control::classic::Accepted>(&**message)) {
        line = "accepted " + platform::net::to_string(accepted->tunnel_ipv4);
      } else if (const auto* rejected = std::get_if<control::classic::Rejected>(&**message)) {
        line = "rejected " + rejected->message;
      }
    }
    answers_.push_back(std::move(line));
    if (fail) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: no circuit"));
    co_return VpnResult<void>();
  }
  std::vector<std::string> answers() const { return answers_; }

 private:
  // Mutable because send_control is const in the interface and still has to record.
  mutable std::vector<std::string> answers_;
};

const IpNet V4_DEFAULT(platform::net::IpAddr::v4(0), 0);
const IpNet V6_DEFAULT(platform::net::IpAddr::v6({}), 0);

// Everything one gateway needs to answer requests. The clock is read when the scene is built, so a
// scene has to be created inside the virtual-clock run for its times to follow the test's sleeps.
struct ClassicScene {
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(rt::clock());

  // One request of identity(1), answered before this returns.
  rt::Task<void> request(std::vector<IpNet> routes, std::string_view password = {}) {
    // An empty password stands for a request that presents none. The processing is awaited to its
    // end, so the answer and the lease can be checked right after the call.
    control::classic::ConnectRequest connect;
    connect.routes = std::move(routes);
    connect.password = platform::SecretString(password);
    auto running = process_admission_request(sender, admission::fixtures::identity(1), std::move(connect),
                                             admission, telemetry);
    co_await std::move(running);
  }
  rt::Task<void> request_defaults(std::string_view password = {}) {
    std::vector<IpNet> routes = {V4_DEFAULT, V6_DEFAULT};
    co_await request(std::move(routes), password);
  }
  // Gives null when the identity holds no lease, which the tests use as proof of a refusal.
  rt::Task<admission::ClientLeaseHandle> lease() {
    co_return co_await admission->by_identity(admission::fixtures::identity(1));
  }
};

// Without listed the whitelist is empty, and identity(1) is then refused and not let in. The flood
// test below opens the gateway to unlisted identities with a further argument to gateway_config.
ClassicScene classic_scene(bool listed, bool password) {
  ClassicScene scene;
  std::vector<std::string> whitelist;
  if (listed) whitelist.push_back(admission::fixtures::identity(1));
  auto access = password ? *admission::HomePasswordAccess::create(CLASSIC_VERIFIER)
                         : admission::HomePasswordAccess::disabled();
  // The admission gets the same clock as the telemetry, so lease expiry and the limiter's window
  // move with the virtual time.
  scene.admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(whitelist),
                                                          true, nullptr, access, rt::clock());
  return scene;
}

TEST(ClassicAdmissionTest, EachRequestIsAnsweredWithItsLeaseOrRefusal) {
  struct Case {
    const char* name;
    std::vector<IpNet> routes;
    // Only its presence is read: when set, the host gets CLASSIC_VERIFIER. The text sent comes
    // from presented, so the "no password" row sets this one and leaves the other empty.
    std::optional<std::string_view> password = std::nullopt;  // presented; the host has one when set
    std::string_view presented = {};
    bool listed = true;
    bool pool_exhausted = false;
    std::string answer;
  };
  // Used in two ways: as a third network beside both defaults, and in place of the IPv4 default.
  // The second keeps the count at two, so a check of the count alone would not catch it.
  const IpNet private_v4(platform::net::IpAddr::v4(10, 0, 0, 0), 8);
  const std::string routes_refused = "rejected client must request IPv4 and IPv6 default routes";
  // Each row runs on a new scene, so every accepted row gets the same first address, 10.77.0.2.
  // The IPv6-first row shows that a new lease may name its routes in either order.
  const Case cases[] = {
      {.name = "default routes", .routes = {V4_DEFAULT, V6_DEFAULT}, .answer = "accepted 10.77.0.2"},
      {.name = "default routes, IPv6 first",
       .routes = {V6_DEFAULT, V4_DEFAULT},
       .answer = "accepted 10.77.0.2"},
      {.name = "one default route", .routes = {V4_DEFAULT}, .answer = routes_refused},
      {.name = "a third network", .routes = {V4_DEFAULT, V6_DEFAULT, private_v4}, .answer = routes_refused},
      {.name = "10.0.0.0/8 for the IPv4 default",
       .routes = {private_v4, V6_DEFAULT},
       .answer = routes_refused},
      {.name = "not on the list",
       .routes = {V4_DEFAULT, V6_DEFAULT},
       .listed = false,
       .answer = "rejected identity is not allowed"},
      {.name = "no password",
       .routes = {V4_DEFAULT, V6_DEFAULT},
       .password = CLASSIC_PASSWORD,
       .answer = "rejected authentication required; enter the VPN host password"},
      {.name = "a wrong password",
       .routes = {V4_DEFAULT, V6_DEFAULT},
       .password = CLASSIC_PASSWORD,
       .presented = "wrong horse",
       .answer = "rejected authentication failed; check the VPN host password"},
      {.name = "the password",
       .routes = {V4_DEFAULT, V6_DEFAULT},
       .password = CLASSIC_PASSWORD,
       .presented = CLASSIC_PASSWORD,
       .answer = "accepted 10.77.0.2"},
      {.name = "no address left",
       .routes = {V4_DEFAULT, V6_DEFAULT},
       .pool_exhausted = true,
       .answer = "rejected VPN host could not validate the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the virtual-clock run, so that it covers the whole run and can be read
    // afterwards.
    test_support::CapturedLog log("mesh_vpn::service::classic=warn");
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      ClassicScene scene = classic_scene(c.listed, c.password.has_value());
      // Holds the reservations until the request has been answered. Were they dropped earlier,
      // their addresses could be handed out again and the row would be accepted.
      std::vector<admission::AddressReservation> taken;
      // The condition does not change within a row: the loop is skipped, or it runs until an
      // allocation fails and breaks out.
      while (c.pool_exhausted) {
        auto reservation = admission::AddressReservation::allocate(scene.admission->address_pool());
        if (!reservation) break;
        taken.push_back(std::move(*reservation));
      }
      co_await scene.request(c.routes, c.presented);
      const std::vector<std::string> answers = {c.answer};
      EXPECT_EQ(scene.sender->answers(), answers);
      // The other two expectations follow from the answer's text: an acceptance leaves a lease and
      // no drop, a refusal leaves no lease and exactly one drop.
      const bool accepted = c.answer.starts_with("accepted");
      EXPECT_EQ(co_await scene.lease() != nullptr, accepted);
      EXPECT_EQ(scene.telemetry->dropped.load(), accepted ? 0u : 1u);
    });
    const std::vector<std::string> lines = log.lines();
    // The client is told only that the connection could not be validated, while the log names the
    // exhausted pool. Both texts are pinned, so the detail cannot move into the answer unnoticed.
    if (c.pool_exhausted) {
      // The detail is only logged.
      const std::string label = identity::identity_label(admission::fixtures::identity(1));
      const std::vector<std::string> expected = {
          "WARN mesh_vpn::service::classic VPN client admission rejected sender=" + label +
          " error=service state error: VPN host address pool is exhausted"};
      EXPECT_EQ(lines, expected);
    }
  }
}

// Renewals with the password of the lease need no verification and no attempt; wrong
// passwords are limited, but never stop a renewal that matches its live lease.
TEST(ClassicAdmissionTest, RenewalsOutliveTheAttemptLimiter) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    ClassicScene scene = classic_scene(true, true);
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    const admission::ClientLeaseHandle lease = co_await scene.lease();
    CO_ASSERT_TRUE(lease != nullptr);
    // The limiter is reached only through a callback, so the count is taken inside it and returned
    // by value.
    auto attempts = [&scene] {
      return scene.admission->password_access()->read_limiter(
          [](const admission::password_access::AttemptLimiter& limiter) {
            return limiter.recent_attempts();
          });
    };
    // The first admission had to verify the password and used one attempt. The count is still one
    // after the renewal, which shows that the renewal was matched against the lease instead.
    EXPECT_EQ(attempts(), 1u);
    co_await rt::sleep(10s);
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    EXPECT_EQ(attempts(), 1u);
    // The same handle, not just an equal lease: a renewal updates the existing one. Its time is
    // 10'000 ms because only the sleep has moved the clock.
    EXPECT_EQ(co_await scene.lease(), lease);
    EXPECT_EQ(lease->last_renewal_ms(), 10'000u);

    // The first five are verified and fail; the sixth is turned away by the limiter. The right
    // password that follows still succeeds, because it matches the live lease and never gets to
    // the limiter.
    for (int wrong = 0; wrong < 6; ++wrong) co_await scene.request_defaults("wrong horse");
    co_await scene.request_defaults(CLASSIC_PASSWORD);  // the lease's own password
    EXPECT_EQ(co_await scene.lease(), lease);
    // Once the lease has expired, the right password needs a verification, which is refused.
    co_await rt::sleep(30s);
    // The time is now 40 s and the last renewal was at 10 s, so the lease has run out. The
    // failures, also from 10 s, are still within the limiter's window, and even the right password
    // is refused.
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    const std::string wrong = "rejected authentication failed; check the VPN host password";
    const std::string limited = "rejected too many failed password attempts; try again later";
    // Ten answers in request order: admission, renewal, five failures, one limited guess, the
    // renewal that gets through, and the limited request after expiry.
    const std::vector<std::string> answers = {"accepted 10.77.0.2",
                                              "accepted 10.77.0.2",
                                              wrong,
                                              wrong,
                                              wrong,
                                              wrong,
                                              wrong,
                                              limited,
                                              "accepted 10.77.0.2",
                                              limited};
    EXPECT_EQ(scene.sender->answers(), answers);
  });
}

TEST(ClassicAdmissionTest, AChangedPasswordOrAnExpiredLeaseGivesANewLease) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    ClassicScene scene = classic_scene(true, true);
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    const admission::ClientLeaseHandle first = co_await scene.lease();
    CO_ASSERT_TRUE(first != nullptr);
    // The same password under a new verifier is checked again; the old address comes back.
    CO_ASSERT_TRUE(scene.admission->password_access()->replace(CLASSIC_VERIFIER).has_value());
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    const admission::ClientLeaseHandle second = co_await scene.lease();
    CO_ASSERT_TRUE(second != nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->lease().tunnel_ipv4, first->lease().tunnel_ipv4);
    // The replaced lease is marked through its renewal time, so whoever still holds the old handle
    // can tell that it was revoked.
    EXPECT_EQ(first->last_renewal_ms(), admission::REVOKED_MS);

    // 30 s without a renewal: the next request replaces the lease.
    co_await rt::sleep(30s);
    co_await scene.request_defaults(CLASSIC_PASSWORD);
    const admission::ClientLeaseHandle third = co_await scene.lease();
    CO_ASSERT_TRUE(third != nullptr);
    EXPECT_NE(third, second);
    // No time passes before the 30 s sleep, so this admission time shows a fresh lease, where a
    // renewal would have kept the earlier one.
    EXPECT_EQ(third->admitted_at_ms(), 30'000u);

    // Other routes than the live lease's, even in another order, are refused and the lease stays.
    std::vector<IpNet> swapped = {V6_DEFAULT, V4_DEFAULT};
    co_await scene.request(std::move(swapped), CLASSIC_PASSWORD);
    EXPECT_EQ(scene.sender->answers().back(), "rejected identity already owns a different tunnel lease");
    EXPECT_EQ(co_await scene.lease(), third);
  });
}

// Guessing from many identities at once: every guess is refused, the limiter's memory stays
// within its bounds, at most 64 guesses a minute reach Argon2, and no guess is logged.
TEST(ClassicAdmissionTest, AFloodOfWrongPasswordsIsRefusedWithinBounds) {
  // Captures from debug level up, wider than the warn filter of the other tests, so that a guess
  // written in a debug line is found too.
  test_support::CapturedLog log("debug");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    // Built by hand because classic_scene always configures the gateway through a whitelist, which
    // would refuse these identities before their password mattered.
    ClassicScene scene;
    auto access = *admission::HomePasswordAccess::create(CLASSIC_VERIFIER);
    // No list: with a password, a plain gateway admits whoever knows it.
    scene.admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config({}, false),
                                                            true, nullptr, access, rt::clock());
    std::size_t guesses = 0;
    // Four rounds of 300 identities make 1200 guesses, sent at 0, 20, 40 and 60 s.
    for (int round = 0; round < 4; ++round) {
      for (std::uint16_t who = 1; who <= 300; ++who) {
        control::classic::ConnectRequest connect;
        connect.routes.push_back(V4_DEFAULT);
        connect.routes.push_back(V6_DEFAULT);
        // Every guess is different: the round stays below 7, so who * 7 + round never repeats,
        // running from guess-7 to guess-2103. The common prefix is what the log is searched for at
        // the end.
        connect.password = platform::SecretString("guess-" + std::to_string(who * 7 + round));
        auto running = process_admission_request(scene.sender, admission::fixtures::identity(who),
                                                 std::move(connect), scene.admission, scene.telemetry);
        co_await std::move(running);
        ++guesses;
      }
      co_await rt::sleep(20s);
    }
    std::size_t failed = 0;
    std::size_t limited = 0;
    for (const std::string& answer : scene.sender->answers()) {
      if (answer == "rejected authentication failed; check the VPN host password") ++failed;
      if (answer == "rejected too many failed password attempts; try again later") ++limited;
    }
    // The two refusals have to account for all 1200 answers, so an acceptance or any other text
    // makes the sum fall short.
    EXPECT_EQ(failed + limited, guesses);
    // Four rounds 20 s apart: each window of 60 s lets 64 guesses through.
    EXPECT_LE(failed, 2u * admission::password_access::AttemptLimiter::ATTEMPTS_PER_WINDOW);
    // Both numbers are read in one callback, so they describe the same state of the limiter.
    const auto bounds = scene.admission->password_access()->read_limiter(
        [](const admission::password_access::AttemptLimiter& limiter) {
          return std::pair(limiter.tracked_keys(), limiter.recent_attempts());
        });
    EXPECT_LE(bounds.first, admission::password_access::AttemptLimiter::MAX_KEYS);
    EXPECT_LE(bounds.second, admission::password_access::AttemptLimiter::ATTEMPTS_PER_WINDOW);
    // A guess stopped by the limiter counts as a drop just like one that failed its check.
    EXPECT_EQ(scene.telemetry->dropped.load(), guesses);
  });
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("guess-"), std::string::npos) << line;
}

class RecordingLanes final : public AdmissionLaneSpawner {
 public:
  // When false, try_spawn still records the lane but lets the task go without running it, so a
  // test can see which lane was asked for even though nothing is sent.
  bool room = true;
  std::vector<std::size_t> lanes;
  bool try_spawn(std::size_t lane, rt::Task<void> task) override {
    lanes.push_back(lane);
    if (!room) return false;
    // Nobody waits for the detached task, so a test has to give the runtime time before it looks
    // at the answers.
    rt::spawn(std::move(task)).detach();
    return true;
  }
};

TEST(ClassicAdmissionTest, HomeRequestsGetTheFixedRefusalWhenTheRefusalLaneHasRoom) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room" : "busy");
    test_support::run_on_virtual_clock([room]() -> rt::Task<void> {
      ClassicScene scene = classic_scene(true, false);
      RecordingLanes lanes;
      lanes.room = room;
      // Returns without being awaited; the refusal itself is sent by the task given to the lane.
      // The 1 s sleep after it lets that task finish on the virtual clock.
      refuse_home_admission(scene.sender, admission::fixtures::identity(1), admission::fixtures::attempt_id(),
                            lanes, scene.telemetry);
      co_await rt::sleep(1s);
      // Lane 3 is asked for exactly once in both cases, so a busy lane leads neither to a retry
      // nor to another lane.
      const std::vector<std::size_t> used = {3};
      EXPECT_EQ(lanes.lanes, used);
      std::vector<std::string> answers;
      if (room) {
        answers.push_back(
            "home rejected UnsupportedBackend: This VPN gateway is not a Vantorel host. Vantorel apps "
            "cannot connect to it.");
      }
      EXPECT_EQ(scene.sender->answers(), answers);
      // The refusal counts as one drop even when its answer goes out. With the lane busy the count
      // is one higher.
      EXPECT_EQ(scene.telemetry->dropped.load(), room ? 1u : 2u);
    });
  }
}

TEST(ClassicAdmissionTest, AFailedAnswerIsCountedAndLogged) {
  test_support::CapturedLog log("mesh_vpn::service::classic=warn");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    ClassicScene scene = classic_scene(true, false);
    // The scene lists the identity and has no password, so the request is accepted and the failed
    // send is the only thing left to count.
    scene.sender->fail = true;
    co_await scene.request_defaults();
    // An encoding error handed in place of the payload. It has to be reported without calling the
    // sender, which is why a single answer is recorded below for two failures.
    VpnResult<std::vector<std::uint8_t>> unencodable =
        std::unexpected(VpnError::protocol("VPN control message exceeds hard limit"));
    auto answering = send_admission_response(scene.sender, admission::fixtures::identity(1),
                                             std::move(unencodable), scene.telemetry);
    co_await std::move(answering);
    EXPECT_EQ(scene.sender->answers().size(), 1u);
    EXPECT_EQ(scene.telemetry->dropped.load(), 2u);
  });
  const std::string label = identity::identity_label(admission::fixtures::identity(1));
  // In the order of the calls: first the failed send, then the failed encoding. The sender appears
  // by its label and each error in its full text.
  const std::vector<std::string> expected = {
      "WARN mesh_vpn::service::classic VPN admission response failed sender=" + label +
          " error=" + to_string(VpnError::mesh("circuit-only delivery failed closed: no circuit")),
      "WARN mesh_vpn::service::classic VPN admission response encoding failed sender=" + label +
          " error=" + to_string(VpnError::protocol("VPN control message exceeds hard limit")),
  };
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace mesh_vpn::service::classic
