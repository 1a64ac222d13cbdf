// The upload pacing budget's effective policy, its log line and gate, and the managed
// payload permits issued over the gate, on the runtime's virtual clock.

#include "korvane_client_lib/client/upload_pacing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korvane_client_lib/client/pacing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::client::upload_pacing {
namespace {

namespace rt = platform::runtime;
namespace emission_gate = relay_lib::transport::emission_gate;
using namespace std::chrono_literals;

constexpr UploadPolicyState::RelayKey RELAY_A = 0xA;
constexpr UploadPolicyState::RelayKey RELAY_B = 0xB;

// The steps run in order against one shared state, so each expectation depends on those before it;
// moving or removing a step changes the later ones.
struct PolicyStep {
  const char* what;
  UploadPolicyState::RelayKey relay;
  std::optional<ManagedUploadRate> policy;
  bool changes;  // the effective policy moves and the revision with it
  std::optional<EffectiveUploadPolicy> effective;
};

// The two minima are taken separately and may come from different relays. With A at 1,000/5,000
// and B at 2,000/3,000, the result is A's rate with B's quantum, 1,000/3,000. Clearing A then
// leaves B's own 2,000/3,000.
TEST(UploadPolicyState, EffectivePolicyIsTheSmallestRateAndTheSmallestQuantum) {
  const std::vector<PolicyStep> steps{
      {"clearing an unknown relay", RELAY_A, std::nullopt, false, std::nullopt},
      {"relay A alone", RELAY_A, ManagedUploadRate{1'000, 5'000}, true, EffectiveUploadPolicy{1'000, 5'000}},
      {"the same policy again", RELAY_A, ManagedUploadRate{1'000, 5'000}, false, EffectiveUploadPolicy{1'000, 5'000}},
      {"relay B lowers only the quantum", RELAY_B, ManagedUploadRate{2'000, 3'000}, true,
       EffectiveUploadPolicy{1'000, 3'000}},
      {"relay B changes above both minima", RELAY_B, ManagedUploadRate{3'000, 3'000}, false,
       EffectiveUploadPolicy{1'000, 3'000}},
      {"relay B back", RELAY_B, ManagedUploadRate{2'000, 3'000}, false, EffectiveUploadPolicy{1'000, 3'000}},
      {"clearing relay A", RELAY_A, std::nullopt, true, EffectiveUploadPolicy{2'000, 3'000}},
      {"clearing relay B", RELAY_B, std::nullopt, true, std::nullopt},
      {"clearing relay B again", RELAY_B, std::nullopt, false, std::nullopt},
  };
  UploadPolicyState state;
  // Tracks the expected revision, which moves with the effective policy and not with each call:
  // the nine steps contain four changes.
  std::uint64_t revision = 0;
  for (const PolicyStep& step : steps) {
    // A value comes back only when the effective policy moved. Relay B going to 3,000/3,000 alters
    // its stored entry but neither minimum, so nothing is returned.
    const auto changed = state.update_relay(step.relay, step.policy);
    EXPECT_EQ(changed.has_value(), step.changes) << step.what;
    if (step.changes) ++revision;
    EXPECT_EQ(state.policy_revision(), revision) << step.what;
    EXPECT_EQ(state.effective(), step.effective) << step.what;
  }
  // Clearing a relay removes its entry, so no empty entries pile up for relays that have gone.
  EXPECT_EQ(state.relay_count(), 0u);
}

// At the maximum the change is still reported, but the revision stays where it is instead of
// wrapping to 0 and appearing older than before.
TEST(UploadPolicyState, RevisionSaturates) {
  UploadPolicyState state(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(state.update_relay(RELAY_A, ManagedUploadRate{1, 1}));
  EXPECT_EQ(state.policy_revision(), std::numeric_limits<std::uint64_t>::max());
}

TEST(UploadPacingBudget, ChangesReachTheGateAndAreLoggedOnce) {
  // The capture is set up before the budget exists, so the first change is already recorded. The
  // filter switches everything off except the one diagnostics target, which makes the exact line
  // count below meaningful.
  test_support::CapturedLog log("off,korvane_client_lib::throughput_diagnostics=info");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto budget = UploadPacingBudget::create();
    budget->update_relay(RELAY_A, ManagedUploadRate{1'000, 5'000});
    budget->update_relay(RELAY_A, ManagedUploadRate{1'000, 5'000});
    // The gate's policy is the rate alone; the quantum does not appear in it.
    EXPECT_EQ(budget->emission_gate()->snapshot().policy, std::optional<std::uint64_t>(1'000));
    budget->update_relay(RELAY_A, std::nullopt);
    EXPECT_EQ(budget->emission_gate()->snapshot().policy, std::nullopt);
    EXPECT_EQ(budget->effective_policy(), std::nullopt);
    // Three updates make two revisions, because the repeated policy changes nothing.
    EXPECT_EQ(budget->policy_revision(), 2u);
    EXPECT_EQ(budget->budget_id().size(), 36u);
    // Nothing in this body awaits, so this statement is what makes the lambda a coroutine.
    co_return;
  });
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Effective bandwidth policy changed direction=upload budget_id="), std::string::npos);
  EXPECT_NE(lines[0].find("policy_revision=1 effective_bytes_per_second=1000 work_quantum_bytes=5000"),
            std::string::npos);
  // With no policy left, the rate is logged as the word none and the quantum as 0.
  EXPECT_NE(lines[1].find("policy_revision=2 effective_bytes_per_second=none work_quantum_bytes=0"), std::string::npos);
}

TEST(ManagedPayloadPermit, WithoutPolicyCreditIsGrantedAtOnce) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto budget = UploadPacingBudget::create();
    const auto start = rt::now();
    // The first argument is the instant by which the credit must be available, not a duration.
    auto permit = co_await budget->payload_pacer()->acquire(start + 9s, 60'000);
    CO_ASSERT_TRUE(permit, permit.error().text());
    EXPECT_EQ(rt::now(), start);
    EXPECT_FALSE(permit->waited());
    EXPECT_EQ(permit->gate(), budget->emission_gate());
    // Conversion consumes the permit, hence the move; the reservation then holds the bytes.
    auto reservation = std::move(*permit).into_reservation();
    CO_ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->bytes(), 60'000u);
  });
}

TEST(ManagedPayloadPermit, AdjustShrinksInPlaceAndGrowsByQueueing) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto budget = UploadPacingBudget::create();
    // The quantum equals the first request, which is granted without waiting.
    budget->update_relay(RELAY_A, ManagedUploadRate{1'000'000, 16'384});
    const auto gate = budget->emission_gate();
    auto permit = co_await budget->payload_pacer()->acquire(rt::now() + 9s, 16'384);
    CO_ASSERT_TRUE(permit, permit.error().text());
    EXPECT_FALSE(permit->waited());

    CO_ASSERT_TRUE(co_await permit->adjust(16'384));  // the same size only refreshes
    CO_ASSERT_TRUE(co_await permit->adjust(10'000));
    // The gate counts in fractions of a byte, so sizes are scaled by UNITS_PER_BYTE before
    // comparing. Shrinking from 16,384 to 10,000 bytes gives 6,384 bytes of credit back at once.
    EXPECT_EQ(gate->snapshot().reserved, emission_gate::Credit{10'000} * emission_gate::UNITS_PER_BYTE);
    EXPECT_FALSE(permit->waited());

    const auto before = rt::now();
    // At 1,000,000 bytes per second, 30,000 bytes correspond to 30 ms, far inside the 9 s expiry,
    // so the growth waits but succeeds.
    CO_ASSERT_TRUE(co_await permit->adjust(30'000));  // beyond the first burst: queued
    EXPECT_GT(rt::now(), before);
    // The flag turns true once an adjust has had to queue; the earlier refresh and shrink left it
    // false.
    EXPECT_TRUE(permit->waited());
    EXPECT_EQ(permit->bytes(), 30'000u);
    EXPECT_EQ(gate->snapshot().reserved, emission_gate::Credit{30'000} * emission_gate::UNITS_PER_BYTE);
    { auto dropped = std::move(*permit); }
    // The permit was moved into a local whose scope has ended, and its destruction hands the whole
    // reservation back to the gate.
    EXPECT_EQ(gate->snapshot().reserved, 0u);
  });
}

// Growing gives up the old reservation and queues for the larger size. If that fails, the permit
// is left without credit, so a caller must adjust again successfully before converting it.
TEST(ManagedPayloadPermit, AFailedGrowthLeavesNoReservationUntilTheNextAdjust) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto budget = UploadPacingBudget::create();
    budget->update_relay(RELAY_A, ManagedUploadRate{1'000, 16'384});
    auto permit = co_await budget->payload_pacer()->acquire(rt::now() + 2s, 1'000);
    CO_ASSERT_TRUE(permit, permit.error().text());
    // 100,000 bytes at 1,000 bytes per second cannot be ready in 2 s.
    auto grown = co_await permit->adjust(100'000);
    CO_ASSERT_TRUE(!grown);
    EXPECT_EQ(grown.error().text(), "signed packet cannot acquire emission credit before expiry");
    // The permit still remembers its last granted size of 1,000 bytes although it no longer
    // reserves them; bytes() alone does not prove that credit is held.
    EXPECT_FALSE(permit->has_reservation());
    EXPECT_EQ(permit->bytes(), 1'000u);
    auto again = co_await permit->adjust(1'000);  // reserves its current size anew
    CO_ASSERT_TRUE(again, again.error().text());
    EXPECT_TRUE(permit->has_reservation());

    // A second permit takes the other path: it is converted straight after the failed growth,
    // without a new adjust, and gets an error instead of an empty reservation.
    auto other = co_await budget->payload_pacer()->acquire(rt::now() + 2s, 1'000);
    CO_ASSERT_TRUE(other);
    CO_ASSERT_TRUE(!co_await other->adjust(100'000));
    auto taken = std::move(*other).into_reservation();
    CO_ASSERT_TRUE(!taken);
    EXPECT_EQ(taken.error().text(), "managed payload reservation is unavailable");
  });
}

// The permit was granted while no policy applied. The new policy raises the gate's generation, so
// an adjust to the very same size must reserve again under the new rate rather than return early.
TEST(ManagedPayloadPermit, APolicyChangeMakesAdjustReserveAgain) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto budget = UploadPacingBudget::create();
    auto permit = co_await budget->payload_pacer()->acquire(rt::now() + 9s, 4'096);
    CO_ASSERT_TRUE(permit);
    const auto generation = budget->emission_gate()->snapshot().generation;
    budget->update_relay(RELAY_A, ManagedUploadRate{1'000'000, 16'384});
    EXPECT_GT(budget->emission_gate()->snapshot().generation, generation);
    CO_ASSERT_TRUE(co_await permit->adjust(4'096));
    auto reservation = std::move(*permit).into_reservation();
    CO_ASSERT_TRUE(reservation);
    // The reservation now belongs to the current generation, and charged() shows that it draws on
    // the policy's credit.
    EXPECT_FALSE(reservation->needs_refresh());
    EXPECT_TRUE(reservation->charged());
  });
}

}  // namespace
}  // namespace korvane_client_lib::client::upload_pacing
