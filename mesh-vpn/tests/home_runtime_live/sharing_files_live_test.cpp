// Files offered by a live peer to a member's sharing link, on two live pools over one test
// relay: the link accepts each offer into a part file of the member's downloads folder and
// the storage moves it, once, under the name it chooses; a transfer that does not finish
// leaves neither a file nor a part file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../device_registry/registry_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "home_runtime/pool_links.hpp"
#include "mesh_vpn/directory.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "sharing/link.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace ft = korvane_client_lib::file_transfer;
using namespace std::chrono_literals;

constexpr platform::Duration FILES_LIVE_LIMIT = 120s;

// The Home host is not live here: its directory frames are handed to the link directly, so
// the endpoint they came on binds; everything else is the member's pool.
class FilesMemberMesh final : public sharing::link::SharingMesh {
 public:
  explicit FilesMemberMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}
  std::string local_identity() const override { return pool_.local_identity(); }
  VpnResult<void> bind_home_endpoint(std::string_view, const mesh::AuthenticatedEndpoint&) const override { return {}; }
  VpnResult<void> set_sharing_access(std::vector<std::string> members) override {
    return pool_.set_sharing_access(std::move(members));
  }
  VpnResult<void> invalidate_peer_session(std::string_view peer) override {
    return pool_.invalidate_peer_session(peer);
  }
  rt::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) override {
    return pool_.send_routed(std::move(target), std::move(payload));
  }

 private:
  PoolSharingMesh pool_;
};

// The sender's network, which can spoil the data of every chunk it carries while asked to.
class FilesSpoilingNetwork final : public ft::TransferNetwork {
 public:
  explicit FilesSpoilingNetwork(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}
  rt::Task<std::expected<void, ft::NetworkSendError>> send_live_session(std::string own, std::string peer,
                                                                      std::vector<std::uint8_t> payload) override {
    if (spoil.load()) payload = spoiled(std::move(payload));
    return pool_.send_live_session(std::move(own), std::move(peer), std::move(payload));
  }
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const override {
    return pool_.assigned_upload_rate(own);
  }

  std::atomic<bool> spoil{false};

 private:
  static std::vector<std::uint8_t> spoiled(std::vector<std::uint8_t> payload) {
    auto frame = relay_lib::file_transfer::decode_transfer_frame(payload);
    const auto* chunk = frame ? std::get_if<relay_lib::file_transfer::Chunk>(&frame->payload) : nullptr;
    if (chunk == nullptr || chunk->data.empty()) return payload;
    std::vector<std::uint8_t> data(chunk->data.begin(), chunk->data.end());
    data[0] ^= 0xFF;
    relay_lib::file_transfer::TypedTransferFrame changed{frame->transfer_id,
                                                         relay_lib::file_transfer::Chunk{chunk->index, data}};
    flatbuffers::FlatBufferBuilder builder;
    return relay_lib::file_transfer::encode_transfer_frame(builder, changed).value();
  }

  PoolTransferNetwork pool_;
};

class FilesQuietObserver final : public ft::TransferObserver {
 public:
  void offer_received(ft::IncomingOfferView) override {}
  void verified(const ft::TransferId&) override {}
  void changed() override {}
};

std::vector<std::uint8_t> files_contents(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

std::vector<std::uint8_t> files_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> files_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls until `holds`, for at most the live limit.
template <class F>
rt::Task<bool> files_eventually(F holds) {
  const platform::Instant end = rt::now() + FILES_LIVE_LIMIT;
  for (;;) {
    if (holds()) co_return true;
    if (rt::now() >= end) co_return false;
    co_await rt::sleep(20ms);
  }
}

// The first sends fail closed while maintenance still plans and verifies the circuit; a
// payload no lane reads makes sure both ways are routed before any file is offered.
rt::Task<bool> files_until_routed(std::shared_ptr<mesh::MeshPool> from, std::string to) {
  const platform::Instant end = rt::now() + FILES_LIVE_LIMIT;
  for (;;) {
    std::vector<std::uint8_t> probe = {0, 0, 0, 0, 'K', 'M', 'V', 'P'};
    auto sending = from->send_routed(to, std::move(probe));
    auto sent = co_await std::move(sending);
    if (sent) co_return true;
    if (rt::now() >= end) co_return false;
    co_await rt::sleep(100ms);
  }
}

TEST(HomeSharingFilesLive, OfferedFilesAreSavedUnderTheStoragesNameOrLeaveNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  test_support::TemporaryFolder downloads("downloads-");
  test_support::TemporaryFolder sources("sources-");
  struct Case {
    std::string name;
    std::string offered;
    std::size_t size;
    std::vector<std::string> present;  // in the downloads folder before the offer
    bool cancel;                       // the sender cancels once the part file is there
    bool spoil;                        // every chunk arrives changed
    std::optional<std::string> saved;  // what the downloads folder gains
  };
  const std::vector<Case> cases = {
      {"plain", "report.pdf", 3 * ft::CHUNK_BYTES + 17, {}, false, false, "report.pdf"},
      {"hostile name", "../../.bashrc", 1000, {}, false, false, "_.._.bashrc"},
      {"device name", "con.txt", 10, {}, false, false, "_con.txt"},
      {"taken name", "notes.txt", 5000, {"notes.txt"}, false, false, "notes (1).txt"},
      {"cancelled", "large.bin", 16 * 1024 * 1024, {}, true, false, std::nullopt},
      {"digest mismatch", "spoiled.bin", 2 * ft::CHUNK_BYTES, {}, false, true, std::nullopt},
  };

  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = mesh::testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [sender_pool, sender_payloads] = pools->host;
    auto& [member_pool, member_payloads] = pools->client;
    const std::string home = device_registry::testing::host_identity();

    auto to_member = files_until_routed(sender_pool, member_pool->identity());
    CO_ASSERT_TRUE(co_await std::move(to_member));
    auto to_sender = files_until_routed(member_pool, sender_pool->identity());
    CO_ASSERT_TRUE(co_await std::move(to_sender));

    // The member: its sharing lanes bound to the Home host, its link on the pool.
    auto member_lanes = member_payloads.take_sharing(home);
    CO_ASSERT_TRUE(member_lanes.has_value());
    auto hub = sharing::SharingHub::create(downloads.path(), sharing::SharingVisibility::Visible, nullptr);
    auto [directory_tx, directory_rx] = rt::mpsc::channel<mesh::ReceivedPayload>(16);
    sharing::link::SharingLink link{
        .host = home,
        .hub = hub,
        .mesh = std::make_shared<FilesMemberMesh>(member_pool),
        .directory_lane = std::move(directory_rx),
        .start_engine = sharing::link::engine_starter(std::make_shared<PoolTransferNetwork>(member_pool),
                                                      member_pool->identity(), std::move(member_lanes->second)),
    };
    rt::CancellationToken link_token;
    auto running = rt::spawn(sharing::link::SharingLink::run(std::move(link), link_token, nullptr));

    // The Home host lists the sender as a member.
    const ::mesh_vpn::directory::DirectoryMember listed{sender_pool->identity(), "Sender", {0}};
    const std::vector<const ::mesh_vpn::directory::DirectoryMember*> members = {&listed};
    flatbuffers::FlatBufferBuilder builder;
    auto directory = ::mesh_vpn::directory::encode_directory(builder, 1, ::mesh_vpn::directory::SharingState::Available,
                                                             members);
    CO_ASSERT_TRUE(directory.has_value());
    mesh::ReceivedPayload frame{home, std::move(*directory), {}};
    auto handing = directory_tx.send(std::move(frame));
    co_await std::move(handing);
    const auto listed_sender = [&] { return hub->snapshot()->members.size() == 1; };
    CO_ASSERT_TRUE(co_await files_eventually(listed_sender));

    // The sender: a file-transfer engine on the other pool.
    auto sender_lanes = sender_payloads.take_sharing(std::nullopt);
    CO_ASSERT_TRUE(sender_lanes.has_value());
    auto network = std::make_shared<FilesSpoilingNetwork>(sender_pool);
    const std::vector<std::string> sender_peers = {member_pool->identity()};
    auto started = ft::FileTransferEngine::start(network, sender_pool->identity(), std::move(sender_lanes->second),
                                                 std::make_shared<FilesQuietObserver>(),
                                                 ft::PeerSet::from_iter(sender_peers), sharing::link::link_timings());
    CO_ASSERT_TRUE(started.has_value());
    ft::FileTransferEngine sender = std::move(*started);

    std::vector<std::string> kept = files_names(downloads.path());
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      // No SCOPED_TRACE: the coroutine resumes on other threads than the one that pushed it.
      for (const auto& name : c.present) {
        std::ofstream(downloads / name) << "already here";
        kept.push_back(name);
      }
      std::sort(kept.begin(), kept.end());
      const auto contents = files_contents(c.size, static_cast<std::uint8_t>(n));
      const fs::path source = sources / ("source-" + std::to_string(n));
      std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                    static_cast<std::streamsize>(contents.size()));
      network->spoil.store(c.spoil);
      auto offered = sender.send_file(member_pool->identity(), source, c.offered);
      CO_ASSERT_TRUE(offered.has_value(), ft::to_string(offered.error()));
      const ft::TransferId id = *offered;
      if (c.cancel) {
        const fs::path part = downloads / sharing::storage::part_file_name(id);
        const auto part_there = [&] { return fs::exists(part); };
        CO_ASSERT_TRUE(co_await files_eventually(part_there), c.name);
        // A download under way holds its part file locked: the sweep of stale ones leaves it.
        hub->storage().sweep_stale_parts();
        EXPECT_TRUE(fs::exists(part));
        auto cancelled = sender.cancel(member_pool->identity(), id);
        CO_ASSERT_TRUE(cancelled.has_value(), ft::to_string(cancelled.error()));
      }
      const auto sender_view = [&]() -> std::optional<ft::TransferView> {
        for (auto& view : sender.transfers()) {
          if (view.id == id) return view;
        }
        return std::nullopt;
      };
      const auto sender_ended = [&] {
        auto view = sender_view();
        return view && !view->active();
      };
      CO_ASSERT_TRUE(co_await files_eventually(sender_ended), c.name);
      // The member's hub records the transfer once its engine has ended it.
      const auto recorded = [&]() -> std::optional<sharing::status::SharingTransfer> {
        // The snapshot is held while its transfers are read: the hub replaces it at any time.
        const auto snapshot = hub->snapshot();
        for (const auto& transfer : snapshot->transfers) {
          if (transfer.id == id && transfer.status >= 5) return transfer;
        }
        return std::nullopt;
      };
      std::vector<std::string> expected = kept;
      if (c.saved) expected.push_back(*c.saved);
      std::sort(expected.begin(), expected.end());
      const auto settled = [&] { return recorded() && files_names(downloads.path()) == expected; };
      CO_ASSERT_TRUE(co_await files_eventually(settled), c.name + ": the downloads folder holds something else");
      if (c.saved) {
        EXPECT_EQ(sender_view()->phase, ft::Phase::Completed) << c.name;
        EXPECT_TRUE(files_read(downloads / *c.saved) == contents) << c.name;
        EXPECT_EQ(recorded()->saved_path, downloads / *c.saved) << c.name;
        kept = expected;
      } else {
        EXPECT_EQ(sender_view()->phase, ft::Phase::Failed) << c.name;
        EXPECT_EQ(sender_view()->reason, c.cancel ? ft::stop_reason::CANCELLED : ft::stop_reason::DIGEST_MISMATCH)
            << c.name;
        EXPECT_FALSE(recorded()->saved_path.has_value()) << c.name;
      }
    }

    auto stopping = std::move(sender).shutdown(*ft::TransferStop::from_value(ft::stop_reason::SHUTDOWN));
    co_await std::move(stopping);
    link_token.cancel();
    auto ended = co_await std::move(running);
    EXPECT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ(files_names(downloads.path()), kept);
    service.cancel();
    auto sender_stopping = sender_pool->shutdown();
    co_await std::move(sender_stopping);
    auto member_stopping = member_pool->shutdown();
    co_await std::move(member_stopping);
  }());
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
