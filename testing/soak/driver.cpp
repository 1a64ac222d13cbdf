/*
 * Runs a relay and a host as processes of their own, puts a test device's traffic through them for
 * a set time, and reports how the host's memory, CPU and log grow. run_driver builds the parts in
 * the order they need each other: the relay's address goes to the host, and the host's identity
 * lets the device be admitted. Soak::run then watches from the calling thread while Load and
 * BulkFlow make traffic on their threads; Load's connection count triggers the early checkpoints.
 * Floods come after the timed run, with fetches and the bulk flow stopped. Failed traffic decides
 * the exit status, while the memory goal is only printed.
 */
#include "driver.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_traffic.hpp"
#include "failures.hpp"
#include "home_lan/home_lan.hpp"
#include "home_servers.hpp"
#include "mesh_pool_live/live_pools.hpp"
#include "party_process.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_device/test_device.hpp"
#include "test_support/net_namespace.hpp"

namespace soak {

namespace driver_detail {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One limit for the whole wait in greeting(), however many other lines the party writes first.
constexpr auto START_LIMIT = std::chrono::seconds(180);
// Longer than the host stack's TIME-WAIT and the flows' linger, so that what a checkpoint
// reads is what the connections left behind.
constexpr auto SETTLE = std::chrono::seconds(15);
// Given both to the home's servers and to each fetch, which fails unless the body has exactly this
// length, so the two must stay the same constant.
constexpr std::size_t FETCH_BYTES = 16 << 10;
constexpr std::size_t FIRST_CHECKPOINT = 100;
constexpr std::size_t SECOND_CHECKPOINT = 10'000;
constexpr std::size_t PRINT_EVERY = 1'000;
// At most 64 x 3,000 = 192,000 queries in a flood; fewer when connections fail or the resolver
// stops taking bytes.
constexpr std::size_t FLOOD_CONNECTIONS = 64;
constexpr std::size_t FLOOD_QUERIES = 3'000;
constexpr auto FLOOD_STALL = std::chrono::seconds(10);
constexpr auto LOOKUP_LIMIT = std::chrono::seconds(5);
// Decides only between "met" and "missed" in the summary; a missed goal doesn't change the exit
// status.
constexpr double GOAL_RATIO = 1.10;
// The host's resolver as the device's tunnel reaches it.
constexpr const char* RESOLVER = "10.77.0.1";
constexpr const char* NAMES[] = {"nas.home.arpa", "media.home.arpa"};

// Flushed line by line, so that progress shows at once even when the output goes to a file or a
// pipe, where stdout is buffered in blocks.
void say(const std::string& line) {
  std::printf("soak: %s\n", line.c_str());
  std::fflush(stdout);
}

// Decimal megabytes: 16,384,000 bytes print as "16.4 MB".
std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

// The host's log so far (its standard error, where its events go): lines and bytes.
struct LogVolume {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

LogVolume log_volume(const std::filesystem::path& log) {
  LogVolume volume;
  std::ifstream file(log, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  // The last, partial block makes read() fail but leaves gcount() above 0, so it still counts:
  // 150,000 bytes come as 65,536, 65,536 and 18,928. The next call gives 0 and ends the loop; a
  // log that can't be opened gives zeros.
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    const auto got = static_cast<std::size_t>(file.gcount());
    volume.bytes += got;
    volume.lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<long>(got), '\n'));
  }
  return volume;
}

// Fetches one after another at the settings' pace, and lookups at theirs, each on a thread of
// its own until the object goes. Fetches pause for the checkpoints; lookups never do.
class Load {
 public:
  // The threads start in the body, when the flags and the counter they use are already
  // initialised. The device, failures and settings are held by reference and must outlive this
  // object.
  Load(const test_device::TestDevice& device, const std::string& server, Failures& failures, const Settings& settings)
      : device_(device), server_(server), failures_(failures), settings_(settings) {
    fetching_ = std::thread([this] { fetch_loop(); });
    looking_ = std::thread([this] { lookup_loop(); });
  }
  // Both loops look at the flag only between rounds, so this waits for a fetch or lookup under way
  // and for the sleep to the next one.
  ~Load() {
    ending_ = true;
    fetching_.join();
    looking_.join();
  }

  std::size_t connections() const { return connections_.load(); }
  // Returns once no fetch is under way.
  void pause_fetches() {
    paused_ = true;
    while (!idle_) std::this_thread::sleep_for(20ms);
  }
  void resume_fetches() {
    idle_ = false;
    paused_ = false;
  }

 private:
  void fetch_loop() {
    auto next = Clock::now();
    while (!ending_) {
      if (paused_) {
        idle_ = true;
        std::this_thread::sleep_for(50ms);
        // Restarts the schedule, or the fetches missed during a pause would all be made up in a
        // burst on resuming.
        next = Clock::now();
        continue;
      }
      const auto began = Clock::now();
      if (!fetch(device_, server_, WEB_PORT, FETCH_PATH, FETCH_BYTES)) failures_.fetch_failed(began);
      // Counts attempts, failed ones included, so the checkpoints come on time even when fetches
      // fail.
      ++connections_;
      // Steps from the planned time, not from the end of the fetch, to keep the average pace. At a
      // 100 ms interval, a 250 ms fetch leaves `next` at 100, and the following two short fetches
      // start without waiting.
      next += settings_.fetch_interval;
      std::this_thread::sleep_until(next);
    }
  }

  void lookup_loop() {
    std::uint16_t id = 0;
    for (auto next = Clock::now(); !ending_; next += settings_.lookup_interval) {
      std::this_thread::sleep_until(next);
      const auto began = Clock::now();
      // The first lookup has id 1 and asks for NAMES[1]. The id wraps from 65535 to 0, which is
      // odd to even, so the names go on alternating.
      ++id;
      const LookupOutcome outcome = look_up(device_, RESOLVER, NAMES[id % 2], id, LOOKUP_LIMIT);
      // Successes are reported as well as failures. Only Answered is a success; an answer without
      // an address counts as failed.
      failures_.lookup_done(began, outcome != LookupOutcome::Answered, to_string(outcome));
    }
  }

  const test_device::TestDevice& device_;
  std::string server_;
  Failures& failures_;
  const Settings& settings_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> idle_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread fetching_;
  std::thread looking_;
};

// The host's figures before and after malloc_trim; the gap between them is memory that was already
// freed but still held by the allocator.
struct Checkpoint {
  std::string name;
  MemoryFigures host;
  MemoryFigures host_trimmed;
};

// The parties and what runs between them, and the figures they print.
class Soak {
 public:
  Soak(const Settings& settings, PartyProcess& relay, PartyProcess& host, const test_device::TestDevice& device,
       const HomeServers& servers)
      : settings_(settings), relay_(relay), host_(host), device_(device), servers_(servers) {}

  int run() {
    const auto start = Clock::now();
    // Declared before `load`, so it is destroyed after it: Load's threads write to it until its
    // destructor has joined them.
    Failures failures(start);
    Load load(device_, servers_.address, failures, settings_);
    BulkFlow bulk(device_, servers_.address, BULK_PORT);
    const auto deadline = start + settings_.run;
    std::size_t next_print = PRINT_EVERY;
    auto next_hour = start + std::chrono::hours(1);
    int hour = 0;
    double resident_hour_before = resident(host_);
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(1s);
      const std::size_t made = load.connections();
      // The size of checkpoints_ says which one is due. When the host doesn't answer, nothing is
      // stored, so the same checkpoint is tried again on the next round.
      if (checkpoints_.empty() && made >= FIRST_CHECKPOINT) {
        checkpoint("after " + std::to_string(FIRST_CHECKPOINT) + " connections", failures, load, bulk);
      } else if (checkpoints_.size() == 1 && made >= SECOND_CHECKPOINT) {
        checkpoint("after " + std::to_string(SECOND_CHECKPOINT) + " connections", failures, load, bulk);
      }
      // One line for each thousand passed since the last look: if `made` goes from 900 to 3,100
      // during a checkpoint, three lines follow and next_print ends at 4,000.
      for (; made >= next_print; next_print += PRINT_EVERY) progress(failures, start, made, bulk);
      if (Clock::now() >= next_hour) {
        const double now_resident = resident(host_);
        // The sign is written apart because the size that follows is the absolute change.
        say("hour " + std::to_string(++hour) + ": host " + megabytes(now_resident) + " (" +
            (now_resident >= resident_hour_before ? "+" : "-") +
            megabytes(std::abs(now_resident - resident_hour_before)) + " in the hour), " + std::to_string(made) +
            " connections, " + std::to_string(failures.failed_fetches()) + " failed fetches, " +
            std::to_string(failures.failed_lookups()) + " failed lookups");
        resident_hour_before = now_resident;
        // Steps from the planned hour, so a late round doesn't push back the later ones.
        next_hour += std::chrono::hours(1);
      }
    }
    const std::size_t made = load.connections();
    load.pause_fetches();
    bulk.set_active(false);
    progress(failures, start, made, bulk);
    // Doesn't resume: fetches and the bulk flow stay off through the floods, so that later
    // checkpoints show what the floods leave behind. Lookups go on, and one that fails because of
    // a flood still makes the run fail.
    checkpoint("at the end of the run (" + std::to_string(made) + " connections)", failures, load, bulk, false);
    for (int i = 1; i <= settings_.floods; ++i) {
      const FloodFigures flooded = flood(device_, RESOLVER, FLOOD_CONNECTIONS, FLOOD_QUERIES, FLOOD_STALL);
      say("flood " + std::to_string(i) + ": " + std::to_string(flooded.connected) + " connections, " +
          std::to_string(flooded.queries_written) + " queries written, none read");
      checkpoint("after flood " + std::to_string(i), failures, load, bulk, false);
    }
    summary(failures, made, bulk, start);
    return failures.failed_fetches() == 0 && failures.failed_lookups() == 0 && bulk.interruptions() == 0 ? 0 : 1;
  }

 private:
  // As the party itself reads it (a party may run under a heap profiler).
  static double resident(PartyProcess& party) {
    // 0 stands for a party that did not answer; an hourly change worked out against it is then the
    // whole resident size.
    const auto figures = party.memory(false);
    return figures ? figures->resident : 0;
  }

  void progress(const Failures& failures, Clock::time_point start, std::size_t made, const BulkFlow& bulk) {
    const MemoryFigures host = host_.memory(false).value_or(MemoryFigures{});
    char line[360];
    std::snprintf(line, sizeof line,
                  "%+8.0f s %7zu connections: host %s (CPU %.0f s), relay %s, driver %s; %zu failed fetches, %zu "
                  "failed lookups, bulk %.0f MB with %llu interruptions",
                  std::chrono::duration<double>(Clock::now() - start).count(), made, megabytes(host.resident).c_str(),
                  host.cpu_seconds, megabytes(resident(relay_)).c_str(),
                  megabytes(own_memory().resident).c_str(), failures.failed_fetches(), failures.failed_lookups(),
                  static_cast<double>(bulk.bytes()) / 1e6, static_cast<unsigned long long>(bulk.interruptions()));
    say(line);
  }

  // Fetches and the bulk flow stop while the connections settle; the host's figures are read,
  // then read again after malloc_trim.
  void checkpoint(const std::string& name, const Failures& failures, Load& load, BulkFlow& bulk,
                  bool resume = true) {
    load.pause_fetches();
    bulk.set_active(false);
    // The wait comes after both kinds of traffic have been told to stop, since connections closed
    // later would still be settling when the figures are read.
    std::this_thread::sleep_for(SETTLE);
    // Has to be read before the trimming call, which changes the heap it measures.
    const auto host = host_.memory(false);
    const auto trimmed = host_.memory(true);
    // Comes before the check for missing figures, so the load resumes even when the host did not
    // answer.
    if (resume) {
      load.resume_fetches();
      bulk.set_active(true);
    }
    if (!host || !trimmed) {
      say("checkpoint " + name + ": the host did not answer");
      return;
    }
    checkpoints_.push_back({name, *host, *trimmed});
    say("checkpoint " + name + ": host " + megabytes(host->resident) + " resident, heap " +
        megabytes(host->heap_in_use) + " in use of " + megabytes(host->heap_held) + " held (" +
        megabytes(host->heap_free) + " free); after malloc_trim " + megabytes(trimmed->resident) + "; relay " +
        megabytes(resident(relay_)) + ", driver " + megabytes(own_memory().resident) + "; " +
        std::to_string(failures.failed_fetches()) + " failed fetches, " + std::to_string(failures.failed_lookups()) +
        " failed lookups so far");
  }

  void summary(const Failures& failures, std::size_t made, const BulkFlow& bulk, Clock::time_point start) {
    // Adding 0.5 makes the cast round to the nearest: a ratio of 1.10 gives 10.5, which is cut to
    // 10.
    say("host resident size at each checkpoint, against the first (goal: within " +
        std::to_string(static_cast<int>((GOAL_RATIO - 1) * 100 + 0.5)) + " %):");
    // Null only when there are no checkpoints, and then the loop that uses it doesn't run. The
    // first one is compared with itself and prints x1.00.
    const Checkpoint* base = checkpoints_.empty() ? nullptr : &checkpoints_.front();
    for (const Checkpoint& at : checkpoints_) {
      char line[256];
      // Against a base of 50 MB, 54 MB gives 1.08 and meets the goal, 56 MB gives 1.12 and misses
      // it. The trimmed figure has the first trimmed one as its base.
      const double ratio = at.host.resident / base->host.resident;
      const double trimmed_ratio = at.host_trimmed.resident / base->host_trimmed.resident;
      std::snprintf(line, sizeof line, "  %-48s %9s  x%.2f (goal x%.2f: %s)   after malloc_trim %9s  x%.2f", at.name.c_str(),
                    megabytes(at.host.resident).c_str(), ratio, GOAL_RATIO, ratio <= GOAL_RATIO ? "met" : "missed",
                    megabytes(at.host_trimmed.resident).c_str(), trimmed_ratio);
      say(line);
    }
    say(std::to_string(made) + " connections, " + std::to_string(failures.failed_fetches()) + " failed fetches, " +
        std::to_string(failures.failed_lookups()) + " failed lookups, bulk " +
        std::to_string(bulk.bytes() / 1'000'000) + " MB with " + std::to_string(bulk.interruptions()) +
        " interruptions");
    for (const std::string& line : failures.report()) say("  " + line);
    const LogVolume logged = log_volume(settings_.logs / "host.log");
    // Runs from the start of the load to this point, so the settling waits and the floods are in
    // it: 9,000 lines in 1.5 hours print as 6,000 an hour.
    const double hours = std::chrono::duration<double>(Clock::now() - start).count() / 3600;
    char line[200];
    std::snprintf(line, sizeof line, "host log: %zu lines, %s (%.0f lines, %s an hour)", logged.lines,
                  megabytes(static_cast<double>(logged.bytes)).c_str(), static_cast<double>(logged.lines) / hours,
                  megabytes(static_cast<double>(logged.bytes) / hours).c_str());
    say(line);
  }

  const Settings& settings_;
  PartyProcess& relay_;
  PartyProcess& host_;
  const test_device::TestDevice& device_;
  const HomeServers& servers_;
  std::vector<Checkpoint> checkpoints_;
};

// Returns the exit status, so that a caller can print the reason and leave in one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  return 1;
}

// The rest of the party's first line that starts with `word` (a wrapper may write lines of
// its own first), or nothing.
std::optional<std::string> greeting(PartyProcess& party, const std::string& word) {
  const auto end = Clock::now() + START_LIMIT;
  while (Clock::now() < end) {
    const auto line =
        party.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!line) return std::nullopt;
    // The space is part of the match: for "host", the line "host abc" gives "abc", while "hostname
    // abc" is passed over.
    if (line->starts_with(word + " ")) return line->substr(word.size() + 1);
  }
  return std::nullopt;
}

}  // namespace driver_detail

int run_driver(const Settings& settings) {
  namespace detail = driver_detail;
  namespace rt = platform::runtime;
  ::signal(SIGPIPE, SIG_IGN);
  // Before any process or thread is started, since those inherit the network namespace of the
  // thread that starts them.
  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "soak: network namespaces were refused: run it as root\n");
    return 77;
  }
  if (std::getenv(platform::log::FILTER_VARIABLE) != nullptr) {
    (void)platform::log::init_from_env();
  } else {
    platform::log::set_filter(*platform::log::Filter::parse("error"));
  }
  std::error_code made;
  std::filesystem::create_directories(settings.logs / "host", made);
  const auto logs = std::filesystem::absolute(settings.logs);
  detail::say("the parties' logs go to " + logs.string() + " (relay.log, host.log)");

  // The relay goes first: the address it prints is the seed for both the host and the device.
  auto relay = PartyProcess::start({"--party", "relay"}, logs / "relay.log");
  if (!relay) return detail::fail("the relay party did not start");
  const auto relay_address = detail::greeting(*relay, "relay");
  if (!relay_address) return detail::fail("the relay did not start; see relay.log");

  auto lan = home_lan::HomeLan::start({.log_queries = false});
  if (!lan) return detail::fail(lan.error().text);
  HomeServers servers;
  if (const std::string fault = start_home_servers(**lan, logs, detail::FETCH_BYTES, settings.bulk_bytes_per_second,
                                                   servers);
      !fault.empty()) {
    return detail::fail(fault);
  }

  // The device signs with this key; the host is given only its verifying half, on the command
  // line.
  const auto device_key = std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  auto host = PartyProcess::start(
      {"--party", "host", "--folder", (logs / "host").string(), "--interface", (*lan)->host_interface(),
       "--resolver", platform::net::to_string((*lan)->lan_ipv4()), "--seed", *relay_address, "--device",
       relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key())},
      logs / "host.log", std::getenv("SOAK_HOST_WRAPPER") != nullptr ? std::getenv("SOAK_HOST_WRAPPER") : "");
  if (!host) return detail::fail("the host party did not start");
  const auto host_identity = detail::greeting(*host, "host");
  if (!host_identity) return detail::fail("the host did not start; see host.log");
  detail::say("relay on " + *relay_address + " (process " + std::to_string(relay->pid()) + "), host " +
              platform::log::short_identity(*host_identity) + " (process " + std::to_string(host->pid()) + ")");

  // Declared before `device`, so that the device is destroyed while the runtime still exists.
  auto runtime = rt::Runtime::multi_thread({.thread_name = "device", .blocking_thread_name = "device-block"});
  std::unique_ptr<test_device::TestDevice> device;
  // An empty string means admitted; otherwise it holds the error's text.
  const std::string admitted = runtime.block_on([&]() -> rt::Task<std::string> {
    test_device::DeviceOptions options{.seed_relays = {*relay_address},
                                       .identity_key = device_key,
                                       .adjust_network = mesh_vpn::mesh::testing::for_test_relays};
    auto starting = test_device::TestDevice::start(std::move(options));
    auto started = co_await std::move(starting);
    if (!started) co_return started.error();
    // Stored before the admission, so a device that started but was refused is still stopped
    // below.
    device = std::move(*started);
    auto admitting = device->admit(*host_identity);
    auto admission = co_await std::move(admitting);
    co_return admission ? std::string() : admission.error();
  }());
  int status = 1;
  if (admitted.empty()) {
    detail::say("device admitted; the soak runs for " + std::to_string(settings.run.count()) + " s");
    status = detail::Soak(settings, *relay, *host, *device, servers).run();
  } else {
    detail::fail("the device was not admitted: " + admitted);
  }
  // Soak::run has joined its traffic threads by now, so none of them still uses the device when it
  // stops.
  if (device) {
    runtime.block_on([&]() -> rt::Task<void> {
      auto stopping = device->stop();
      co_await std::move(stopping);
    }());
  }
  return status;
}

}  // namespace soak
