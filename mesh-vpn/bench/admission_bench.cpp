// Gateway admission on the packet path and the cost of the password limiter's cap.
//
// Forwarding: with 253 live Home leases, every packet in both directions awaits
// authorize_forwarding (the device's packet towards a home address, and a home packet back
// to it). Baseline: one lookup of the lease's identity in a hash map of 253 entries of the
// same kind as the lease table's (keyed SipHash, the same identities), in the same rounds.
// Goals: no allocation, at most 2x the baseline per call.
//
// Password checks: a full minute's worth of attempts at the limiter's cap (64), each a
// wrong password verified with the production Argon2id cost on the blocking pool behind the
// two-permit gate; the 65th attempt is refused. Reported as checks per second and as the
// share of a minute that the cap's checks keep the two verification threads busy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/admission/admission_fixtures.hpp"
#include "admission/gateway_admission.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/allocation_counter.hpp"

namespace admission_bench {

namespace rt = platform::runtime;
namespace adm = mesh_vpn::admission;
namespace fixtures = mesh_vpn::admission::fixtures;

using Clock = std::chrono::steady_clock;

// The same verifier as the tests' production-cost golden string.
constexpr std::string_view PRODUCTION_VERIFIER =
    "$argon2id$v=19$m=19456,t=2,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$B8rWtE9PzAnFs0NhKWut75dQluDIhXCMswQSKboG6Co";

struct Table {
  std::shared_ptr<adm::GatewayAdmission> admission;
  std::vector<adm::ClientLeaseHandle> leases;
  adm::LeaseMaps::IdentityMap baseline;  // the same identities in a map of the table's kind
};

rt::Task<void> fill(Table* table, bool by_password) {
  std::optional<adm::PasswordCredential> credential;
  if (by_password) {
    credential.emplace();
    credential->generation = table->admission->password_access()->current()->generation();
  }
  for (std::uint16_t i = 0; i < adm::CLIENT_ADDRESS_COUNT; ++i) {
    auto lease = fixtures::home_lease(fixtures::identity(i), table->admission->address_pool(),
                                      table->admission->next_lease_sequence(),
                                      table->admission->now_milliseconds(), {.credential = credential});
    table->leases.push_back(lease->entry);
  }
  auto maps = co_await table->admission->leases().write();
  for (const auto& lease : table->leases) {
    maps->insert_current(lease);
    table->baseline.emplace(lease->identity(), lease);
  }
}

struct Round {
  Clock::duration ours{};
  Clock::duration baseline{};
  std::uint64_t allocations = 0;
  std::uint64_t refused = 0;
};

// One round: every lease's packet in both directions, then the baseline's lookups.
rt::Task<Round> round_trip(const Table* table) {
  Round round;
  const auto before = test_support::allocations_on_this_thread();
  const auto start = Clock::now();
  for (const adm::ClientLeaseHandle& lease : table->leases) {
    const auto outbound = co_await table->admission->authorize_forwarding(lease, false);
    const auto inbound = co_await table->admission->authorize_forwarding(lease, false);
    round.refused += (outbound ? 0 : 1) + (inbound ? 0 : 1);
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
  if (found != 2 * table->leases.size()) round.refused += 1;
  co_return round;
}

void forwarding(benchmark::State& state, bool by_password) {
  auto runtime = rt::Runtime::current_thread();
  std::shared_ptr<adm::HomePasswordAccess> access =
      by_password ? *adm::HomePasswordAccess::create(PRODUCTION_VERIFIER)
                  : adm::HomePasswordAccess::disabled();
  mesh_vpn::config::AppConfig config;
  config.mode = mesh_vpn::config::VpnMode::Gateway;
  Table table{adm::GatewayAdmission::assemble(config, false, nullptr, access), {}, {}};
  runtime.block_on(fill(&table, by_password));

  Round total;
  for (auto _ : state) {
    const Round round = runtime.block_on(round_trip(&table));
    total.ours += round.ours;
    total.baseline += round.baseline;
    total.allocations += round.allocations;
    total.refused += round.refused;
  }
  const double calls =
      static_cast<double>(state.iterations()) * 2.0 * static_cast<double>(table.leases.size());
  const double ours_ns = std::chrono::duration<double, std::nano>(total.ours).count() / calls;
  const double baseline_ns = std::chrono::duration<double, std::nano>(total.baseline).count() / calls;
  state.counters["live_leases"] = static_cast<double>(table.leases.size());
  state.counters["ours_ns"] = ours_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["allocs_per_op"] = static_cast<double>(total.allocations) / calls;
  state.counters["refused"] = static_cast<double>(total.refused);
}

void BM_AuthorizeForwardingListedHomeLeases(benchmark::State& state) {
  forwarding(state, false);
}
BENCHMARK(BM_AuthorizeForwardingListedHomeLeases);

void BM_AuthorizeForwardingPasswordHomeLeases(benchmark::State& state) {
  forwarding(state, true);
}
BENCHMARK(BM_AuthorizeForwardingPasswordHomeLeases);

rt::Task<bool> wrong_password_attempt(std::shared_ptr<adm::HomePasswordAccess> access, std::string device) {
  if (!access->admit_attempt(device, rt::now())) co_return false;
  auto permit = co_await access->verification_gate().acquire();
  platform::SecretString wrong("not the password " + device);
  auto checked = co_await access->check(std::move(*permit), access->current(), std::move(wrong));
  if (checked && checked->has_value() && !**checked) access->record_failed_attempt(device, rt::now());
  co_return true;
}

rt::Task<std::size_t> full_window(std::shared_ptr<adm::HomePasswordAccess> access) {
  rt::JoinSet<bool> attempts;
  for (int i = 0; i <= static_cast<int>(adm::password_access::AttemptLimiter::ATTEMPTS_PER_WINDOW); ++i) {
    attempts.spawn(wrong_password_attempt(access, "device-" + std::to_string(i)));
  }
  std::size_t verified = 0;
  while (true) {
    auto joined = co_await attempts.join_next();
    if (!joined) break;
    if (joined->has_value() && **joined) ++verified;
  }
  co_return verified;
}

void BM_PasswordChecksAtTheLimitersCap(benchmark::State& state) {
  auto runtime = rt::Runtime::current_thread();
  std::size_t verified = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    auto access = *adm::HomePasswordAccess::create(PRODUCTION_VERIFIER);
    const auto start = Clock::now();
    verified += runtime.block_on(full_window(access));
    elapsed += Clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["verified_per_window"] = static_cast<double>(verified) / iterations;
  state.counters["checks_per_second"] = static_cast<double>(verified) / seconds;
  state.counters["busy_share_of_minute"] = seconds / iterations / 60.0;
  state.counters["verification_threads"] = static_cast<double>(adm::password_access::VERIFICATION_PERMITS);
}
BENCHMARK(BM_PasswordChecksAtTheLimitersCap)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace admission_bench
