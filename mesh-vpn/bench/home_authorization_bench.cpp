// The Home authorization's liveness check, which every Home packet passes in both
// directions, against one lookup in a hash map of 253 entries in the same run: a lease
// table's size, keyed by identity text as the lease table is. Goals: no allocation; the
// check is part of the per-packet budget of 2x that lookup which it shares with the lease's
// forwarding check.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "platform/seeded_hash.hpp"
#include "test_support/benchmark_allocations.hpp"

namespace home_authorization_bench {

namespace auth = mesh_vpn::home_authorization;
namespace home = mesh_vpn::home;

constexpr int LEASES = 253;  // 10.77.0.2 to 10.77.0.254

home::HomeAdmission bench_admission() {
  home::HomeAdmittedPolicy policy{.routes = nullptr,
                                  .home_networks = nullptr,
                                  .virtual_dns = nullptr,
                                  .route_index = {},
                                  .generation = home::HomePolicyGeneration::create(1).value(),
                                  .dns = home::HomeDnsPolicyKind::StrictHome,
                                  .mode = home::HomeConnectionMode::HomeOnly};
  return home::HomeAdmission{
      .host_name = std::nullopt,
      .policy = std::move(policy),
      .session_id = home::HomeSessionId::create({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).value(),
      .attempt_id = home::HomeAttemptId::create({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}).value(),
      .tunnel_ipv6 = platform::net::parse_ip("fd3a:51c8:92b4::2").value(),
      .tunnel_ip = platform::net::parse_ip("10.77.0.2").value(),
      .directory_available = false,
  };
}

// Ours and the baseline in alternating rounds, so both meet the same load on a shared machine.
template <class Ours, class Baseline>
void paired_by_index(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  constexpr int ROUND = 64;
  Clock::duration ours_time{};
  Clock::duration baseline_time{};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = test_support::allocations_on_this_thread();
    const auto start = Clock::now();
    for (int i = 0; i < ROUND; ++i) ours(i);
    const auto middle = Clock::now();
    allocations += test_support::allocations_on_this_thread() - before;
    for (int i = 0; i < ROUND; ++i) baseline(i);
    ours_time += middle - start;
    baseline_time += Clock::now() - middle;
  }
  const double calls = static_cast<double>(state.iterations()) * ROUND;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double baseline_ns = std::chrono::duration<double, std::nano>(baseline_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / calls;
}

struct LeaseTable {
  std::unordered_map<std::string, std::size_t, platform::SeededHash, std::equal_to<>> by_identity;
  std::vector<auth::HomeAuthorizationHandle> authorizations;
  std::vector<std::string> identities;

  LeaseTable() {
    const platform::Clock& clock = platform::system_clock();
    auth::AuthenticatedEndpoint endpoint;
    endpoint.expires_at = clock.now() + std::chrono::hours(24);
    for (int k = 0; k < LEASES; ++k) {
      // 43 characters, as the text of an identity key.
      std::string identity = "device-identity-" + std::to_string(1000 + k);
      identity.resize(43, 'A');
      by_identity.emplace(identity, authorizations.size());
      identities.push_back(std::move(identity));
      authorizations.push_back(auth::HomeAuthorizationHandle::create(bench_admission(), endpoint, true, clock));
    }
  }
  // Packets of all leases in turn, in an order that is not the table's.
  std::string_view packet_identity(int i) const { return identities[static_cast<std::size_t>(i * 97) % LEASES]; }
};

// The liveness check of one packet's lease, after the lookup that finds the lease, against
// the lookup alone.
void BM_EnsureLivePerPacket(benchmark::State& state) {
  LeaseTable table;
  paired_by_index(
      state,
      [&](int i) {
        const auto found = table.by_identity.find(table.packet_identity(i));
        auto live = table.authorizations[found->second].ensure_live();
        benchmark::DoNotOptimize(live);
      },
      [&](int i) {
        const auto found = table.by_identity.find(table.packet_identity(i));
        benchmark::DoNotOptimize(found->second);
      });
  state.counters["leases"] = LEASES;
}
BENCHMARK(BM_EnsureLivePerPacket);

// The same when the packet's one clock reading is handed in, as the pumps read one per
// packet for its queue time.
void BM_EnsureLiveAtPacketInstantPerPacket(benchmark::State& state) {
  LeaseTable table;
  const platform::Clock& clock = platform::system_clock();
  platform::Instant now = clock.now();
  paired_by_index(
      state,
      [&](int i) {
        const auto found = table.by_identity.find(table.packet_identity(i));
        auto live = table.authorizations[found->second].ensure_live_at(now);
        benchmark::DoNotOptimize(live);
      },
      [&](int i) {
        const auto found = table.by_identity.find(table.packet_identity(i));
        benchmark::DoNotOptimize(found->second);
      });
  state.counters["leases"] = LEASES;
}
BENCHMARK(BM_EnsureLiveAtPacketInstantPerPacket);

// The check alone against one lookup, on one lease.
void BM_EnsureLiveAlone(benchmark::State& state) {
  LeaseTable table;
  const auth::HomeAuthorizationHandle handle = table.authorizations.front();
  paired_by_index(
      state,
      [&](int) {
        auto live = handle.ensure_live();
        benchmark::DoNotOptimize(live);
      },
      [&](int i) {
        const auto found = table.by_identity.find(table.packet_identity(i));
        benchmark::DoNotOptimize(found->second);
      });
}
BENCHMARK(BM_EnsureLiveAlone);

}  // namespace home_authorization_bench
