// Proof-of-work figures, each measured side by side with its reference in the same loop:
//  - milliseconds per Argon2d hash: ours (one reused memory region), libargon2 on memory it
//    is handed once and keeps (the fair baseline), and libargon2's allocating
//    argon2d_hash_raw, whose cost at 32 MiB is mostly the page faults of fresh memory;
//  - express attempts per second of the real search loop, against plain keyed BLAKE3
//    (init, update with the 8 nonce bytes, finalize) through the C library;
//  - the time to mine a block at the built-in handshake parameters (median, 90th
//    percentile), the start-up cost of every relay connection;
//  - the worst verification a sender can cause, with and without the receiver's ceiling.

#include <benchmark/benchmark.h>

#include <argon2.h>
#include <blake3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/blake3.hpp"
#include "pow/express.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/pow/argon2.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/pow/verify.hpp"
#include "test_support/benchmark_allocations.hpp"

namespace pow_bench {

using namespace relay_lib::pow;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

HashBytes hash_of(std::uint64_t seed) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  return platform::blake3::hash(platform::ByteView(bytes, 8));
}

Difficulty normal(std::uint32_t m_cost, std::uint8_t n_bits = 16, std::uint32_t t_cost = 1, std::uint8_t p_cost = 1) {
  return {t_cost, m_cost, p_cost, n_bits, 32, 0, 0, PowMode::Normal};
}

// libargon2's allocation hooks take no context: the baseline's region is a global.
std::span<std::uint8_t> baseline_region;

int lend_baseline_region(std::uint8_t** memory, std::size_t bytes) {
  if (bytes > baseline_region.size()) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = baseline_region.data();
  return ARGON2_OK;
}

void keep_baseline_region(std::uint8_t*, std::size_t) {}

// One plain argon2_ctx call on the region above: the same library, parameters and lanes
// on one thread as ours, without our BLAKE3 salt.
void libargon2_reused(const Difficulty& difficulty, platform::ByteView input, std::span<const std::uint8_t, 16> salt,
                      std::span<std::uint8_t, 32> out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = const_cast<std::uint8_t*>(input.data());
  context.pwdlen = static_cast<std::uint32_t>(input.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = difficulty.t_cost;
  context.m_cost = difficulty.m_cost;
  context.lanes = difficulty.p_cost;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = lend_baseline_region;
  context.free_cbk = keep_baseline_region;
  if (argon2_ctx(&context, Argon2_d) != ARGON2_OK) std::abort();
}

// Milliseconds per Argon2d hash at m_cost KiB, the three side by side.
void BM_Argon2HashMilliseconds(benchmark::State& state) {
  const Difficulty difficulty = normal(static_cast<std::uint32_t>(state.range(0)));
  const HashBytes block_hash = hash_of(1);
  ArgonHashState argon;
  if (!argon.prepare(difficulty)) state.SkipWithError("state");
  std::vector<std::uint8_t> region(std::size_t{difficulty.m_cost} * ARGON2_BLOCK_BYTES, 1);
  baseline_region = region;
  NonceBuffer buffer(block_hash.size());
  std::array<std::uint8_t, 32> out{};
  const std::array<std::uint8_t, 16> salt{};
  Clock::duration ours{}, reused{}, allocating{};
  std::uint64_t nonce = 0, hashes = 0;
  for (auto _ : state) {
    auto input = set_nonce_input(buffer.bytes(), block_hash, nonce);
    auto a = Clock::now();
    benchmark::DoNotOptimize(argon.hash(input));
    auto b = Clock::now();
    libargon2_reused(difficulty, input, salt, out);
    benchmark::DoNotOptimize(out);
    auto c = Clock::now();
    argon2d_hash_raw(difficulty.t_cost, difficulty.m_cost, difficulty.p_cost, input.data(), input.size(), salt.data(),
                     salt.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out);
    auto d = Clock::now();
    ours += b - a;
    reused += c - b;
    allocating += d - c;
    ++nonce;
    ++hashes;
  }
  baseline_region = {};
  state.counters["ours_ms"] = seconds(ours) / hashes * 1e3;
  state.counters["libargon2_reused_ms"] = seconds(reused) / hashes * 1e3;
  state.counters["libargon2_alloc_ms"] = seconds(allocating) / hashes * 1e3;
  state.counters["reused_over_ours"] = seconds(reused) / seconds(ours);
  state.counters["alloc_over_ours"] = seconds(allocating) / seconds(ours);
}
BENCHMARK(BM_Argon2HashMilliseconds)->Arg(8)->Arg(32'768)->Unit(benchmark::kMillisecond);

// Express: the real search loop (abandon check, keyed hash of the nonce, zero-bit count)
// over whole searches at 20 bits, against plain keyed BLAKE3 of the same nonces.
void BM_ExpressAttemptsVsKeyedBlake3(benchmark::State& state) {
  AbandonFlag running{false};
  Clock::duration ours{}, plain{};
  std::uint64_t attempts = 0, seed = 0;
  const auto allocations_before = test_support::allocations_on_this_thread();
  std::uint64_t searches = 0;
  for (auto _ : state) {
    const HashBytes key = hash_of(++seed);
    auto start = Clock::now();
    auto found = express::mine(20, key, 0, running);
    auto middle = Clock::now();
    const std::uint64_t search_attempts = *found + 1;
    std::uint8_t sink = 0;
    for (std::uint64_t nonce = 0; nonce < search_attempts; ++nonce) {
      std::uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
      blake3_hasher hasher;
      blake3_hasher_init_keyed(&hasher, key.data());
      blake3_hasher_update(&hasher, bytes, sizeof bytes);
      std::uint8_t out[BLAKE3_OUT_LEN];
      blake3_hasher_finalize(&hasher, out, sizeof out);
      sink ^= out[0];
    }
    benchmark::DoNotOptimize(sink);
    plain += Clock::now() - middle;
    ours += middle - start;
    attempts += search_attempts;
    ++searches;
  }
  state.counters["ours_per_s"] = attempts / seconds(ours);
  state.counters["plain_blake3_per_s"] = attempts / seconds(plain);
  state.counters["ratio"] = seconds(plain) / seconds(ours);
  // One keyed hasher per search, nothing per attempt.
  state.counters["allocs_per_search"] =
      static_cast<double>(test_support::allocations_on_this_thread() - allocations_before) / static_cast<double>(searches);
}
BENCHMARK(BM_ExpressAttemptsVsKeyedBlake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Mining a block at the built-in handshake costs (t 1, 8 KiB, one lane) from nonce 0,
// over many different blocks: the median and the 90th percentile.
void BM_MineHandshakeBlock(benchmark::State& state) {
  const auto n_bits = static_cast<std::uint8_t>(state.range(0));
  std::vector<double> milliseconds;
  std::uint64_t seed = 1000;
  for (auto _ : state) {
    relay_lib::block::Block block;
    block.difficulty = normal(8, n_bits);
    block.index = ++seed;
    block.data = {1, 2, 3};
    block.pub_key = "n9Ej3MkbP_7uZ2qWx0fA1cVt8LrYgHs4DoKi5eJp6Ql";
    AbandonFlag running{false};
    auto start = Clock::now();
    auto mined = relay_lib::block::MinedBlock::mine_until_abandoned(std::move(block), running);
    milliseconds.push_back(seconds(Clock::now() - start) * 1e3);
    benchmark::DoNotOptimize(mined);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["runs"] = static_cast<double>(milliseconds.size());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p90_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 9 / 10)];
}
BENCHMARK(BM_MineHandshakeBlock)->Arg(8)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MineHandshakeBlock)->Arg(12)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MineHandshakeBlock)->Arg(16)->Iterations(20)->Unit(benchmark::kMillisecond);

// The most a sender can make a receiver spend on one block. At the ceiling (the client
// handshake claim, 16 bits at 8 KiB) a check is one small Argon2 run; the largest valid
// claim (10,000 passes over 32 MiB in 12 lanes) is refused by the ceiling before hashing,
// and without the ceiling would cost 10,000 passes, extrapolated here from 4. So is the
// largest work a relay may assign (10,000 passes over 32 MiB in 4 lanes at 13 bits), which
// the receive ceiling's total work admits and only its bound on one hash's cost refuses.
void BM_WorstCaseVerification(benchmark::State& state) {
  const Difficulty ceiling = normal(8, 16);
  const Difficulty largest = normal(32'768, 16, 10'000, 12);
  const Difficulty four_passes = normal(32'768, 16, 4, 12);
  const Difficulty assignable = maximum_scaled_difficulty();
  Difficulty assignable_four_passes = assignable;
  assignable_four_passes.t_cost = 4;
  const CheckCeiling bound{ceiling.integer_work(), ceiling.hash_cost()};
  const CheckCeiling receive{assignable.integer_work(), ceiling.hash_cost()};
  const HashBytes value = hash_of(7);
  Clock::duration at_ceiling{}, refused{}, sample{}, assignable_refused{}, assignable_sample{};
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    auto a = Clock::now();
    benchmark::DoNotOptimize(verify_pow_within(Blake3Hash(value, ceiling), rounds, bound));
    auto b = Clock::now();
    benchmark::DoNotOptimize(verify_pow_within(Blake3Hash(value, largest), rounds, bound));
    auto c = Clock::now();
    benchmark::DoNotOptimize(verify_pow(Blake3Hash(value, four_passes), rounds));
    auto d = Clock::now();
    benchmark::DoNotOptimize(verify_pow_within(Blake3Hash(value, assignable), rounds, receive));
    auto e = Clock::now();
    benchmark::DoNotOptimize(verify_pow(Blake3Hash(value, assignable_four_passes), rounds));
    auto f = Clock::now();
    at_ceiling += b - a;
    refused += c - b;
    sample += d - c;
    assignable_refused += e - d;
    assignable_sample += f - e;
    ++rounds;
  }
  state.counters["at_ceiling_us"] = seconds(at_ceiling) / rounds * 1e6;
  state.counters["largest_refused_us"] = seconds(refused) / rounds * 1e6;
  state.counters["largest_unbounded_s"] = seconds(sample) / rounds * (largest.t_cost / four_passes.t_cost);
  state.counters["assignable_refused_us"] = seconds(assignable_refused) / rounds * 1e6;
  state.counters["assignable_unbounded_s"] =
      seconds(assignable_sample) / rounds * (assignable.t_cost / assignable_four_passes.t_cost);
}
BENCHMARK(BM_WorstCaseVerification)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace pow_bench
