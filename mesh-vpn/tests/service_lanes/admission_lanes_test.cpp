// The admission lanes on the virtual clock: two slots per lane, a refused task destroyed
// unrun, a finished task holding its slot until collected, collection in lane order, abort
// and drain; and the lane each kind of admission request is given.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../service_home/home_service_rig.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/config/access_control_config.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "service/lanes/admission_lanes.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::lanes {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Sleeps, then ends normally or throws; `held` lives as long as the task's frame.
rt::Task<void> lane_work(platform::Duration duration, bool panic = false,
                         std::shared_ptr<int> held = nullptr) {
  // Moving the pointer into the frame leaves one reference per task, so the callers' use_count()
  // checks show whether the frame was destroyed.
  const std::shared_ptr<int> kept = std::move(held);
  co_await rt::sleep(duration);
  // The exception leaves the task, and join_next() hands it back as an error whose is_panic() is
  // true.
  if (panic) throw std::runtime_error("lane work failed");
}

TEST(AdmissionLanes, EachLaneTakesTwoTasksAndDestroysAThirdUnrun) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AdmissionLanes lanes;
    EXPECT_TRUE(lanes.empty());
    EXPECT_TRUE(lanes.has_room());
    EXPECT_TRUE(lanes.try_spawn(PASSWORD_LANE, lane_work(10s)));
    EXPECT_TRUE(lanes.try_spawn(PASSWORD_LANE, lane_work(10s)));
    // The copy passed to lane_work raises the count to 2. It returns to 1 only if the refused
    // task's frame is gone by the end of the try_spawn statement, well before its 1s sleep could
    // have ended.
    auto captured = std::make_shared<int>(7);
    EXPECT_FALSE(lanes.try_spawn(PASSWORD_LANE, lane_work(1s, false, captured)));
    EXPECT_EQ(captured.use_count(), 1) << "a refused task keeps nothing it captured";
    // LANE_COUNT is one past the last valid index, and such a lane must be refused like a full
    // one.
    EXPECT_FALSE(lanes.try_spawn(LANE_COUNT, lane_work(1s)));
    // The other lanes are idle and take theirs.
    for (std::size_t lane : {ALLOWED_LANE, RENEWAL_LANE, REFUSAL_LANE}) {
      EXPECT_TRUE(lanes.try_spawn(lane, lane_work(10s)));
      // has_room() asks whether some lane has a free slot: the password lane is already full here,
      // and on the last pass this lane's second slot is the only one left.
      EXPECT_TRUE(lanes.has_room());
      EXPECT_TRUE(lanes.try_spawn(lane, lane_work(10s)));
    }
    EXPECT_FALSE(lanes.has_room());
    for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) EXPECT_EQ(lanes.occupancy(lane), LANE_CAPACITY);
    // The tasks still have 10s to sleep, so they are ended here rather than left pending when the
    // test body returns.
    auto draining = lanes.abort_and_drain();
    co_await std::move(draining);
    EXPECT_TRUE(lanes.empty());
  });
}

TEST(AdmissionLanes, AFinishedTaskKeepsItsSlotUntilCollected) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AdmissionLanes lanes;
    EXPECT_TRUE(lanes.try_spawn(RENEWAL_LANE, lane_work(1s)));
    EXPECT_TRUE(lanes.try_spawn(RENEWAL_LANE, lane_work(1h)));
    // At 5s the 1s task has finished and the 1h task has not, yet both still count against the two
    // slots.
    co_await rt::sleep(5s);
    EXPECT_FALSE(lanes.try_spawn(RENEWAL_LANE, lane_work(1s))) << "finished, not yet collected";
    const platform::Instant start = rt::now();
    auto joining = lanes.join_next();
    auto outcome = co_await std::move(joining);
    EXPECT_EQ(rt::now(), start) << "a finished task is collected at once";
    // Two layers: the outer optional is empty when no task is left to collect, and the inner
    // result holds an error when the task failed.
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    // Collecting freed one slot and the 1h task holds the other, which is why the next try_spawn
    // succeeds where the same call failed above.
    EXPECT_EQ(lanes.occupancy(RENEWAL_LANE), 1u);
    EXPECT_TRUE(lanes.try_spawn(RENEWAL_LANE, lane_work(1s)));
    auto draining = lanes.abort_and_drain();
    co_await std::move(draining);
  });
}

TEST(AdmissionLanes, JoinNextCollectsLowerLanesFirstAndWaitsForUnfinishedOnes) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AdmissionLanes lanes;
    // Lane 3 finishes first, lane 0 later with a failure; both have finished when collected.
    EXPECT_TRUE(lanes.try_spawn(REFUSAL_LANE, lane_work(1s)));
    EXPECT_TRUE(lanes.try_spawn(ALLOWED_LANE, lane_work(2s, true)));
    EXPECT_TRUE(lanes.try_spawn(PASSWORD_LANE, lane_work(30s)));
    // At 3s the refusal task (1s) and the throwing allowed task (2s) are done, while the password
    // task runs until 30s. Both results are therefore ready, and their order depends on the lane,
    // not on the finishing time.
    co_await rt::sleep(3s);
    std::vector<bool> completed;
    for (int i = 0; i < 2; ++i) {
      auto joining = lanes.join_next();
      auto outcome = co_await std::move(joining);
      CO_ASSERT_TRUE(outcome.has_value());
      completed.push_back(outcome->has_value());
      if (!outcome->has_value()) {
        // Ties the error to the exception thrown in lane_work, as opposed to a task ended in some
        // other way.
        EXPECT_TRUE(outcome->error().is_panic());
      }
    }
    EXPECT_EQ(completed, (std::vector<bool>{false, true})) << "lane 0's failure before lane 3's completion";
    // The pending one is waited for, even while a wait of another lane was dropped on the way.
    {
      auto joining = lanes.join_next();
      // The race starts at 3s and the sleep wins at 8s, since the password task needs until 30s.
      // Index 1 is the sleep. The losing join_next() is dropped in mid-wait and must not take the
      // task or its result with it.
      auto racing = rt::select(std::move(joining), rt::sleep(5s));
      auto raced = co_await std::move(racing);
      EXPECT_EQ(raced.index(), 1u);
    }
    auto joining = lanes.join_next();
    auto outcome = co_await std::move(joining);
    // The task keeps its own schedule from its start at 0s. Had the dropped wait restarted it at
    // 8s, this would read 38s.
    EXPECT_EQ(rt::now(), platform::Instant{} + 30s);
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    // With the last task collected, join_next() must return an empty optional at once instead of
    // waiting for a task that nobody will spawn.
    auto last = lanes.join_next();
    EXPECT_EQ(co_await std::move(last), std::nullopt);
  });
}

TEST(AdmissionLanes, AbortAndDrainEndsUnfinishedTasksAtOnce) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AdmissionLanes lanes;
    {
      // With no tasks at all, draining and joining must both return without time passing, so a
      // caller need not check empty() first.
      const platform::Instant start = rt::now();
      auto draining = lanes.abort_and_drain();
      co_await std::move(draining);
      auto joining = lanes.join_next();
      EXPECT_EQ(co_await std::move(joining), std::nullopt);
      EXPECT_EQ(rt::now(), start);
    }
    // One reference here plus one per lane's task once the loop has run. The count falls back to 1
    // only when each of those frames has been destroyed.
    auto held = std::make_shared<int>(1);
    for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
      EXPECT_TRUE(lanes.try_spawn(lane, lane_work(1h, false, held)));
    }
    // Lets the tasks start and suspend in their 1h sleep, so the abort meets running work and not
    // tasks that have yet to begin.
    co_await rt::sleep(1s);
    const platform::Instant start = rt::now();
    auto draining = lanes.abort_and_drain();
    co_await std::move(draining);
    // The tasks had 59 minutes 59 seconds left, so an unchanged clock shows that the drain
    // cancelled them and did not wait them out.
    EXPECT_EQ(rt::now(), start);
    EXPECT_TRUE(lanes.empty());
    EXPECT_EQ(held.use_count(), 1) << "every aborted task released what it held";
  });
}

// A Home admission that fails is logged once by its task, which still ends normally, so its
// lane never reports a failed worker.
TEST(AdmissionLanes, AFailedHomeAdmissionIsLoggedByItsTaskWhichEndsNormally) {
  // Declared outside the virtual clock run, so the captured lines can still be read after the run
  // has ended.
  test_support::CapturedLog log("mesh_vpn::service=warn");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto journal = std::make_shared<home::testing::Journal>();
    auto mesh = std::make_shared<home::testing::FakeHomeMesh>(journal);
    mesh->refuse_validation_from = 1;  // the sender's session is gone before anything is done
    auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                           admission::HomePasswordAccess::disabled(), rt::clock());
    home::HomeAdmissionServices services{
        .device = std::make_shared<home::testing::FakeHomeDevice>(journal),
        .admission = admission,
        .mesh = mesh,
        .network = std::make_shared<home::testing::PassingNetworkCheck>(),
        .host = nullptr,
    };
    AdmissionLanes lanes;
    // The services are moved into the task, which then owns its share of the fakes; the journal
    // stays readable here through its own shared pointer.
    EXPECT_TRUE(lanes.try_spawn(
        ALLOWED_LANE,
        home_admission_task(std::move(services), admission::fixtures::identity(1),
                            home::testing::home_request(mesh_vpn::home::HomeAdmissionOperation::Initial, 1),
                            home_authorization::testing::endpoint(rt::now() + 1h, 1))));
    auto joining = lanes.join_next();
    auto outcome = co_await std::move(joining);
    CO_ASSERT_TRUE(outcome.has_value());
    // The failed admission must not show up as a task error: the task deals with it itself, and
    // the warning checked below is the only trace.
    EXPECT_TRUE(outcome->has_value());
    EXPECT_TRUE(journal->lines().empty()) << "nothing was answered";
  });
  // The log filter also admits targets nested below mesh_vpn::service. The space at the end of the
  // prefix keeps just the lines of that exact target.
  std::vector<std::string> service_lines;
  for (const auto& line : log.lines()) {
    if (line.starts_with("WARN mesh_vpn::service ")) service_lines.push_back(line);
  }
  // Comparing whole vectors checks the count as well as the text, so a second warning for the same
  // failure would fail the test.
  EXPECT_EQ(service_lines, (std::vector<std::string>{
                             "WARN mesh_vpn::service Home admission failed error=" +
                             to_string(home_authorization::testing::endpoint_refused())}));
}

// --- lane choice ---

namespace fixtures = admission::fixtures;

// One row of the table: the sender's lease, the request, both access lists and the lane expected
// from them.
struct HomeLaneCase {
  const char* name;
  bool has_lease;
  mesh_vpn::home::HomeAdmissionOperation operation;
  bool current_session;  // the request names the lease's own Home session
  std::vector<std::string> allowed;
  // Separate from `allowed` because an enabled empty list differs from a disabled one: the first
  // sends an initial request to PASSWORD_LANE, the second to ALLOWED_LANE.
  bool allow_list_enabled;
  // A non-empty list also turns the deny list on; an empty one leaves it off.
  std::vector<std::string> denied;
  std::size_t lane;
};

TEST(AdmissionLaneChoice, HomeRequestsByRenewalAndAllowedDevices) {
  using Op = mesh_vpn::home::HomeAdmissionOperation;
  const std::string sender = fixtures::identity(1);
  const std::string other = fixtures::identity(2);
  // RENEWAL_LANE needs three things together: a Renew operation, a live lease and that lease's own
  // session. The allow list then plays no part, as the second row shows with only `other` allowed.
  // If one of the three is missing, the lists decide: a sender who is denied, or absent from an
  // enabled allow list, gets PASSWORD_LANE, and the rest get ALLOWED_LANE. The last row shows that
  // denial wins over allowance.
  const std::vector<HomeLaneCase> cases = {
      {"renewal of the current session", true, Op::Renew, true, {}, true, {}, RENEWAL_LANE},
      {"renewal of the current session, device not allowed", true, Op::Renew, true, {other}, true, {}, RENEWAL_LANE},
      {"renewal of another session, allowed", true, Op::Renew, false, {sender}, true, {}, ALLOWED_LANE},
      {"renewal of another session, not allowed", true, Op::Renew, false, {other}, true, {}, PASSWORD_LANE},
      {"renewal without a lease", false, Op::Renew, true, {sender}, true, {}, ALLOWED_LANE},
      {"replacement with a live lease", true, Op::Replace, true, {sender}, true, {}, ALLOWED_LANE},
      {"initial with a live lease, not allowed", true, Op::Initial, true, {other}, true, {}, PASSWORD_LANE},
      {"empty enabled allow list", false, Op::Initial, false, {}, true, {}, PASSWORD_LANE},
      {"no list enabled", false, Op::Initial, false, {}, false, {}, ALLOWED_LANE},
      {"on the deny list", false, Op::Initial, false, {}, false, {sender}, PASSWORD_LANE},
      {"allowed and denied", false, Op::Initial, false, {sender}, true, {sender}, PASSWORD_LANE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock and a fresh admission, so a lease or list from one row cannot
    // affect the next.
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      auto admission = admission::GatewayAdmission::assemble(
          fixtures::gateway_config(), false, nullptr, admission::HomePasswordAccess::disabled(), rt::clock());
      {
        relay_lib::config::AccessControlConfig lists;
        lists.pub_key_whitelist_enabled = c.allow_list_enabled;
        lists.pub_key_whitelist = c.allowed;
        lists.pub_key_blacklist_enabled = !c.denied.empty();
        lists.pub_key_blacklist = c.denied;
        // The controller is replaced as a whole behind a shared pointer to const, not edited in
        // place. The braces release the write guard before the lane is chosen.
        auto controller = co_await admission->access_controller().write();
        *controller = std::make_shared<const relay_lib::access_control::AccessController>(
            relay_lib::access_control::AccessController::from_config(lists));
      }
      mesh_vpn::home::HomeConnectRequest request{.attempt_id = fixtures::attempt_id()};
      request.operation = c.operation;
      // An id that stands for no lease made here. It stays in place when the row has no lease,
      // even if current_session is true, because that flag is only read inside the has_lease
      // branch.
      request.session_id = fixtures::session_id(99);
      if (c.has_lease) {
        auto built = fixtures::home_lease(sender, admission->address_pool(), 0, admission->now_milliseconds(),
                                          {.clock = &rt::clock()});
        CO_ASSERT_TRUE(built.has_value());
        // Overwrites the placeholder with the lease's real session, which is what makes a Renew
        // count as a renewal of the current session.
        if (c.current_session) request.session_id = built->authorization.admission().session_id;
        auto admitting = fixtures::admit(*admission, built->entry);
        co_await std::move(admitting);
      }
      auto choosing = home_admission_lane(*admission, sender, request);
      EXPECT_EQ(co_await std::move(choosing), c.lane);
    });
  }
}

TEST(AdmissionLaneChoice, ClassicRequestsByLeaseThenPassword) {
  // An Argon2id verifier in its usual encoded form. It serves only to turn password access on; no
  // password is entered in this test.
  constexpr std::string_view VERIFIER =
      "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";
  struct Case {
    const char* name;
    bool has_lease;
    bool password;
    std::size_t lane;
  };
  // The lease is looked at first, so a live one gives RENEWAL_LANE whether or not a password is
  // set. Without a lease, a set password gives PASSWORD_LANE and no password gives ALLOWED_LANE.
  const std::vector<Case> cases = {
      {"live lease, password set", true, true, RENEWAL_LANE},
      {"live lease", true, false, RENEWAL_LANE},
      {"no lease, password set", false, true, PASSWORD_LANE},
      {"no lease", false, false, ALLOWED_LANE},
  };
  const std::string sender = fixtures::identity(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      // The password setting is fixed when the admission is assembled, so it has to be chosen
      // before that call and each row needs its own admission.
      auto password = c.password ? admission::HomePasswordAccess::create(VERIFIER).value()
                                 : admission::HomePasswordAccess::disabled();
      auto admission =
          admission::GatewayAdmission::assemble(fixtures::gateway_config(), true, nullptr, password, rt::clock());
      // The lease is made for the same sender that is asked about below, and its admission is
      // awaited first so that the lane choice can find it.
      if (c.has_lease) {
        auto admitting =
            fixtures::admit(*admission, fixtures::classic_lease(sender, 5, 0, admission->now_milliseconds()));
        co_await std::move(admitting);
      }
      auto choosing = classic_admission_lane(*admission, sender);
      EXPECT_EQ(co_await std::move(choosing), c.lane);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::lanes
