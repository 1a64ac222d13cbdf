// File-transfer figures over the in-process link, in real time on one runtime thread with
// real files in a temporary folder:
//  - goodput (file bytes per second from offer to the receiver's verified file) at 0 and
//    50 ms round trip, with 0 % and 1 % loss, on an unlimited link and on a 100 Mbit/s one;
//    the 1 % figure is also given as a share of the same link's lossless goodput;
//  - the peak heap in use on both sides during transfers of 16 and 128 MiB: bounded by the
//    windows, not by the file.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/temporary_folder.hpp"
#include "transfer_observer.hpp"
#include "transfer_link/transfer_link.hpp"

namespace transfer_bench {

using namespace std::chrono_literals;
using namespace korvane_client_lib::file_transfer;
namespace runtime = platform::runtime;

constexpr std::string_view SENDER = "sender";
constexpr std::string_view RECEIVER = "receiver";
constexpr std::uint64_t MIB = 1024 * 1024;

using transfer_bench_support::TransferWatch;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Run {
  double seconds = 0;
  std::size_t peak_heap = 0;
};

// One transfer of `size` bytes; the seconds from the offer to the verified file and the
// peak heap growth (sampled every millisecond) over the heap in use before it.
Run transfer(const transfer_link::LinkOptions& link_options, std::uint64_t size) {
  test_support::TemporaryFolder folder("transfer-bench-");
  {
    std::ofstream out(folder / "source", std::ios::binary);
    std::vector<char> block(MIB);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
  }
  auto rt = runtime::Runtime::current_thread();
  return rt.block_on([&]() -> runtime::Task<Run> {
    auto link = transfer_link::TransferLink::create(link_options);
    auto sender_observer = std::make_shared<TransferWatch>();
    auto receiver_observer = std::make_shared<TransferWatch>();
    auto [to_sender, sender_frames] = runtime::mpsc::channel<InboundFrame>(128);
    auto [to_receiver, receiver_frames] = runtime::mpsc::channel<InboundFrame>(128);
    link->attach(std::string(SENDER), std::move(to_sender));
    link->attach(std::string(RECEIVER), std::move(to_receiver));
    auto sender = FileTransferEngine::start(link, std::string(SENDER), std::move(sender_frames), sender_observer,
                                            PeerSet::from_iter(std::vector<std::string_view>{RECEIVER}), {});
    auto receiver = FileTransferEngine::start(link, std::string(RECEIVER), std::move(receiver_frames),
                                              receiver_observer, PeerSet::from_iter(std::vector<std::string_view>{SENDER}), {});
    const std::size_t baseline = heap_in_use();
    std::size_t peak = baseline;
    const auto started = std::chrono::steady_clock::now();
    auto id = sender->send_file(RECEIVER, folder / "source", "source");
    while (!receiver_observer->offered) co_await runtime::sleep(1ms);
    (void)receiver->accept_offer(SENDER, *id, folder / "received");
    while (!receiver_observer->done) {
      co_await runtime::sleep(1ms);
      peak = std::max(peak, heap_in_use());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const TransferStop reason = *TransferStop::from_value(8);
    co_await std::move(*sender).shutdown(reason);
    co_await std::move(*receiver).shutdown(reason);
    co_return Run{elapsed.count(), peak - baseline};
  }());
}

transfer_link::LinkOptions link(Duration rtt, double loss, std::uint64_t rate) {
  transfer_link::LinkOptions options;
  options.one_way_delay = rtt / 2;
  options.loss = loss;
  options.rate_bytes_per_second = rate;
  options.seed = 42;
  return options;
}

// Lossless goodput per (rtt, rate), for the loss runs' share.
std::map<std::pair<std::int64_t, std::uint64_t>, double>& lossless_goodput() {
  static std::map<std::pair<std::int64_t, std::uint64_t>, double> figures;
  return figures;
}

// Arguments: round trip in ms, loss in tenths of a percent, link rate in Mbit/s (0: none).
void BM_TransferGoodput(benchmark::State& state) {
  const Duration rtt = std::chrono::milliseconds(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  const std::uint64_t rate = static_cast<std::uint64_t>(state.range(2)) * 1'000'000 / 8;
  const std::uint64_t size = (state.range(0) == 0 ? 256 : 64) * MIB;
  double goodput = 0;
  for (auto _ : state) {
    const Run run = transfer(link(rtt, loss, rate), size);
    state.SetIterationTime(run.seconds);
    goodput = static_cast<double>(size) / run.seconds;
  }
  state.counters["goodput_MBps"] = goodput / 1e6;
  const auto key = std::pair(state.range(0), rate);
  if (loss == 0) {
    lossless_goodput()[key] = goodput;
  } else if (lossless_goodput().contains(key)) {
    state.counters["share_of_lossless"] = goodput / lossless_goodput()[key];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_TransferGoodput)
    ->ArgNames({"rtt_ms", "loss_permille", "link_Mbps"})
    ->Args({0, 0, 0})
    ->Args({0, 10, 0})
    ->Args({50, 0, 0})
    ->Args({50, 10, 0})
    ->Args({0, 0, 100})
    ->Args({0, 10, 100})
    ->Args({50, 0, 100})
    ->Args({50, 10, 100})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The peak heap growth during a transfer, both engines and the link together.
void BM_TransferPeakHeap(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * MIB;
  std::size_t peak = 0;
  for (auto _ : state) {
    const Run run = transfer(link(10ms, 0, 0), size);
    state.SetIterationTime(run.seconds);
    peak = run.peak_heap;
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / MIB;
  // What the windows allow: 64 chunks in flight and 16 read ahead at the sender; 63 out of
  // order, 64 waiting to be written and 16 in the sink's queue at the receiver.
  state.counters["window_bound_MiB"] = (80.0 + 143.0) * CHUNK_BYTES / MIB;
}
BENCHMARK(BM_TransferPeakHeap)->ArgName("file_MiB")->Arg(16)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace transfer_bench
