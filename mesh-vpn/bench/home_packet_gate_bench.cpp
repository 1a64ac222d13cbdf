// The whole per-packet gate of a Home packet, in both directions, with 253 live Home
// leases: authorize_forwarding on the lease and then the liveness check of its Home
// authorization. Baseline: one lookup of the lease's identity in a hash map of 253 entries of
// the lease table's kind, in the same rounds. Goals: no allocation, at most 2x the baseline
// per packet.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/admission/admission_fixtures.hpp"
#include "admission/gateway_admission.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/allocation_counter.hpp"

namespace home_packet_gate_bench {

namespace rt = platform::runtime;
namespace adm = mesh_vpn::admission;
namespace fixtures = mesh_vpn::admission::fixtures;

using Clock = std::chrono::steady_clock;

// The admission under test and the baseline hold the same lease handles, so both sides of a round
// work on the same identities; `leases` fixes the order in which they are visited.
struct GateTable {
  std::shared_ptr<adm::GatewayAdmission> admission;
  std::vector<adm::ClientLeaseHandle> leases;
  adm::LeaseMaps::IdentityMap baseline;
};

rt::Task<void> fill_gate_table(GateTable* table) {
  for (std::uint16_t i = 0; i < adm::CLIENT_ADDRESS_COUNT; ++i) {
    auto lease = fixtures::home_lease(fixtures::identity(i), table->admission->address_pool(),
                                      table->admission->next_lease_sequence(), table->admission->now_milliseconds(),
                                      {});
    table->leases.push_back(lease->entry);
  }
  // One write access covers all the insertions, and `maps` goes out of scope when the coroutine
  // ends, before the first round.
  auto maps = co_await table->admission->leases().write();
  for (const auto& lease : table->leases) {
    maps->insert_current(lease);
    table->baseline.emplace(lease->identity(), lease);
  }
}

// The sums of one round, or of all rounds in the caller's total. A `refused` above zero means the
// times don't describe the full gate.
struct GateRound {
  Clock::duration ours{};
  Clock::duration baseline{};
  std::uint64_t allocations = 0;
  std::uint64_t refused = 0;
};

// Times 2 gate passes per lease, then as many lookups, inside one coroutine, so the cost of
// entering the runtime stays outside both times.
rt::Task<GateRound> gate_round(const GateTable* table) {
  GateRound round;
  const auto before = test_support::allocations_on_this_thread();
  const auto start = Clock::now();
  for (const adm::ClientLeaseHandle& lease : table->leases) {
    // The direction only repeats the packet: the calls are the same for both.
    for (int direction = 0; direction < 2; ++direction) {
      // One packet: the lease's forwarding check, then its authorization's.
      const auto authorized = co_await table->admission->authorize_forwarding(lease, false);
      // A refused forwarding check skips the liveness check, so that packet costs less than a
      // passed one; either refusal counts once.
      const bool live = authorized && lease->authorization()->ensure_live().has_value();
      round.refused += live ? 0 : 1;
    }
  }
  const auto middle = Clock::now();
  round.allocations = test_support::allocations_on_this_thread() - before;
  std::size_t found = 0;
  for (const adm::ClientLeaseHandle& lease : table->leases) {
    for (int direction = 0; direction < 2; ++direction) {
      const auto hit = table->baseline.find(std::string_view(lease->identity()));
      benchmark::DoNotOptimize(hit);
      found += hit != table->baseline.end() ? 1 : 0;
    }
  }
  round.baseline = Clock::now() - middle;
  round.ours = middle - start;
  // Each lease is looked up twice, so 253 leases must give 506 hits. Any shortfall adds a single
  // refusal, however many lookups missed.
  if (found != 2 * table->leases.size()) round.refused += 1;
  co_return round;
}

void BM_HomePacketGatePerPacket(benchmark::State& state) {
  // Allocations are counted per thread, so the rounds have to run on the thread that reads the
  // counter.
  auto runtime = rt::Runtime::current_thread();
  mesh_vpn::config::AppConfig config;
  config.mode = mesh_vpn::config::VpnMode::Gateway;
  GateTable table{adm::GatewayAdmission::assemble(config, false, nullptr, adm::HomePasswordAccess::disabled()), {},
                  {}};
  runtime.block_on(fill_gate_table(&table));

  GateRound total;
  for (auto _ : state) {
    const GateRound round = runtime.block_on(gate_round(&table));
    total.ours += round.ours;
    total.baseline += round.baseline;
    total.allocations += round.allocations;
    total.refused += round.refused;
  }
  // One iteration is a whole round: 10 iterations over 253 leases make 5060 packets. The divisor
  // serves both sides, as the baseline does one lookup per packet.
  const double packets = static_cast<double>(state.iterations()) * 2.0 * static_cast<double>(table.leases.size());
  const double ours_ns = std::chrono::duration<double, std::nano>(total.ours).count() / packets;
  const double baseline_ns = std::chrono::duration<double, std::nano>(total.baseline).count() / packets;
  state.counters["live_leases"] = static_cast<double>(table.leases.size());
  state.counters["ours_ns"] = ours_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["allocs_per_op"] = static_cast<double>(total.allocations) / packets;
  // A plain total over all rounds, not a share per packet, so even one refusal shows.
  state.counters["refused"] = static_cast<double>(total.refused);
}
BENCHMARK(BM_HomePacketGatePerPacket);

}  // namespace home_packet_gate_bench
