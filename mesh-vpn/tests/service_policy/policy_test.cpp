// The service policy set built from the configuration, its refusal without gateway
// admission, the missing-device error, and the attached runner's wait on its workers (on the
// virtual clock): cancellation first, even when a worker ended in the same poll.

#include <gtest/gtest.h>

#include <stdexcept>

#include "../admission/admission_fixtures.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/policy.hpp"
#include "service/worker_wait.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

TEST(ServicePolicySet, CopiesTheGatewayIdentityAndModeFromTheConfiguration) {
  struct Row {
    std::optional<std::string> identity;
    config::VpnMode mode;
  };
  const Row rows[] = {{std::nullopt, config::VpnMode::Client}, {"gateway-identity-text", config::VpnMode::Gateway}};
  for (const Row& row : rows) {
    config::AppConfig configuration;
    configuration.gateway_identity = row.identity;
    configuration.mode = row.mode;
    const PolicySet set = PolicySet::from_config(configuration, nullptr);
    ASSERT_EQ(set.gateway_identity() != nullptr, row.identity.has_value());
    if (row.identity) {
      EXPECT_EQ(*set.gateway_identity(), *row.identity);
    }
    EXPECT_EQ(set.mode(), row.mode);
    EXPECT_FALSE(set.home_authorization());
  }
}

TEST(ServicePolicySet, GatewayAdmissionIsTheOneGivenOrAStateError) {
  const PolicySet without = PolicySet::from_config(config::AppConfig{}, nullptr);
  auto missing = without.gateway_admission();
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "service state error: gateway admission is unavailable");

  auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                         admission::HomePasswordAccess::disabled());
  const PolicySet with = PolicySet::from_config(admission::fixtures::gateway_config(), admission);
  auto given = with.gateway_admission();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->get(), admission.get());
}

TEST(ServicePolicySet, MissingGatewayDeviceIsAStateError) {
  EXPECT_EQ(to_string(attached::missing_gateway_device()), "service state error: VPN host service requires a packet device");
}

rt::Task<VpnResult<void>> worker_after(platform::Duration delay, std::optional<VpnError> error = std::nullopt,
                                       bool throws = false) {
  co_await rt::sleep(delay);
  if (throws) throw std::runtime_error("worker broke");
  if (error) co_return std::unexpected(*error);
  co_return VpnResult<void>{};
}

TEST(ServiceWorkerWait, ReportsCancellationFirstThenWorkersInTheOrderTheyEnd) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    // A worker's success, its error and its abnormal end, each as it comes.
    {
      rt::JoinSet<VpnResult<void>> workers;
      workers.spawn(worker_after(30ms, VpnError::state("worker failed")));
      workers.spawn(worker_after(10ms));
      workers.spawn(worker_after(20ms, std::nullopt, true));
      rt::CancellationToken cancellation;
      auto first = co_await wait_for_worker(workers, cancellation);
      EXPECT_EQ(first.end, WorkerWaitEnd::WorkerEnded);
      EXPECT_TRUE(first.worker && first.worker->has_value() && (*first.worker)->has_value());
      auto second = co_await wait_for_worker(workers, cancellation);
      EXPECT_TRUE(second.worker && !second.worker->has_value() && second.worker->error().is_panic());
      auto third = co_await wait_for_worker(workers, cancellation);
      EXPECT_TRUE(third.worker && third.worker->has_value() && !(*third.worker)->has_value());
      auto empty = co_await wait_for_worker(workers, cancellation);
      EXPECT_EQ(empty.end, WorkerWaitEnd::NoWorkers);
    }
    // Cancellation and a worker's end in the same poll: cancellation wins and the worker's
    // outcome stays in the set.
    {
      rt::JoinSet<VpnResult<void>> workers;
      workers.spawn(worker_after(10ms));
      rt::CancellationToken cancellation;
      auto canceller = rt::spawn([](rt::CancellationToken token) -> rt::Task<void> {
        co_await rt::sleep(10ms);
        token.cancel();
      }(cancellation));
      co_await rt::sleep(11ms);  // both are ready before the wait first polls
      auto outcome = co_await wait_for_worker(workers, cancellation);
      EXPECT_EQ(outcome.end, WorkerWaitEnd::Cancelled);
      EXPECT_TRUE(workers.try_join_next().has_value());
      // With the cancellation branch disabled, the worker set alone decides.
      workers.spawn(worker_after(5ms));
      auto worker = co_await wait_for_worker(workers, cancellation, {.cancellation = false, .workers = true});
      EXPECT_EQ(worker.end, WorkerWaitEnd::WorkerEnded);
      auto nothing = co_await wait_for_worker(workers, cancellation, {.cancellation = false, .workers = false});
      EXPECT_EQ(nothing.end, WorkerWaitEnd::NothingToWaitFor);
      co_await canceller;
    }
  });
}

}  // namespace
}  // namespace mesh_vpn::service
