// Live-session packets from host stacks S through the test relay to a device stack D on
// loopback QUIC, each role on a thread of its own (its runtime and that runtime's blocking
// pool, where the packets are sealed and mined):
//  - packets/s, MB/s and Mbit/s S->relay->D at 1,200 B and 48 KiB payloads, at the default
//    express difficulty and at a difficulty the relay assigns (no pacing policy, so the
//    figures are the stack's own limit), with p50/p99 of send_live's latency;
//  - D's receive verification and commit, CPU µs per packet;
//  - the CPU µs per packet of each role: S's runtime (preparation and QUIC sending), S's
//    mining pool (sealing, proof of work and session proofs), the relay (QUIC both ways
//    and its hop checks), D's runtime (QUIC receiving, verification, commit);
//  - the process-wide budget of 4 mining jobs with one and with two senders;
//  - the raw work of the sealing, mining and proof stages alone, as the baseline of the
//    mining pool's share.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_stack/client_stack.hpp"
#include "platform/blake3.hpp"
#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/mining/producer.hpp"
#include "test_relay/test_relay.hpp"

namespace live_session_bench {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using client_stack::ClientStack;

// ---- CPU per role, from the kernel's per-thread run time --------------------------------

struct RoleCpu {
  std::uint64_t host = 0;       // S's runtime thread
  std::uint64_t host_pool = 0;  // S's blocking pool: sealing and mining
  std::uint64_t relay = 0;      // the relay's runtime and pool
  std::uint64_t device = 0;     // D's runtime and pool
  std::uint64_t process = 0;
};

std::uint64_t process_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

RoleCpu sample_cpu() {
  RoleCpu cpu;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm_file(task.path() / "comm");
    std::string name;
    std::getline(comm_file, name);
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    if (name == "bench-host") {
      cpu.host += ns;
    } else if (name == "host-block") {
      cpu.host_pool += ns;
    } else if (name.starts_with("bench-relay") || name == "relay-block") {
      cpu.relay += ns;
    } else if (name.starts_with("bench-device") || name == "device-block") {
      cpu.device += ns;
    }
  }
  cpu.process = process_cpu_ns();
  return cpu;
}

// ---- one role per thread ---------------------------------------------------------------

// Runs `body` in a current-thread runtime on a named thread of its own.
class RoleThread {
 public:
  RoleThread(std::string name, std::string pool_name, std::function<rt::Task<void>()> body)
      : thread_([name = std::move(name), pool_name = std::move(pool_name), body = std::move(body)] {
          ::pthread_setname_np(::pthread_self(), name.c_str());
          auto runtime = rt::Runtime::current_thread({.blocking_thread_name = pool_name});
          runtime.block_on(body());
        }) {}
  RoleThread(const RoleThread&) = delete;
  RoleThread& operator=(const RoleThread&) = delete;
  ~RoleThread() { thread_.join(); }

 private:
  std::thread thread_;
};

rt::Task<void> until(const std::atomic<bool>& flag) {
  while (!flag.load()) co_await rt::sleep(2ms);
}

// ---- the run ----------------------------------------------------------------------------

struct Setup {
  std::size_t payload = 1'200;
  std::uint8_t assigned_bits = 0;  // 0: the default express difficulty
  int senders = 1;
  int window = 32;  // sends in flight per sender
  int packets = 0;  // per sender
};

struct Figures {
  bool ok = false;
  std::string failure;
  double seconds = 0;
  std::uint64_t delivered = 0;
  std::vector<double> latency_us;
  std::vector<std::uint64_t> per_sender;
  RoleCpu cpu;
  std::uint64_t verify_cpu_ns = 0;
  std::uint64_t commit_cpu_ns = 0;
};

relay_lib::bandwidth::BandwidthAssignment assigned(std::uint8_t bits) {
  relay_lib::bandwidth::BandwidthAssignment assignment;
  assignment.difficulty = {1, 8, 1, bits, 32, 0, 0, relay_lib::pow::PowMode::Express};
  assignment.assigned_total_bytes_per_second = 1'000'000'000;
  assignment.generation = 1;
  assignment.valid_for_milliseconds = 600'000;
  assignment.work_quantum_bytes = 65'536;
  assignment.cooperative_pacing = false;
  return *relay_lib::bandwidth::decode_assignment(relay_lib::bandwidth::encode_assignment(assignment));
}

// One sender keeps `window` sends in flight until its packets are out.
rt::Task<void> send_worker(std::shared_ptr<ClientStack> sender, std::string device, const Setup& setup,
                           std::shared_ptr<int> next, std::vector<double>* latency_us, std::string* failure) {
  const std::vector<std::uint8_t> payload(setup.payload, 0x5a);
  while (*next < setup.packets) {
    ++*next;
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await sender->send_live(device, payload);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!sent) {
      if (failure->empty()) *failure = sent.error().message();
      continue;
    }
    latency_us->push_back(std::chrono::duration<double, std::micro>(took).count());
  }
}

Figures run(const Setup& setup) {
  Figures figures;
  std::atomic<bool> stop{false};
  std::promise<std::pair<veltra_proto::SocketAddress, bool>> relay_ready;
  std::promise<ClientStack*> device_ready;
  std::promise<void> figures_ready;

  RoleThread relay_thread("bench-relay", "relay-block", [&]() -> rt::Task<void> {
    test_relay::TestRelayOptions options;
    options.config = test_relay::random_relay_config();
    if (setup.assigned_bits != 0) options.config->initial_bandwidth_assignment = assigned(setup.assigned_bits);
    auto relay = test_relay::TestRelay::start(std::move(options));
    if (!relay) {
      relay_ready.set_value({{}, false});
      co_return;
    }
    relay_ready.set_value({(*relay)->address(), true});
    co_await until(stop);
  });
  const auto relay_started = relay_ready.get_future().get();
  const veltra_proto::SocketAddress address = relay_started.first;
  if (!relay_started.second) {
    stop = true;
    figures.failure = "relay did not start";
    return figures;
  }

  RoleThread device_thread("bench-device", "device-block", [&]() -> rt::Task<void> {
    auto device = ClientStack::create();
    auto attached = co_await device->attach(address);
    if (!attached) {
      device_ready.set_value(nullptr);
      co_await until(stop);
      co_return;
    }
    // Keeps the delivered queue empty: only the counters matter here.
    auto drain = rt::spawn([](std::shared_ptr<ClientStack> stack) -> rt::Task<void> {
      for (;;) {
        auto received = co_await stack->delivered().recv();
        if (!received) co_return;
      }
    }(device));
    device_ready.set_value(device.get());
    co_await until(stop);
    drain.abort();
    device->shutdown();
  });
  ClientStack* device = device_ready.get_future().get();
  if (device == nullptr) {
    stop = true;
    figures.failure = "device did not attach";
    return figures;
  }

  {
    RoleThread host_thread("bench-host", "host-block", [&]() -> rt::Task<void> {
      std::vector<std::shared_ptr<ClientStack>> senders;
      for (int i = 0; i < setup.senders; ++i) {
        senders.push_back(ClientStack::create());
        auto attached = co_await senders.back()->attach(address);
        if (!attached) {
          figures.failure = "sender did not attach: " + attached.error();
          figures_ready.set_value();
          co_return;
        }
        senders.back()->learn_peer(device->identity());
        device->learn_peer(senders.back()->identity());
      }
      // Sessions both ways and verified circuits, outside the measurement.
      for (auto& sender : senders) {
        auto warm = co_await sender->send_live(device->identity(), std::vector<std::uint8_t>(64, 1));
        if (!warm) {
          figures.failure = "warm-up send failed: " + warm.error().message();
          figures_ready.set_value();
          co_return;
        }
      }
      // The warm-up packets are counted before the measurement starts.
      for (int i = 0; i < 60'000 && device->counters().delivered.load() < static_cast<std::uint64_t>(setup.senders); ++i) {
        co_await rt::sleep(200us);
      }
      const std::uint64_t before = device->counters().delivered.load();
      const std::uint64_t verify_before = device->counters().verify_cpu_ns.load();
      const std::uint64_t commit_before = device->counters().commit_cpu_ns.load();
      const RoleCpu cpu_before = sample_cpu();
      const auto started = std::chrono::steady_clock::now();

      std::vector<std::vector<double>> latencies(static_cast<std::size_t>(setup.senders * setup.window));
      std::vector<std::string> failures(latencies.size());
      rt::JoinSet<void> workers;
      for (int s = 0; s < setup.senders; ++s) {
        auto next = std::make_shared<int>(0);
        for (int w = 0; w < setup.window; ++w) {
          const auto slot = static_cast<std::size_t>(s * setup.window + w);
          workers.spawn(send_worker(senders[static_cast<std::size_t>(s)], device->identity(), setup, next,
                                    &latencies[slot], &failures[slot]));
        }
      }
      for (;;) {
        auto joined = co_await workers.join_next();
        if (!joined) break;
      }
      const std::uint64_t expected = before + static_cast<std::uint64_t>(setup.senders * setup.packets);
      for (int i = 0; i < 60'000 && device->counters().delivered.load() < expected; ++i) co_await rt::sleep(200us);
      const auto ended = std::chrono::steady_clock::now();
      const RoleCpu cpu_after = sample_cpu();

      figures.seconds = std::chrono::duration<double>(ended - started).count();
      figures.delivered = device->counters().delivered.load() - before;
      figures.verify_cpu_ns = device->counters().verify_cpu_ns.load() - verify_before;
      figures.commit_cpu_ns = device->counters().commit_cpu_ns.load() - commit_before;
      figures.cpu = RoleCpu{cpu_after.host - cpu_before.host, cpu_after.host_pool - cpu_before.host_pool,
                            cpu_after.relay - cpu_before.relay, cpu_after.device - cpu_before.device,
                            cpu_after.process - cpu_before.process};
      for (int s = 0; s < setup.senders; ++s) {
        std::uint64_t sent = 0;
        for (int w = 0; w < setup.window; ++w) {
          const auto slot = static_cast<std::size_t>(s * setup.window + w);
          sent += latencies[slot].size();
          figures.latency_us.insert(figures.latency_us.end(), latencies[slot].begin(), latencies[slot].end());
          if (figures.failure.empty() && !failures[slot].empty()) figures.failure = failures[slot];
        }
        figures.per_sender.push_back(sent);
      }
      figures.ok = figures.delivered == static_cast<std::uint64_t>(setup.senders * setup.packets);
      for (auto& sender : senders) sender->shutdown();
      figures_ready.set_value();
    });
    figures_ready.get_future().wait();
  }
  stop = true;
  return figures;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// What one run reports: its duration and its counters, or why it did not complete.
struct Outcome {
  std::string failure;  // empty when the run completed
  double seconds = 0;
  std::vector<std::pair<std::string, double>> counters;
};

Setup setup_of(const benchmark::State& state) {
  Setup setup;
  setup.payload = static_cast<std::size_t>(state.range(0));
  setup.assigned_bits = static_cast<std::uint8_t>(state.range(1));
  setup.senders = static_cast<int>(state.range(2));
  setup.window = static_cast<int>(state.range(3));
  setup.packets = setup.window == 1 ? 300 : setup.assigned_bits >= 14 ? 300 : setup.payload > 10'000 ? 1'500 : 4'000;
  return setup;
}

Outcome measure(const Setup& setup) {
  // The transport's periodic info lines would bury the table.
  if (std::getenv(platform::log::FILTER_VARIABLE) == nullptr) platform::log::set_filter(*platform::log::Filter::parse("warn"));
  const Figures figures = run(setup);
  Outcome outcome;
  if (!figures.ok) {
    outcome.failure = "incomplete run: " + std::to_string(figures.delivered) + " delivered; " + figures.failure;
    return outcome;
  }
  outcome.seconds = figures.seconds;
  const double packets = static_cast<double>(figures.delivered);
  const double per_packet_us = 1e-3 / packets;
  auto& counters = outcome.counters;
  counters.emplace_back("pkts_per_s", packets / figures.seconds);
  counters.emplace_back("MB_per_s", packets * static_cast<double>(setup.payload) / figures.seconds / 1e6);
  counters.emplace_back("Mbit_per_s", packets * static_cast<double>(setup.payload) * 8 / figures.seconds / 1e6);
  counters.emplace_back("p50_send_us", percentile(figures.latency_us, 0.50));
  counters.emplace_back("p99_send_us", percentile(figures.latency_us, 0.99));
  counters.emplace_back("rx_verify_us", static_cast<double>(figures.verify_cpu_ns) * per_packet_us);
  counters.emplace_back("rx_commit_us", static_cast<double>(figures.commit_cpu_ns) * per_packet_us);
  counters.emplace_back("cpu_S_us", static_cast<double>(figures.cpu.host) * per_packet_us);
  counters.emplace_back("cpu_S_pool_us", static_cast<double>(figures.cpu.host_pool) * per_packet_us);
  counters.emplace_back("cpu_relay_us", static_cast<double>(figures.cpu.relay) * per_packet_us);
  counters.emplace_back("cpu_D_us", static_cast<double>(figures.cpu.device) * per_packet_us);
  counters.emplace_back("cpu_all_us", static_cast<double>(figures.cpu.process) * per_packet_us);
  // How busy the four mining jobs were: 1.0 is all four mining all the time.
  counters.emplace_back("mining_busy",
                        static_cast<double>(figures.cpu.host_pool) / 1e9 / figures.seconds /
                            static_cast<double>(relay_lib::mining::producer::POW_PRODUCER_PERMITS));
  if (setup.senders > 1) counters.emplace_back("sender0_share", static_cast<double>(figures.per_sender[0]) / packets);
  return outcome;
}

void report(benchmark::State& state, const Setup& setup, const Outcome& outcome) {
  if (!outcome.failure.empty()) {
    state.SkipWithError(outcome.failure.c_str());
    return;
  }
  state.SetIterationTime(outcome.seconds);
  for (const auto& [name, value] : outcome.counters) state.counters[name] = value;
  state.SetLabel(std::string(setup.assigned_bits == 0 ? "default express" : "assigned express") + ", " +
                 std::to_string(setup.senders) + " sender(s), " + std::to_string(setup.window) + " in flight each");
}

// Arguments: payload bytes, assigned express bits (0: the default difficulty), senders,
// sends in flight per sender.
void BM_LiveSessionThroughRelay(benchmark::State& state) {
  const Setup setup = setup_of(state);
  for (auto _ : state) report(state, setup, measure(setup));
}
BENCHMARK(BM_LiveSessionThroughRelay)
    ->ArgNames({"payload", "bits", "senders", "window"})
    ->Args({1'200, 0, 1, 32})
    ->Args({49'152, 0, 1, 8})
    ->Args({1'200, 12, 1, 32})
    ->Args({49'152, 12, 1, 8})
    ->Args({1'200, 0, 1, 1})
    ->Args({49'152, 0, 1, 1})
    ->Args({1'200, 16, 1, 32})
    ->Args({1'200, 16, 2, 32})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- the raw work of the mining pool's stages -------------------------------------------

// range(0): payload bytes; range(1): 0 sealing (AES-256-GCM of the payload under a prepared
// key), 1 the express proof at the default difficulty (the content hash of a block of the
// sealed size plus its header, and the two keyed nonce hashes expected at one bit), 2 the
// block digest and the two session proofs (keyed BLAKE3 over 160-byte headers).
void BM_LiveSessionStageRawWork(benchmark::State& state) {
  const std::size_t payload_len = static_cast<std::size_t>(state.range(0));
  const int stage = static_cast<int>(state.range(1));
  const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  auto cipher = relay_lib::crypto::PreparedEncryption::random(key.verifying_key());
  const std::vector<std::uint8_t> payload(payload_len, 5);
  const std::vector<std::uint8_t> block(payload_len + 60 + 400, 8);
  const std::array<std::uint8_t, 32> mac_key{9};
  const std::array<std::uint8_t, 160> header{};
  const auto content = platform::blake3::Hasher::derive_key(relay_lib::labels::POW_EXPRESS_CONTENT);
  for (auto _ : state) {
    if (stage == 0) {
      auto sealed = cipher->encrypt(payload);
      if (!sealed) {
        // A counter nonce runs out after 2^22 packets.
        state.SkipWithError("nonce sequence exhausted");
        break;
      }
      benchmark::DoNotOptimize(sealed);
    } else if (stage == 1) {
      auto hasher = content;
      const auto block_hash = hasher.update(platform::ByteView(block)).finalize();
      auto keyed = platform::blake3::Hasher::keyed(block_hash);
      for (std::uint64_t nonce = 0; nonce < 2; ++nonce) {
        keyed.reset();
        keyed.update(platform::ByteView(reinterpret_cast<const std::uint8_t*>(&nonce), 8));
        benchmark::DoNotOptimize(keyed.finalize());
      }
    } else {
      benchmark::DoNotOptimize(platform::blake3::hash(block));
      benchmark::DoNotOptimize(platform::blake3::keyed_hash(mac_key, header));
      benchmark::DoNotOptimize(platform::blake3::keyed_hash(mac_key, header));
    }
  }
  static constexpr const char* NAMES[]{"encrypt", "mine", "sign"};
  state.SetLabel(NAMES[stage]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_len));
}
BENCHMARK(BM_LiveSessionStageRawWork)
    ->ArgNames({"payload", "stage"})
    ->ArgsProduct({{1'200, 49'152}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace live_session_bench
