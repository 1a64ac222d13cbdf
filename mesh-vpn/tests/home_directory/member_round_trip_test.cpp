/*
 * Joins a publisher and a member's sharing link in one process and follows a hidden member from
 * its first directory, through an introduction, to the owner turning sharing off. Bridge
 * implements the mesh interfaces of both ends: the publisher's frames for the member go into the
 * member's channel, and the link's requests go into the publisher's lane. MemberEngine takes the
 * place of the transfer engine and records what the link tells it. The scenario runs on a virtual
 * clock and awaits settle after each step before it reads the results.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "publisher_rig.hpp"
#include "sharing/link.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime::directory::testing {
namespace {

namespace rt = platform::runtime;
namespace link = sharing::link;
using korvane_client_lib::file_transfer::Phase;
using korvane_client_lib::file_transfer::TransferView;
using sharing::TransferId;

// Carries the host's frames for one member to that member's link, and the member's requests
// back to the publisher, as the mesh pools of the two ends would; other members' frames are
// kept for the test to read.
class Bridge final : public DirectoryMesh, public link::SharingMesh {
 public:
  // The one endpoint is stamped on payloads in both directions, so it has to be the endpoint that
  // the member's authorization is bound to.
  Bridge(std::string member, AuthenticatedEndpoint endpoint) : member_(std::move(member)), endpoint_(endpoint) {}

  // The host's side.
  VpnResult<void> bind_home_endpoint(std::string_view, const AuthenticatedEndpoint&) const override { return {}; }
  rt::Task<VpnResult<void>> send_home_data(HomeAuthorizationHandle, std::string identity,
                                           std::vector<std::uint8_t> payload) override {
    if (identity == member_) {
      // The host's identity goes in as the sender, so that the link sees the payload as coming
      // from its host.
      mesh::ReceivedPayload delivered{host_identity(), std::move(payload), endpoint_};
      // Dereferences to_member unchecked, so the channel must be in place before the publisher
      // sends this member anything.
      co_await to_member->send(std::move(delivered));
    } else {
      others.emplace_back(std::move(identity), std::move(payload));
    }
    co_return VpnResult<void>();
  }

  // The member's side.
  std::string local_identity() const override { return member_; }
  // Appends each set instead of replacing the last one, so access.back() is the access now in
  // force and the earlier sets stay readable.
  VpnResult<void> set_sharing_access(std::vector<std::string> members) override {
    access.push_back(std::move(members));
    return {};
  }
  VpnResult<void> invalidate_peer_session(std::string_view peer) override {
    invalidated.emplace_back(peer);
    return {};
  }
  // Ignores the destination, since everything the member routes in this test is meant for the
  // host. to_host must be set before the link makes its first request.
  rt::Task<VpnResult<void>> send_routed(std::string, std::vector<std::uint8_t> payload) override {
    mesh::ReceivedPayload request{member_, std::move(payload), endpoint_};
    co_await to_host->send(std::move(request));
    co_return VpnResult<void>();
  }

  // Both senders are optional because the bridge is built before the coroutine creates the
  // channels.
  std::optional<rt::mpsc::Sender<mesh::ReceivedPayload>> to_member;
  std::optional<rt::mpsc::Sender<mesh::ReceivedPayload>> to_host;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> others;
  std::vector<std::vector<std::string>> access;
  std::vector<std::string> invalidated;

 private:
  std::string member_;
  AuthenticatedEndpoint endpoint_;
};

// The member's engine: one outgoing transfer, and what it is told.
class MemberEngine final : public sharing::SharingEngine {
 public:
  void set_accepting(bool) const override {}
  void set_peers(sharing::PeerSet peers, std::uint8_t reason) const override {
    // Keeps the size of the peer set and the reason, not the identities. The interface's methods
    // are const, which is why the records are mutable.
    peer_changes.emplace_back(peers.size(), reason);
  }
  std::expected<void, sharing::TransferError> accept_offer(std::string_view, const TransferId&,
                                            const std::filesystem::path&) const override {
    return {};
  }
  std::expected<void, sharing::TransferError> decline_offer(std::string_view, const TransferId&, std::uint8_t) const override {
    return {};
  }
  std::expected<void, sharing::TransferError> cancel(std::string_view, const TransferId&) const override {
    ++cancels;
    return {};
  }
  std::expected<void, sharing::TransferError> commit_result(std::string_view, const TransferId&, bool) const override {
    return {};
  }
  std::vector<TransferView> transfers() const override { return views; }
  rt::Task<void> shutdown() override { co_return; }

  // Filled by the test before the link starts; transfers hands out a copy on each call.
  std::vector<TransferView> views;
  mutable std::vector<std::pair<std::size_t, std::uint8_t>> peer_changes;
  mutable int cancels = 0;
};

class MemberRoundTripTest : public PublisherFixture {};

TEST_F(MemberRoundTripTest, AHiddenMemberIsIntroducedAndLosesItsPeersWhenSharingStops) {
  confirm(1);
  confirm(2);
  const std::vector<admission::ClientLeaseHandle> entries = {entry(1, {.hidden = true}), entry(2)};
  // endpoints_[1] is filled by entry(1), so the entries have to be built before the bridge.
  // Looking it up earlier would silently insert a default endpoint.
  auto bridge = std::make_shared<Bridge>(identity_of(1), endpoints_[1]);
  auto engine = std::make_shared<MemberEngine>();
  TransferView outgoing;
  outgoing.peer = identity_of(2);
  outgoing.name = "photo.jpg";
  // The first byte of the id is 9 and the other fifteen are zero.
  outgoing.id = TransferId(std::array<std::uint8_t, 16>{9});
  outgoing.phase = Phase::Offering;
  engine->views.push_back(outgoing);
  test_support::TemporaryFolder downloads("round-trip-");
  auto hub = sharing::SharingHub::create(downloads.path(), sharing::SharingVisibility::Hidden, nullptr);

  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    PublisherRig host;
    auto [member_tx, member_rx] = rt::mpsc::channel<mesh::ReceivedPayload>(16);
    // Must come before start, as the publisher may send the member's first directory as soon as it
    // runs.
    bridge->to_member.emplace(std::move(member_tx));
    link::SharingLink member{.host = host_identity(), .hub = hub, .mesh = bridge, .directory_lane = std::move(member_rx)};
    std::shared_ptr<link::LinkObserver> observer;
    member.start_engine = [&](std::shared_ptr<korvane_client_lib::file_transfer::TransferObserver> o)
        -> std::expected<std::shared_ptr<sharing::SharingEngine>, std::string> {
      // Keeps the observer that the link passes to its engine, so that the test can report a
      // transfer change just as an engine would. The cast is unchecked and relies on the link
      // passing a LinkObserver.
      observer = std::static_pointer_cast<link::LinkObserver>(o);
      return engine;
    };
    rt::CancellationToken member_token;
    auto member_task = rt::spawn(link::SharingLink::run(std::move(member), member_token, nullptr));
    co_await start(host, bridge, entries);
    bridge->to_host.emplace(*host.directory_lane);
    co_await settle();

    // The member, hidden itself, sees the visible member and may reach it.
    EXPECT_EQ(hub->snapshot()->connection, 5);
    // A plain ASSERT uses return, which a coroutine does not allow, hence the CO_ASSERT form. It
    // has to stop here on a wrong size, because the next line indexes the list.
    CO_ASSERT_EQ(hub->snapshot()->members.size(), 1u);
    EXPECT_EQ(hub->snapshot()->members[0].identity, identity_of(2));
    EXPECT_EQ(bridge->access.back(), std::vector<std::string>{identity_of(2)});
    // Drops the frames sent to device 2 so far, so that the single frame counted below is the one
    // the introduction caused.
    bridge->others.clear();

    // Before it offers a file it asks to be introduced; the grant puts it in the other
    // member's directory with the introduced role.
    observer->changed();
    co_await settle();
    // Uses the id of the transfer in the engine's views, so the request belongs to an offer that
    // is really under way.
    EXPECT_TRUE(hub->request_introduction(identity_of(2), outgoing.id));
    co_await settle();
    // No cancel means that the waiting transfer survived the introduction.
    EXPECT_EQ(engine->cancels, 0);
    CO_ASSERT_EQ(bridge->others.size(), 1u);
    // Decoded as device 2, the recipient, with the host as the sender.
    auto frame = ::mesh_vpn::directory::decode_for_client(bridge->others[0].second, identity_of(2), host_identity());
    CO_ASSERT_TRUE(frame.has_value());
    const auto& listing = std::get<Directory>(*frame);
    CO_ASSERT_EQ(listing.members.size(), 1u);
    EXPECT_EQ(listing.members[0].identity, identity_of(1));
    EXPECT_EQ(listing.members[0].role.value, 2);

    // The owner turns sharing off: the member's engine loses its peers with the sharing
    // reason, then its access, and the departed member's session is dropped.
    host.file_sharing.send(false);
    co_await settle();
    EXPECT_EQ(hub->snapshot()->connection, 4);
    // The pair reads as no peers left, for reason 3.
    EXPECT_EQ(engine->peer_changes.back(), (std::pair<std::size_t, std::uint8_t>{0, 3}));
    EXPECT_TRUE(bridge->access.back().empty());
    // Device 2 was the only member this one could reach, so it is the only session dropped.
    EXPECT_EQ(bridge->invalidated, std::vector<std::string>{identity_of(2)});

    // Both tasks are cancelled before either is awaited, and both are awaited before the rig and
    // the channels go out of scope.
    member_token.cancel();
    host.token.cancel();
    co_await std::move(member_task);
    co_await std::move(*host.task);
  });
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::directory::testing
