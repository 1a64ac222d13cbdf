/*
 * Drives a SharingHub directly, with a scripted engine in place of real file transfer, and reads
 * the outcome from the hub's snapshots, the engine's recorded calls, the disk and the log. The
 * fixture's attach returns a link number, which goes along with the calls made for that link, so
 * the hub can tell a replaced link from the current one. A test sets engine_->views and then calls
 * reconcile to make the hub take them in. Status and detail codes are compared as plain numbers,
 * and the table at the end checks their mapping without a hub.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sharing/hub.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::sharing {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using korvane_client_lib::file_transfer::Phase;
using status::SharingTransfer;

// The number sits in the last byte, so the last two hex digits of the id's text identify the
// transfer: n = 4 ends in "04".
TransferId hub_transfer(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x70;
  bytes[15] = n;
  return TransferId(bytes);
}

// The peer follows from the number modulo 3, so 1 and 4 both belong to "peer-1", 2 to "peer-2" and
// 3 to "peer-0". A reason of 255 stands for none.
TransferView hub_view(std::uint8_t n, Phase phase, bool incoming = true, std::uint8_t reason = 255) {
  TransferView view;
  view.peer = "peer-" + std::to_string(n % 3);
  view.name = "file-" + std::to_string(n) + ".txt";
  view.id = hub_transfer(n);
  view.size = 100;
  view.phase = phase;
  view.reason = reason;
  view.incoming = incoming;
  return view;
}

// A file-transfer engine whose views the test sets, recording what the hub asks of it.
class ScriptedEngine final : public SharingEngine {
 public:
  void set_accepting(bool accepting) const override { calls.push_back(accepting ? "accept on" : "accept off"); }
  void set_peers(PeerSet peers, std::uint8_t reason) const override {
    calls.push_back("peers " + std::to_string(peers.size()) + " reason " + std::to_string(reason));
  }
  std::expected<void, TransferError> accept_offer(std::string_view, const TransferId&,
                                            const std::filesystem::path&) const override {
    return {};
  }
  std::expected<void, TransferError> decline_offer(std::string_view, const TransferId&, std::uint8_t) const override {
    return {};
  }
  std::expected<void, TransferError> cancel(std::string_view peer, const TransferId& id) const override {
    // An id prints as 32 hex digits, so substr(30) keeps the last byte: transfer 2 of peer-2 is
    // recorded as "cancel peer-2 02".
    calls.push_back("cancel " + std::string(peer) + " " + id.to_string().substr(30));
    if (cancel_fails) return std::unexpected(TransferError{TransferError::Kind::UnknownTransfer});
    return {};
  }
  std::expected<void, TransferError> commit_result(std::string_view peer, const TransferId& id,
                                                   bool stored) const override {
    calls.push_back("commit " + std::string(peer) + " " + id.to_string().substr(30) + (stored ? " stored" : " lost"));
    return {};
  }
  std::vector<TransferView> transfers() const override { return views; }
  rt::Task<void> shutdown() override {
    calls.push_back("shutdown");
    co_return;
  }

  std::vector<TransferView> views;
  bool cancel_fails = false;
  // Mutable because the engine interface declares most of its requests const, and they still have
  // to be recorded.
  mutable std::vector<std::string> calls;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub_(SharingHub::create(std::nullopt, SharingVisibility::Visible, [this] { ++notified_; })) {}

  // Attaches the same engine under a new link number, replacing the link attached before, if there
  // is one. The receiver is kept in receivers_ so that the command channel stays open for the life
  // of the test.
  std::uint64_t attach(std::uint8_t flag = 1) {
    auto [commands, receiver] = rt::mpsc::channel<LinkCommand>(16);
    receivers_.push_back(std::move(receiver));
    return hub_->attach(engine_, std::move(commands), flag);
  }

  // The stream is a temporary, so the file is written and closed before the path is returned. The
  // name comes from storage, as the hub's callers would build it.
  fs::path make_part(std::uint8_t n) {
    const fs::path path = folder_ / storage::part_file_name(hub_transfer(n));
    std::ofstream(path) << "partial";
    return path;
  }

  // Keeps the snapshot's order, newest transfer first, so expected lists read from the highest
  // transfer number down. The local shared pointer keeps the snapshot alive during the loop.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> shown() const {  // (status, detail) per transfer
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
    const auto snapshot = hub_->snapshot();
    for (const auto& t : snapshot->transfers) out.emplace_back(t.status, t.detail);
    return out;
  }

  test_support::TemporaryFolder folder_{"hub-"};
  // Must stay declared before hub_: creating the hub already runs the callback once, and a later
  // initializer would set that count back to zero.
  int notified_ = 0;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::vector<rt::mpsc::Receiver<LinkCommand>> receivers_;
  std::shared_ptr<SharingHub> hub_;
};

// Only the Available state lists a member. It goes into both the list and the identity index so
// that the two agree; the other states leave both empty.
std::shared_ptr<const directory::DirectorySnapshot> hub_directory(directory::SharingState sharing) {
  auto snapshot = std::make_shared<directory::DirectorySnapshot>();
  snapshot->sharing = sharing;
  if (sharing == directory::SharingState::Available) {
    snapshot->members.push_back({"peer-1", "Laptop", {0}});
    snapshot->by_identity.emplace("peer-1", directory::MemberEntry{"Laptop", {0}});
  }
  return snapshot;
}

TEST_F(HubTest, TheSnapshotFollowsVisibilityAndTheLinksConnection) {
  // Creation itself publishes revision 1 and notifies once. Setting the visibility it already has
  // must do neither, while a real change does.
  EXPECT_EQ(hub_->snapshot()->revision, 1u);
  EXPECT_EQ(hub_->snapshot()->connection, 0);
  EXPECT_EQ(notified_, 1);
  hub_->set_visibility(SharingVisibility::Visible);
  EXPECT_EQ(hub_->snapshot()->revision, 1u);
  EXPECT_EQ(notified_, 1);
  hub_->set_visibility(SharingVisibility::Hidden);
  EXPECT_EQ(hub_->snapshot()->visibility, 1);
  EXPECT_EQ(notified_, 2);

  // An empty directory means none is published for that link. The last row shows that flag 0
  // outweighs an Available directory: the connection is 2 and its member stays out of the
  // snapshot.
  struct Step {
    std::uint8_t flag;
    std::optional<directory::SharingState> directory;
    std::uint8_t connection;
    std::size_t members;
  };
  const std::vector<Step> steps = {
      {1, std::nullopt, 1, 0},
      {1, directory::SharingState::Available, 5, 1},
      {1, directory::SharingState::DisabledOnHost, 4, 0},
      {1, directory::SharingState::UnavailableToRecipient, 3, 0},
      {0, directory::SharingState::Available, 2, 0},
  };
  for (const auto& step : steps) {
    const std::uint64_t link = attach(step.flag);
    if (step.directory) hub_->publish_directory(link, hub_directory(*step.directory));
    EXPECT_EQ(hub_->snapshot()->connection, step.connection);
    EXPECT_EQ(hub_->snapshot()->members.size(), step.members);
    // Detaching succeeds because this link is still the attached one, and leaves connection 6
    // until the next row attaches. Only mark_disconnected, after the loop, brings it back to 0.
    ASSERT_TRUE(hub_->detach(link, END_LINK_ENDED));
    EXPECT_EQ(hub_->snapshot()->connection, 6);
  }
  hub_->mark_disconnected();
  EXPECT_EQ(hub_->snapshot()->connection, 0);
}

TEST_F(HubTest, AnEndedLinkCannotChangeTheAttachedOne) {
  const std::uint64_t old_link = attach();
  const std::uint64_t link = attach();
  ASSERT_NE(old_link, link);
  // Set after both links attached and not reconciled by the live one. If the old link's reconcile
  // got through, this transfer would turn up in the snapshot.
  engine_->views = {hub_view(1, Phase::Transferring)};
  const std::uint64_t revision = hub_->snapshot()->revision;
  const int notified = notified_;
  EXPECT_FALSE(hub_->detach(old_link, END_LINK_ENDED));
  hub_->publish_directory(old_link, hub_directory(directory::SharingState::Available));
  EXPECT_TRUE(hub_->reconcile(old_link).empty());
  hub_->set_peers(old_link, PeerSet(), 2);
  EXPECT_FALSE(hub_->with_link(old_link, [](const SharingEngine& e) { e.set_accepting(false); }));
  EXPECT_FALSE(hub_->register_part(old_link, hub_transfer(1), {}));
  // Three of them rebuilt and notified; none touched the link or its engine.
  EXPECT_EQ(hub_->snapshot()->revision, revision + 3);
  EXPECT_EQ(notified_, notified + 3);
  EXPECT_EQ(hub_->snapshot()->connection, 1);
  EXPECT_TRUE(hub_->snapshot()->transfers.empty());
  EXPECT_TRUE(engine_->calls.empty());

  // Both links share one engine, so these calls show that the empty record above came from the old
  // link number and not from an engine that is out of reach.
  hub_->set_peers(link, PeerSet(), 3);
  EXPECT_TRUE(hub_->with_link(link, [](const SharingEngine& e) { e.set_accepting(true); }));
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"peers 0 reason 3", "accept on"}));
}

TEST_F(HubTest, AVerifiedDownloadIsSavedAndReportedAndUnfinishedOnesLeaveTheirPartFiles) {
  test_support::CapturedLog log("warn");
  const std::uint64_t link = attach();
  hub_->publish_directory(link, hub_directory(directory::SharingState::Available));
  // 1 is verified and saved, 2 fails while receiving, 3 is sent and refused.
  engine_->views = {hub_view(1, Phase::Transferring), hub_view(2, Phase::Transferring),
                    hub_view(3, Phase::Offering, false)};
  // Lets the hub track the transfers before part files are registered for them. They are first
  // seen in the order 1, 2, 3, so the snapshot lists 3, 2, 1.
  hub_->reconcile(link);
  ASSERT_TRUE(hub_->register_part(link, hub_transfer(1), {folder_.path(), make_part(1)}));
  ASSERT_TRUE(hub_->register_part(link, hub_transfer(2), {folder_.path(), make_part(2)}));
  EXPECT_EQ(hub_->snapshot()->transfers.size(), 3u);
  EXPECT_EQ(hub_->snapshot()->transfers[0].id, hub_transfer(3));  // newest first
  EXPECT_EQ(hub_->snapshot()->transfers[2].member_name, "Laptop");  // peer-1

  // The hub hands out the part path, folder, name and id, and the caller does the move on disk.
  // Its result then goes back through committed, which is what tells the engine. An unknown id
  // yields nothing.
  auto download = hub_->verified(link, hub_transfer(1));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->name, "file-1.txt");
  EXPECT_FALSE(hub_->verified(link, hub_transfer(9)));
  auto saved = storage::commit(download->part, download->folder, download->name, download->id);
  ASSERT_TRUE(saved);
  hub_->committed(link, hub_transfer(1), saved);
  hub_->committed(link, hub_transfer(9), saved);  // not tracked: nothing at all
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"commit peer-1 01 stored"}));

  // The engine now reports final phases. Listed newest first, 3 refused with reason 0 shows as (6,
  // 0), 2 failed with reason 4 as (8, 10), and 1 completed as (5, 255).
  engine_->views = {hub_view(1, Phase::Completed), hub_view(2, Phase::Failed, true, 4),
                    hub_view(3, Phase::Refused, false, 0)};
  // Reconcile returns the part paths to discard rather than a status. Transfer 1 is absent because
  // its part was already turned into the saved file.
  const auto discard = hub_->reconcile(link);
  EXPECT_EQ(discard, (std::vector<fs::path>{folder_ / storage::part_file_name(hub_transfer(2))}));
  const auto& transfers = hub_->snapshot()->transfers;
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[2].saved_path, *saved);
  EXPECT_EQ(shown(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{6, 0}, {8, 10}, {5, 255}}));

  // A save that failed, and one that finished after its link ended, are only logged.
  engine_->views = {hub_view(4, Phase::AwaitingCommit)};
  hub_->reconcile(link);
  hub_->committed(link, hub_transfer(4), std::unexpected(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(engine_->calls.back(), "commit peer-1 04 lost");
  hub_->detach(link, END_LINK_ENDED);
  hub_->committed(link, hub_transfer(1), saved);
  const auto lines = log.lines();
  // Exactly two: the failed save and the late one. The successful save, the untracked id 9 and the
  // discarded part of transfer 2 add no warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARN mesh_vpn::sharing::session a verified download could not be saved")) << lines[0];
  EXPECT_EQ(lines[1], "WARN mesh_vpn::sharing::session a download finished after its connection ended path=" +
                          saved->string());
}

// The newer transfer 2 ends with the forced detail 17 even though the engine still shows it as
// Offering, while transfer 1 takes the replaced link's 15. Both get status 8.
TEST_F(HubTest, ARetiredLinkRecordsItsTransfersAndDeletesItsPartFiles) {
  const std::uint64_t first = attach();
  engine_->views = {hub_view(1, Phase::Transferring), hub_view(2, Phase::Offering, false)};
  hub_->reconcile(first);
  const fs::path part = make_part(1);
  ASSERT_TRUE(hub_->register_part(first, hub_transfer(1), {folder_.path(), part}));
  // An introduction refused for the outgoing transfer forces its end code.
  hub_->fail_outgoing(first, hub_transfer(2), END_INTRODUCTION_REFUSED);
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"cancel peer-2 02"}));

  // Attaching is the only trigger here: with no detach or reconcile in between, it must close the
  // old link's transfers and remove the part file itself.
  attach();  // replaces the first link, which ends with code 15
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(shown(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{8, 17}, {8, 15}}));
}

// There are 33 transfers, one more than fit. Place depends on when a transfer was first seen, not
// on when it ended, so 0 drops out although it finishes last.
TEST_F(HubTest, TheHistoryKeepsTheThirtyTwoTransfersSeenLast) {
  const std::uint64_t link = attach();
  // Transfer 0 is seen first but ends last; 1 to 32 end at once.
  engine_->views.push_back(hub_view(0, Phase::Transferring));
  hub_->reconcile(link);
  engine_->views.clear();
  engine_->views.push_back(hub_view(0, Phase::Transferring));
  for (std::uint8_t n = 1; n <= 32; ++n) engine_->views.push_back(hub_view(n, Phase::Completed));
  hub_->reconcile(link);
  // The views hold just transfer 0 now, yet 1 to 32 stay listed: ended transfers live on in the
  // hub's history after the engine forgets them.
  engine_->views = {hub_view(0, Phase::Completed)};
  hub_->reconcile(link);
  const auto& transfers = hub_->snapshot()->transfers;
  ASSERT_EQ(transfers.size(), 32u);
  EXPECT_EQ(transfers.front().id, hub_transfer(32));
  EXPECT_EQ(transfers.back().id, hub_transfer(1));
  EXPECT_TRUE(std::ranges::none_of(transfers, [](const SharingTransfer& t) { return t.id == hub_transfer(0); }));
}

TEST(SharingTransferTest, StatusAndDetailFollowTheEnginesStateAndReason) {
  // An override_detail of 255 means none. An override ends a running transfer, so Transferring
  // with 15 gives (8, 15), but it does not touch a completed one: Completed with 17 stays (5,
  // 255). Failure reasons 0 and 1 swap with direction: reason 0 gives detail 6 when sending and 7
  // when receiving, and reason 1 the reverse.
  struct Case {
    Phase phase;
    bool incoming;
    std::uint8_t reason;
    std::uint8_t override_detail;
    std::uint8_t status;
    std::uint8_t detail;
  };
  const std::vector<Case> cases = {
      {Phase::Offering, false, 255, 255, 0, 255},      {Phase::AwaitingCommit, true, 255, 255, 4, 255},
      {Phase::Completed, true, 255, 17, 5, 255},       {Phase::Transferring, true, 255, 15, 8, 15},
      {Phase::Failed, false, 0, 255, 7, 6},            {Phase::Failed, true, 0, 255, 7, 7},
      {Phase::Failed, false, 1, 255, 7, 7},            {Phase::Failed, true, 1, 255, 7, 6},
      {Phase::Failed, true, 2, 255, 8, 8},             {Phase::Failed, true, 3, 255, 7, 9},
      {Phase::Failed, true, 4, 255, 8, 10},            {Phase::Failed, true, 5, 255, 8, 14},
      {Phase::Failed, true, 6, 255, 8, 13},            {Phase::Failed, true, 7, 255, 8, 12},
      {Phase::Failed, true, 8, 255, 8, 15},            {Phase::Refused, true, 0, 255, 6, 0},
      {Phase::Refused, true, 3, 255, 8, 3},            {Phase::Refused, true, 5, 255, 8, 5},
      {Phase::Refused, true, 6, 255, 8, 11},           {Phase::Refused, true, 8, 255, 8, 5},
  };
  for (const auto& c : cases) {
    TransferView view = hub_view(1, c.phase, c.incoming, c.reason);
    const auto shown = status::sharing_transfer(view, std::nullopt, c.override_detail, std::nullopt);
    EXPECT_EQ(shown.status, c.status) << static_cast<int>(c.phase) << " " << int(c.reason);
    EXPECT_EQ(shown.detail, c.detail) << static_cast<int>(c.phase) << " " << int(c.reason);
  }
  // The shown name must hold no slash, so it cannot be read as a path, whatever name the transfer
  // view carries.
  TransferView hostile = hub_view(1, Phase::Completed);
  hostile.name = "../../etc/passwd";
  EXPECT_EQ(status::sharing_transfer(hostile, std::nullopt, 255, std::nullopt).name.find('/'), std::string::npos);
}

}  // namespace
}  // namespace mesh_vpn::sharing
