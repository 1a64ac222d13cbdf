// File transfer between a device engine and a host engine over live peer sessions: each
// engine's frames travel as live-session payloads through a test relay on loopback QUIC,
// and the host receives a 100 MB file whose digest matches the source's.

#include <gtest/gtest.h>

#include <chrono>

#include "../file_transfer/engine_pair.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "transfer_live/files.hpp"
#include "transfer_live/live_session_network.hpp"
#include "transfer_live/stack_pair.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using transfer_live::LiveSessionNetwork;
using transfer_live::StackPair;

constexpr std::uint64_t FILE_BYTES = 100'000'000;
constexpr std::size_t FRAME_CHANNEL = 256;

// One engine on one stack of the pair.
struct LiveSide {
  LiveSide(std::shared_ptr<client_stack::ClientStack> stack, const std::string& peer)
      : side(stack->identity()), network(LiveSessionNetwork::create(std::move(stack))) {
    auto [to_engine, frames] = rt::mpsc::channel<InboundFrame>(FRAME_CHANNEL);
    network->deliver_to(std::move(to_engine));
    auto engine = FileTransferEngine::start(network, side.identity, std::move(frames), side.observer,
                                            PeerSet::from_iter(std::vector<std::string_view>{peer}), {});
    EXPECT_TRUE(engine.has_value());
    if (engine) side.engine.emplace(std::move(*engine));
  }

  rt::Task<void> shutdown() {
    if (side.engine) co_await std::move(*side.engine).shutdown(*TransferStop::from_value(stop_reason::SHUTDOWN));
    network->stop();
  }

  Side side;
  std::shared_ptr<LiveSessionNetwork> network;
};

TEST(LiveFileTransfer, AHundredMegabyteFileCrossesTheRelayFromDeviceToHostDigestIntact) {
  TEST_NEEDS_PRIVATE_NETWORK();
  TemporaryFolder folder{"transfer-live-"};
  auto source_digest = transfer_live::write_random_file(folder / "source.bin", FILE_BYTES, 22);
  ASSERT_TRUE(source_digest) << source_digest.error();

  auto runtime = rt::Runtime::current_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    auto pair = co_await StackPair::start();
    CO_ASSERT_TRUE(pair, pair.error());
    LiveSide device((*pair)->device, (*pair)->host->identity());
    LiveSide host((*pair)->host, (*pair)->device->identity());
    CO_ASSERT_TRUE(device.side.engine && host.side.engine);
    const std::string device_id = (*pair)->device->identity();

    auto id = device.side.engine->send_file(host.side.identity, folder / "source.bin", "source.bin");
    CO_ASSERT_TRUE(id, to_string(id.error()));
    const bool offered = co_await eventually(host.side, [&] { return !host.side.observer->offers().empty(); }, 120s);
    CO_ASSERT_TRUE(offered, ::testing::PrintToString((*pair)->host->refusals()));
    const IncomingOfferView offer = host.side.observer->offers().front();
    EXPECT_EQ(offer.id, *id);
    EXPECT_EQ(offer.peer, device_id);
    EXPECT_EQ(offer.name, "source.bin");
    EXPECT_EQ(offer.size, FILE_BYTES);
    auto accepted = host.side.engine->accept_offer(device_id, *id, folder / "received.bin");
    CO_ASSERT_TRUE(accepted, to_string(accepted.error()));

    // A generous bound: a sanitizer build on a loaded machine moves far fewer bytes a second.
    const bool verified =
        co_await eventually(host.side, [&] { return !host.side.observer->verified_ids().empty(); }, 900s);
    CO_ASSERT_TRUE(verified, ::testing::PrintToString((*pair)->host->refusals()));
    CO_ASSERT_TRUE(host.side.engine->commit_result(device_id, *id, true));
    CO_ASSERT_TRUE(co_await ended(host.side, *id, 120s));
    CO_ASSERT_TRUE(co_await ended(device.side, *id, 120s));
    expect_final(host.side, *id, Phase::Completed, NO_REASON);
    expect_final(device.side, *id, Phase::Completed, NO_REASON);
    EXPECT_EQ(host.side.view(*id)->bytes, FILE_BYTES);
    EXPECT_EQ(device.side.view(*id)->bytes, FILE_BYTES);
    // Every chunk reached the host engine through the stacks' live sessions (a packet the
    // receive path refuses, say one past its signed deadline on a loaded machine, is sent
    // again like any lost chunk); none was dropped before an engine.
    EXPECT_EQ(host.network->counters().overflowed.load(), 0u);
    EXPECT_EQ(device.network->counters().overflowed.load(), 0u);
    EXPECT_GT(host.network->counters().frames.load(), FILE_BYTES / CHUNK_BYTES);
    EXPECT_GT(device.network->counters().frames.load(), 0u);
    EXPECT_EQ(host.network->counters().other.load(), 0u);

    co_await device.shutdown();
    co_await host.shutdown();
  }());

  auto received_digest = transfer_live::file_digest(folder / "received.bin");
  ASSERT_TRUE(received_digest) << received_digest.error();
  EXPECT_TRUE(*received_digest == *source_digest);
  EXPECT_EQ(std::filesystem::file_size(folder / "received.bin"), FILE_BYTES);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"received.bin", "source.bin"}));
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
