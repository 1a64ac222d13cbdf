// End-to-end figures through a test relay on loopback QUIC, from a device stack to a host
// stack (both attached to the relay, everything on one runtime thread as in the
// live-session tests), measured one after the other on the same pair in each iteration:
//  - live-packet goodput: 48 MiB as 48 KiB live-session payloads sent one after another,
//    as a peer's send lane sends them, from the first send until the host committed the
//    last;
//  - file-transfer goodput: a 64 MiB file between two transfer engines over the same live
//    sessions, from the offer to the verified file at the host, and its share of the
//    live-packet goodput just measured;
//  - the frames each side's engine received per chunk (chunks sent again show above 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/temporary_folder.hpp"
#include "transfer_observer.hpp"
#include "transfer_live/files.hpp"
#include "transfer_live/live_session_network.hpp"
#include "transfer_live/stack_pair.hpp"

namespace transfer_live_bench {

using namespace std::chrono_literals;
using namespace korvane_client_lib::file_transfer;
namespace rt = platform::runtime;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::size_t PAYLOAD_BYTES = 48 * 1024;
constexpr std::size_t LIVE_PACKETS = 1'024;  // 48 MiB
constexpr std::uint64_t FILE_BYTES = 64 * MIB;
constexpr double CHUNKS = static_cast<double>(FILE_BYTES / CHUNK_BYTES);

using transfer_bench_support::TransferWatch;

// Waits for `holds`, polling every millisecond, for at most `limit`.
template <typename F>
rt::Task<bool> poll_until(F holds, platform::Duration limit) {
  const auto deadline = rt::now() + limit;
  for (;;) {
    if (holds()) co_return true;
    if (rt::now() >= deadline) co_return false;
    co_await rt::sleep(1ms);
  }
}

struct Figures {
  double live_seconds = 0;
  double transfer_seconds = 0;
  std::uint64_t host_frames = 0;    // chunks (with any sent again), the Offer and the Finish
  std::uint64_t device_frames = 0;  // acknowledgements and the other answers
};

// LIVE_PACKETS payloads from the device to the host, each send awaited as a send lane
// awaits it; the seconds until the host committed the last.
rt::Task<std::expected<double, std::string>> live_packets(transfer_live::StackPair& pair) {
  auto& device = *pair.device;
  auto& host = *pair.host;
  const std::vector<std::uint8_t> payload(PAYLOAD_BYTES, 0x5a);
  const auto started = std::chrono::steady_clock::now();
  std::size_t received = 0;
  for (std::size_t i = 0; i < LIVE_PACKETS; ++i) {
    auto sent = co_await device.send_live(host.identity(), payload);
    if (!sent) co_return std::unexpected(sent.error().message());
    while (host.delivered().try_recv()) ++received;
  }
  const bool all = co_await poll_until(
      [&] {
        while (host.delivered().try_recv()) ++received;
        return received == LIVE_PACKETS;
      },
      120s);
  if (!all) co_return std::unexpected("only " + std::to_string(received) + " packets arrived");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  co_return elapsed.count();
}

struct Side {
  std::shared_ptr<transfer_live::LiveSessionNetwork> network;
  std::shared_ptr<TransferWatch> observer = std::make_shared<TransferWatch>();
  std::optional<FileTransferEngine> engine;
};

Side start_side(std::shared_ptr<client_stack::ClientStack> stack, const std::string& peer) {
  Side side;
  const std::string identity = stack->identity();
  side.network = transfer_live::LiveSessionNetwork::create(std::move(stack));
  auto [to_engine, frames] = rt::mpsc::channel<InboundFrame>(256);
  side.network->deliver_to(std::move(to_engine));
  auto engine = FileTransferEngine::start(side.network, identity, std::move(frames), side.observer,
                                          PeerSet::from_iter(std::vector<std::string_view>{peer}), {});
  if (engine) side.engine.emplace(std::move(*engine));
  return side;
}

// The file from the device engine to the host engine over the pair's live sessions; the
// seconds from the offer to the verified file at the host.
rt::Task<std::expected<double, std::string>> transfer(transfer_live::StackPair& pair,
                                                      const std::filesystem::path& folder, Figures& figures) {
  const std::string device_id = pair.device->identity();
  const std::string host_id = pair.host->identity();
  Side device = start_side(pair.device, host_id);
  Side host = start_side(pair.host, device_id);
  if (!device.engine || !host.engine) co_return std::unexpected(std::string("engine start failed"));
  const auto started = std::chrono::steady_clock::now();
  auto id = device.engine->send_file(host_id, folder / "source", "source");
  if (!id) co_return std::unexpected(std::string(to_string(id.error())));
  if (!co_await poll_until([&] { return host.observer->offered.has_value(); }, 60s)) {
    co_return std::unexpected(std::string("no offer arrived"));
  }
  std::filesystem::remove(folder / "received");
  (void)host.engine->accept_offer(device_id, *id, folder / "received");
  if (!co_await poll_until([&] { return host.observer->done; }, 600s)) {
    co_return std::unexpected(std::string("the file was not verified"));
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  (void)host.engine->commit_result(device_id, *id, true);
  const TransferStop reason = *TransferStop::from_value(stop_reason::SHUTDOWN);
  co_await std::move(*device.engine).shutdown(reason);
  co_await std::move(*host.engine).shutdown(reason);
  device.network->stop();
  host.network->stop();
  figures.host_frames = host.network->counters().frames.load();
  figures.device_frames = device.network->counters().frames.load();
  co_return elapsed.count();
}

// Both measurements on one fresh pair, the live packets first; the peer sessions and
// circuits are set up by one packet before either clock starts.
std::expected<Figures, std::string> measure(const std::filesystem::path& folder) {
  auto runtime = rt::Runtime::current_thread({});
  return runtime.block_on([&]() -> rt::Task<std::expected<Figures, std::string>> {
    auto pair = co_await transfer_live::StackPair::start();
    if (!pair) co_return std::unexpected(pair.error());
    const std::vector<std::uint8_t> hello(1'200, 1);
    if (auto sent = co_await (*pair)->device->send_live((*pair)->host->identity(), hello); !sent) {
      co_return std::unexpected(sent.error().message());
    }
    auto& host = *(*pair)->host;
    if (!co_await poll_until([&] { return host.counters().delivered.load() == 1; }, 60s)) {
      co_return std::unexpected(std::string("the first packet never arrived"));
    }
    (void)host.delivered().try_recv();
    Figures figures;
    auto live = co_await live_packets(**pair);
    if (!live) co_return std::unexpected(live.error());
    figures.live_seconds = *live;
    auto moved = co_await transfer(**pair, folder, figures);
    if (!moved) co_return std::unexpected(moved.error());
    figures.transfer_seconds = *moved;
    co_return figures;
  }());
}

// Manual time: the transfer's. Counters: averages over the iterations.
void BM_LiveTransferGoodput(benchmark::State& state) {
  test_support::TemporaryFolder folder("transfer-live-bench-");
  if (auto written = transfer_live::write_random_file(folder / "source", FILE_BYTES, 7); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  double live = 0, moved = 0, share = 0, to_host = 0, to_device = 0;
  for (auto _ : state) {
    auto figures = measure(folder.path());
    if (!figures) {
      state.SkipWithError(figures.error().c_str());
      return;
    }
    state.SetIterationTime(figures->transfer_seconds);
    const double live_goodput = static_cast<double>(LIVE_PACKETS * PAYLOAD_BYTES) / figures->live_seconds;
    const double transfer_goodput = static_cast<double>(FILE_BYTES) / figures->transfer_seconds;
    live += live_goodput;
    moved += transfer_goodput;
    share += transfer_goodput / live_goodput;
    to_host += static_cast<double>(figures->host_frames) / CHUNKS;
    to_device += static_cast<double>(figures->device_frames) / CHUNKS;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["live_packets_MBps"] = live / runs / 1e6;
  state.counters["transfer_MBps"] = moved / runs / 1e6;
  state.counters["share_of_live_packets"] = share / runs;
  state.counters["frames_to_host_per_chunk"] = to_host / runs;
  state.counters["frames_to_device_per_chunk"] = to_device / runs;
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES) * state.iterations());
}
BENCHMARK(BM_LiveTransferGoodput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace transfer_live_bench
