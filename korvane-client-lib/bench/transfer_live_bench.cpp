// End-to-end figures through a test relay on loopback QUIC, from a device stack to a host
// stack (both attached to the relay, everything on one runtime thread as in the
// live-session tests), measured in the same run:
//  - live-packet goodput: 48 KiB live-session payloads sent one after another, as a
//    peer's send lane sends them, from the first send until the host committed the last;
//  - file-transfer goodput: a 64 MiB file between two transfer engines over the same
//    live sessions, from the offer to the verified file at the host, also as a share of
//    the live-packet goodput measured just before it.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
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

class Folder {
 public:
  Folder() {
    std::string name = (std::filesystem::temp_directory_path() / "transfer-live-bench-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

class Observer final : public TransferObserver {
 public:
  void offer_received(IncomingOfferView offer) override { offered = offer.id; }
  void verified(const TransferId&) override { done = true; }
  void changed() override {}
  std::optional<TransferId> offered;
  bool done = false;
};

double& live_goodput() {
  static double figure = 0;
  return figure;
}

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

// Seconds to carry LIVE_PACKETS payloads from the device to the host; 0 on a failure.
double live_packets_once(std::string& failure) {
  auto runtime = rt::Runtime::current_thread({});
  return runtime.block_on([&]() -> rt::Task<double> {
    auto pair = co_await transfer_live::StackPair::start();
    if (!pair) {
      failure = pair.error();
      co_return 0.0;
    }
    auto& device = *(*pair)->device;
    auto& host = *(*pair)->host;
    const std::vector<std::uint8_t> payload(PAYLOAD_BYTES, 0x5a);
    // The first packet sets the peer sessions and circuits up.
    auto first = co_await device.send_live(host.identity(), payload);
    if (!first) {
      failure = first.error().message();
      co_return 0.0;
    }
    if (!co_await poll_until([&] { return host.counters().delivered.load() == 1; }, 60s)) {
      failure = "the first packet never arrived";
      co_return 0.0;
    }
    (void)host.delivered().try_recv();
    const auto started = std::chrono::steady_clock::now();
    std::size_t received = 0;
    for (std::size_t i = 0; i < LIVE_PACKETS; ++i) {
      auto sent = co_await device.send_live(host.identity(), payload);
      if (!sent) {
        failure = sent.error().message();
        co_return 0.0;
      }
      while (host.delivered().try_recv()) ++received;
    }
    const bool all = co_await poll_until(
        [&] {
          while (host.delivered().try_recv()) ++received;
          return received == LIVE_PACKETS;
        },
        120s);
    if (!all) {
      failure = "only " + std::to_string(received) + " packets arrived";
      co_return 0.0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    co_return elapsed.count();
  }());
}

void BM_LivePacketGoodput(benchmark::State& state) {
  double goodput = 0;
  for (auto _ : state) {
    std::string failure;
    const double seconds = live_packets_once(failure);
    if (seconds == 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    goodput = static_cast<double>(LIVE_PACKETS * PAYLOAD_BYTES) / seconds;
  }
  live_goodput() = goodput;
  state.counters["goodput_MBps"] = goodput / 1e6;
  state.counters["packets_per_s"] = goodput / PAYLOAD_BYTES;
  state.SetBytesProcessed(static_cast<std::int64_t>(LIVE_PACKETS * PAYLOAD_BYTES) * state.iterations());
}
BENCHMARK(BM_LivePacketGoodput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

struct Side {
  std::shared_ptr<transfer_live::LiveSessionNetwork> network;
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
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

// Seconds from the offer to the verified file at the host; 0 on a failure.
double transfer_once(const std::filesystem::path& folder, std::string& failure) {
  auto runtime = rt::Runtime::current_thread({});
  return runtime.block_on([&]() -> rt::Task<double> {
    auto pair = co_await transfer_live::StackPair::start();
    if (!pair) {
      failure = pair.error();
      co_return 0.0;
    }
    const std::string device_id = (*pair)->device->identity();
    const std::string host_id = (*pair)->host->identity();
    Side device = start_side((*pair)->device, host_id);
    Side host = start_side((*pair)->host, device_id);
    if (!device.engine || !host.engine) {
      failure = "engine start failed";
      co_return 0.0;
    }
    // As for the live packets: the peer sessions and circuits are set up before the clock starts.
    const std::vector<std::uint8_t> hello(1'200, 1);
    if (auto sent = co_await (*pair)->device->send_live(host_id, hello); !sent) {
      failure = sent.error().message();
      co_return 0.0;
    }
    const auto started = std::chrono::steady_clock::now();
    auto id = device.engine->send_file(host_id, folder / "source", "source");
    if (!id) {
      failure = std::string(to_string(id.error()));
      co_return 0.0;
    }
    if (!co_await poll_until([&] { return host.observer->offered.has_value(); }, 60s)) {
      failure = "no offer arrived";
      co_return 0.0;
    }
    (void)host.engine->accept_offer(device_id, *id, folder / "received");
    if (!co_await poll_until([&] { return host.observer->done; }, 600s)) {
      failure = "the file was not verified";
      co_return 0.0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    (void)host.engine->commit_result(device_id, *id, true);
    const TransferStop reason = *TransferStop::from_value(stop_reason::SHUTDOWN);
    co_await std::move(*device.engine).shutdown(reason);
    co_await std::move(*host.engine).shutdown(reason);
    device.network->stop();
    host.network->stop();
    co_return elapsed.count();
  }());
}

void BM_LiveTransferGoodput(benchmark::State& state) {
  Folder folder;
  if (auto written = transfer_live::write_random_file(folder.path / "source", FILE_BYTES, 7); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  double goodput = 0;
  for (auto _ : state) {
    std::string failure;
    const double seconds = transfer_once(folder.path, failure);
    if (seconds == 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    goodput = static_cast<double>(FILE_BYTES) / seconds;
    std::filesystem::remove(folder.path / "received");
  }
  state.counters["goodput_MBps"] = goodput / 1e6;
  if (live_goodput() > 0) state.counters["share_of_live_packets"] = goodput / live_goodput();
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES) * state.iterations());
}
BENCHMARK(BM_LiveTransferGoodput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace transfer_live_bench
