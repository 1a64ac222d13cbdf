// Whole transfers between two engines over the in-process link on a virtual clock, with
// real files: what arrives is byte-exact whatever the link does to the frames, and what
// goes wrong ends the transfer with the right reason on both sides and nothing committed.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_pair.hpp"
#include "file_transfer/files.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;

struct LinkCase {
  std::string name;
  transfer_link::LinkOptions link;
  std::size_t size;
};

class CompletedTransfer : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CompletedTransfer, ArrivesByteExactAndIsCommitted) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    const LinkCase& scenario = GetParam();
    EnginePair pair(scenario.link);
    const auto contents = pattern(scenario.size);
    const TransferId id = pair.offer(contents);
    CO_ASSERT_TRUE(co_await pair.accept(id));
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->verified_ids().empty(); }));
    EXPECT_EQ(pair.host.view(id)->phase, Phase::AwaitingCommit);
    CO_ASSERT_TRUE(pair.host.engine->commit_result(DEVICE, id, true).has_value());
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));

    expect_final(pair.host, id, Phase::Completed, NO_REASON);
    expect_final(pair.device, id, Phase::Completed, NO_REASON);
    EXPECT_EQ(pair.host.view(id)->bytes, scenario.size);
    EXPECT_EQ(pair.device.view(id)->bytes, scenario.size);
    EXPECT_TRUE(read_file(pair.folder / "received-file.bin") == contents);
    // Nothing but the source and the committed file: the part file took its name.
    EXPECT_EQ(pair.folder.names(), (std::vector<std::string>{"received-file.bin", "source-file.bin"}));
    co_await pair.shutdown();
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Links, CompletedTransfer,
    ::testing::Values(
        LinkCase{"Lossless", impaired(10ms), 3 * CHUNK_BYTES + 17},
        LinkCase{"Empty", impaired(10ms), 0},
        LinkCase{"OneByte", impaired(10ms), 1},
        LinkCase{"LossReorderingDuplicates", impaired(25ms, 20'000'000, 0.05, 0.1, 30ms, 0.02, 7),
                 300 * CHUNK_BYTES + 12'345},
        LinkCase{"HeavyLossSlowLink", impaired(40ms, 2'000'000, 0.2, 0.2, 100ms, 0.05, 11), 40 * CHUNK_BYTES}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
