/*
 * Runs a whole SharingLink on a virtual clock between doubles for the engine and the mesh, and
 * checks what the link asks of both. Input enters through the directory lane with frames from the
 * host, through the observer with engine events, and through the hub with visibility and
 * introduction requests. Results show in one shared journal, in the routed requests and in the
 * hub's snapshot. The usual scenario starts the link, settles, empties the journal, acts, settles
 * again, then cancels the token and awaits the task. The last tests take the observer, the
 * recorded end and the real engine starter on their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../device_registry/registry_fixtures.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "sharing/link.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::sharing::link {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using device_registry::testing::identity_of;
using korvane_client_lib::file_transfer::Phase;
using ::mesh_vpn::directory::Directory;
using ::mesh_vpn::directory::DirectoryMember;
using ::mesh_vpn::directory::IntroductionOutcome;
using ::mesh_vpn::directory::IntroductionRefusal;
using ::mesh_vpn::directory::SharingState;

// Device 0 is the Home host, device 1 this member; the others are members by number.
std::string link_member(std::uint32_t n) { return identity_of(n); }
// Turns an identity back into its short number for the journal by trying devices 0 to 15. An
// identity outside that range is written as it is, so an unexpected member still shows in a failed
// comparison.
std::string link_name(std::string_view identity) {
  for (std::uint32_t n = 0; n < 16; ++n) {
    if (identity_of(n) == identity) return "m" + std::to_string(n);
  }
  return std::string(identity);
}

// The journal prints only the last byte of an id, so link_transfer(5) appears there as "5".
TransferId link_transfer(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x11;
  bytes[15] = n;
  return TransferId(bytes);
}

// The engine and the mesh write what they are asked into one journal, so the order of the
// two shows.
class LinkEngineDouble final : public SharingEngine {
 public:
  explicit LinkEngineDouble(std::vector<std::string>& journal) : journal_(journal) {}
  void set_accepting(bool accepting) const override { journal_.push_back(accepting ? "accepting" : "not accepting"); }
  // Writes the members by ascending device number, whatever order the set has, so expected lines
  // can be fixed text. The mesh double, by contrast, keeps the order it is given.
  void set_peers(PeerSet peers, std::uint8_t reason) const override {
    std::string line = "peers";
    for (std::uint32_t n = 0; n < 16; ++n) {
      if (peers.contains(identity_of(n))) line += " m" + std::to_string(n);
    }
    journal_.push_back(line + " reason " + std::to_string(reason));
  }
  // Journals the request before answering, so an accept that is refused through accept_error still
  // leaves its line. Tests rely on that to see an accept followed by a decline.
  std::expected<void, TransferError> accept_offer(std::string_view, const TransferId& id,
                                                  const fs::path& part) const override {
    journal_.push_back("accept " + std::to_string(id.bytes()[15]) + " " + part.filename().string());
    if (accept_error) return std::unexpected(*accept_error);
    return {};
  }
  std::expected<void, TransferError> decline_offer(std::string_view, const TransferId& id,
                                                   std::uint8_t reason) const override {
    journal_.push_back("decline " + std::to_string(id.bytes()[15]) + " reason " + std::to_string(reason));
    return {};
  }
  std::expected<void, TransferError> cancel(std::string_view, const TransferId& id) const override {
    journal_.push_back("cancel " + std::to_string(id.bytes()[15]));
    return {};
  }
  std::expected<void, TransferError> commit_result(std::string_view, const TransferId& id, bool stored) const override {
    journal_.push_back("commit " + std::to_string(id.bytes()[15]) + (stored ? " stored" : " lost"));
    return {};
  }
  std::vector<TransferView> transfers() const override { return views; }
  rt::Task<void> shutdown() override {
    journal_.push_back("shutdown");
    co_return;
  }

  std::vector<TransferView> views;
  std::optional<TransferError> accept_error;

 private:
  // Refers to the fixture's journal, which outlives the engine. As a reference it can also be
  // appended to from the const overrides.
  std::vector<std::string>& journal_;
};

class LinkMeshDouble final : public SharingMesh {
 public:
  explicit LinkMeshDouble(std::vector<std::string>& journal) : journal_(journal) {}
  std::string local_identity() const override { return link_member(1); }
  // Stands for the check that a frame came over the live Home session. While session_ended is set
  // it fails, and the link has to drop the frame.
  VpnResult<void> bind_home_endpoint(std::string_view, const AuthenticatedEndpoint&) const override {
    if (session_ended) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    return {};
  }
  // Writes the members in the order received, which exposes how the link sorts them.
  VpnResult<void> set_sharing_access(std::vector<std::string> members) override {
    std::string line = "access";
    for (const auto& m : members) line += " " + link_name(m);
    journal_.push_back(line);
    return {};
  }
  VpnResult<void> invalidate_peer_session(std::string_view peer) override {
    journal_.push_back("invalidate " + link_name(peer));
    return {};
  }
  // Requests are kept apart from the journal, so a journal expected to be empty says nothing about
  // introductions; those are counted through this list.
  rt::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) override {
    requests.emplace_back(std::move(target), std::move(payload));
    co_return VpnResult<void>();
  }

  bool session_ended = false;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> requests;

 private:
  std::vector<std::string>& journal_;
};

class LinkTest : public ::testing::Test {
 protected:
  // Holds the test's handles to one running link. It must outlive the task, since the engine
  // starter writes to it by reference; that is why tests await the task before the Running goes
  // out of scope.
  struct Running {
    std::shared_ptr<LinkEngineDouble> engine;
    std::shared_ptr<LinkMeshDouble> mesh;
    std::shared_ptr<TransferObserver> observer;
    std::optional<rt::mpsc::Sender<mesh::ReceivedPayload>> directory_lane;
    std::shared_ptr<std::atomic<std::uint64_t>> revision;
    std::shared_ptr<LinkEnd> end;
    std::shared_ptr<telemetry::Telemetry> status = telemetry::Telemetry::create(rt::clock());
    rt::CancellationToken token;
    std::optional<rt::JoinHandle<VpnResult<void>>> task;
  };

  // Builds a link from host, hub, mesh double and lane, then spawns it. With engine_starts false
  // the starter returns an error in place of an engine, which the link has to report as its own
  // result.
  void start(Running& running, bool engine_starts = true) {
    running.engine = std::make_shared<LinkEngineDouble>(journal_);
    running.mesh = std::make_shared<LinkMeshDouble>(journal_);
    auto [lane_tx, lane_rx] = rt::mpsc::channel<mesh::ReceivedPayload>(16);
    running.directory_lane.emplace(std::move(lane_tx));
    SharingLink link{.host = link_member(0), .hub = hub_, .mesh = running.mesh, .directory_lane = std::move(lane_rx)};
    // The link hands its observer to the starter, and this is where the test gets hold of it. It
    // is null until the spawned task has run, so tests settle before they use it.
    link.start_engine = [&running, engine_starts](std::shared_ptr<TransferObserver> observer)
        -> std::expected<std::shared_ptr<SharingEngine>, std::string> {
      if (!engine_starts) return std::unexpected(std::string("InvalidTimings"));
      running.observer = std::move(observer);
      return running.engine;
    };
    // The shared counters have to be copied out before the link is moved into its task on the way
    // to run.
    running.revision = link.directory_revision;
    running.end = link.end;
    running.task.emplace(rt::spawn(SharingLink::run(std::move(link), running.token, running.status)));
  }

  // Ten milliseconds of virtual time give the link's task a chance to handle what was just sent.
  // Assertions made without it would look at the state before the link had acted.
  static rt::Task<void> settle() { co_await rt::sleep(std::chrono::milliseconds(10)); }

  static mesh::ReceivedPayload from_host(std::vector<std::uint8_t> bytes) {
    mesh::ReceivedPayload payload{link_member(0), std::move(bytes), AuthenticatedEndpoint{}};
    return payload;
  }

  // Encodes a directory as the host would send it. Pointers are collected in a second loop, once
  // the list is complete, because growing the vector would move the members and leave earlier
  // pointers dangling.
  static std::vector<std::uint8_t> directory_frame(std::uint64_t revision, std::vector<std::uint32_t> members,
                                                   SharingState sharing = SharingState::Available) {
    std::vector<DirectoryMember> listed;
    for (auto n : members) listed.push_back({link_member(n), "Member " + std::to_string(n), {0}});
    std::vector<const DirectoryMember*> pointers;
    for (const auto& m : listed) pointers.push_back(&m);
    flatbuffers::FlatBufferBuilder builder;
    return ::mesh_vpn::directory::encode_directory(builder, revision, sharing, pointers).value();
  }

  // Returns the lines and leaves the journal empty, so a later expectation covers only what
  // happened since the previous call.
  std::vector<std::string> take_journal() { return std::exchange(journal_, {}); }

  test_support::TemporaryFolder folder_{"link-"};
  std::vector<std::string> journal_;
  // Starts Hidden, which is why the first line a started link writes is "not accepting". Declared
  // after the folder it is given, so it is destroyed before the folder.
  std::shared_ptr<SharingHub> hub_ = SharingHub::create(folder_.path(), SharingVisibility::Hidden, nullptr);
};

TEST_F(LinkTest, AnEngineThatCannotStartLeavesTheHubUnattached) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    start(running, false);
    auto ended = co_await std::move(*running.task);
    CO_ASSERT_TRUE(ended.has_value());
    CO_ASSERT_TRUE(!ended->has_value());
    EXPECT_EQ(to_string(ended->error()), "configuration error: file transfer engine rejected: InvalidTimings");
  });
  // Still the revision and connection the hub was created with: the link must not attach before it
  // has an engine.
  EXPECT_EQ(hub_->snapshot()->revision, 1u);
  EXPECT_EQ(hub_->snapshot()->connection, 0);
}

// Adding members grants mesh access first and then tells the engine; removing them goes the other
// way round. In either direction the engine has no peer that the mesh does not admit.
TEST_F(LinkTest, DirectoriesFromTheHostNarrowThePeersBeforeTheAccessWhenMembersLeave) {
  const auto listing = directory_frame(3, {2, 3});
  const auto without_three = directory_frame(4, {2});
  test_support::CapturedLog log("warn,mesh_vpn::sharing::link=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    start(running);
    co_await settle();
    EXPECT_EQ(take_journal(), std::vector<std::string>{"not accepting"});
    hub_->set_visibility(SharingVisibility::Visible);
    co_await settle();
    EXPECT_EQ(take_journal(), std::vector<std::string>{"accepting"});

    // Frames the link must not take.
    mesh::ReceivedPayload stranger{link_member(5), listing, AuthenticatedEndpoint{}};
    co_await running.directory_lane->send(std::move(stranger));
    running.mesh->session_ended = true;
    co_await running.directory_lane->send(from_host(listing));
    // The flag is read when the link handles the frame, not when the test sends it, so it must
    // stay set until the link has run.
    co_await settle();
    running.mesh->session_ended = false;
    std::vector<std::uint8_t> garbage(40, 0x5a);
    co_await running.directory_lane->send(from_host(std::move(garbage)));
    co_await settle();
    EXPECT_TRUE(take_journal().empty());
    // One each for the wrong sender, the ended session and the undecodable bytes. The revision
    // stays 0, so revision 3 can still be accepted afterwards.
    EXPECT_EQ(running.status->snapshot().dropped, 3u);
    EXPECT_EQ(running.revision->load(), 0u);

    co_await running.directory_lane->send(from_host(listing));
    co_await settle();
    // Access lists members sorted by identity, and identities need not sort like device numbers,
    // so the expected text depends on comparing the two. The peers line is built by number and is
    // fixed.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"access " + std::string(link_member(2) < link_member(3) ? "m2 m3" : "m3 m2"),
                                                        "peers m2 m3 reason 2"}));
    EXPECT_EQ(running.revision->load(), 3u);
    EXPECT_EQ(hub_->snapshot()->connection, 5);
    EXPECT_EQ(hub_->snapshot()->members.size(), 2u);

    co_await running.directory_lane->send(from_host(listing));  // same revision: stale
    co_await running.directory_lane->send(from_host(without_three));
    co_await settle();
    // Only revision 4 leaves a trace; the repeated 3 adds no line. Member 3 is removed from the
    // engine, then from the access list, and finally its existing session is invalidated.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"peers m2 reason 2", "access m2", "invalidate m3"}));

    running.token.cancel();
    // Cancelling is a normal end: the task finishes with success, and the engine is shut down
    // before it returns.
    auto ended = co_await std::move(*running.task);
    EXPECT_TRUE(ended && *ended);
    EXPECT_EQ(take_journal(), std::vector<std::string>{"shutdown"});
  });
  EXPECT_EQ(hub_->snapshot()->connection, 6);
  const auto lines = log.lines();
  // Counts lines containing a text anywhere, so that other debug output of the link does not
  // disturb the checks. The three frames dropped for different causes must each be logged once.
  const auto count = [&](std::string_view text) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_EQ(count("reason=sender is not the Home host"), 1);
  EXPECT_EQ(count("reason=frame arrived on an ended Home session"), 1);
  EXPECT_EQ(count("WARN mesh_vpn::sharing::link Home directory frame rejected"), 1);
}

TEST_F(LinkTest, IntroductionsAreResentUntilAnsweredAndARefusalFailsTheTransfer) {
  test_support::CapturedLog log("warn,mesh_vpn::sharing::link=info");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    start(running);
    co_await settle();
    for (std::uint8_t n = 1; n <= 5; ++n) {
      TransferView view;
      view.peer = link_member(2);
      view.name = "f";
      view.id = link_transfer(n);
      view.phase = Phase::Offering;
      running.engine->views.push_back(view);
    }
    // Makes the link read the engine's views, so the hub already knows the five transfers when
    // introductions are requested for them.
    running.observer->changed();
    co_await settle();
    take_journal();
    // Later waits are measured from this moment, not from the last settle, so the short settles in
    // between do not shift the resend times.
    const platform::Instant began = rt::now();
    // True for the fifth as well: the call only reports that the request was passed to the link.
    // Whether there is room for it is decided afterwards and shows as a cancel.
    for (std::uint8_t n = 1; n <= 5; ++n) EXPECT_TRUE(hub_->request_introduction(link_member(2), link_transfer(n)));
    co_await settle();
    // The fifth finds four pending and fails at once.
    EXPECT_EQ(take_journal(), std::vector<std::string>{"cancel 5"});
    CO_ASSERT_EQ(running.mesh->requests.size(), 4u);
    std::vector<::mesh_vpn::directory::IntroductionRequestId> ids;
    for (const auto& [target, bytes] : running.mesh->requests) {
      EXPECT_EQ(target, link_member(0));
      // Decoding with this member as the sender checks that the host could read the request, and
      // yields the id that an answer has to carry.
      auto request = ::mesh_vpn::directory::decode_for_host(bytes, link_member(1));
      CO_ASSERT_TRUE(request.has_value());
      ids.push_back(request->request_id);
    }
    // 1 is refused, 2 granted; 3 and 4 get no answer.
    auto refused = ::mesh_vpn::directory::encode_introduction_result(ids[0], {IntroductionRefusal::TargetUnavailable});
    auto granted = ::mesh_vpn::directory::encode_introduction_result(ids[1], {});
    co_await running.directory_lane->send(from_host(std::move(*refused)));
    co_await running.directory_lane->send(from_host(std::move(*granted)));
    co_await settle();
    // The refusal cancels its transfer in the engine. The grant writes nothing, since transfer 2
    // simply goes on.
    EXPECT_EQ(take_journal(), std::vector<std::string>{"cancel 1"});

    co_await rt::sleep_until(began + std::chrono::milliseconds(4'100));
    // Four first requests plus two resends for each of the two unanswered ones: 4 + 2 * 2 = 8.
    // Transfers 1 and 2 have their answers and are not asked for again.
    EXPECT_EQ(running.mesh->requests.size(), 8u);  // 3 and 4 twice more
    co_await rt::sleep_until(began + std::chrono::milliseconds(6'100));
    EXPECT_EQ(running.mesh->requests.size(), 8u);
    EXPECT_TRUE(take_journal().empty());  // an expiry fails nothing
    running.token.cancel();
    co_await std::move(*running.task);
  });
  const auto lines = log.lines();
  // One line each for transfers 3 and 4, which shows that their requests were given up and not
  // merely waiting for another resend.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("INFO mesh_vpn::sharing::link Home host did not answer an "
                                                         "introduction request transfer=");
                                  }),
            2);
}

TEST_F(LinkTest, VerifiedDownloadsAreSavedAndUnfinishedOnesRemovedWhenTheLinkEnds) {
  const fs::path saved_part = folder_ / storage::part_file_name(link_transfer(1));
  const fs::path open_part = folder_ / storage::part_file_name(link_transfer(2));
  std::ofstream(saved_part) << "whole";
  std::ofstream(open_part) << "half";
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    start(running);
    co_await settle();
    for (std::uint8_t n = 1; n <= 2; ++n) {
      TransferView view;
      view.peer = link_member(2);
      view.name = "report.pdf";
      view.id = link_transfer(n);
      // Transfer 1 has all its bytes and waits to be saved, while 2 is still receiving. The two
      // therefore take different ways out when the link ends.
      view.phase = n == 1 ? Phase::AwaitingCommit : Phase::Transferring;
      view.incoming = true;
      running.engine->views.push_back(view);
    }
    running.observer->changed();
    co_await settle();
    // A fresh hub gives its first link the number 1. The link keeps its number to itself, so the
    // test has to rely on this.
    const std::uint64_t link_id = 1;
    EXPECT_TRUE(hub_->register_part(link_id, link_transfer(1), {folder_.path(), saved_part}));
    EXPECT_TRUE(hub_->register_part(link_id, link_transfer(2), {folder_.path(), open_part}));
    take_journal();
    running.observer->verified(link_transfer(1));
    // The save has to be finished before the token is cancelled, or the link's end would compete
    // with it. The commit line then proves that the engine was told.
    co_await rt::sleep(std::chrono::milliseconds(100));
    EXPECT_EQ(take_journal(), std::vector<std::string>{"commit 1 stored"});
    running.token.cancel();
    co_await std::move(*running.task);
  });
  // The part's content is found under the transfer's own name, and the part file itself is gone,
  // so the save moved it and did not leave a second copy.
  std::ifstream saved(folder_ / "report.pdf");
  std::string text;
  saved >> text;
  EXPECT_EQ(text, "whole");
  EXPECT_FALSE(fs::exists(saved_part));
  EXPECT_FALSE(fs::exists(open_part));  // removed when the link ended
}

// Who accepts an offer and what is refused: the link accepts each offer the engine admitted
// into a part file of the downloads folder, once, while the member is visible; it declines
// while hidden, without a downloads folder, or when the engine has no room.
TEST_F(LinkTest, OffersAreAcceptedIntoAPartFileOnlyWhileVisibleAndOnce) {
  using Kind = TransferError::Kind;
  // An empty refused lets the engine take the offer. The journal shows whether the engine was
  // asked at all: hidden declines with reason 4 and never reaches accept, whereas a full engine is
  // asked first and the decline with reason 1 follows. InvalidState gets no decline, because that
  // offer has already ended. Only a successful accept leaves a registered part.
  struct Case {
    std::string name;
    bool visible;
    bool has_folder;
    std::optional<Kind> refused;
    std::vector<std::string> journal;  // after the offer was seen twice
    bool registered;
  };
  const std::string part = storage::part_file_name(link_transfer(1));
  const std::vector<Case> cases = {
      {"visible", true, true, std::nullopt, {"accept 1 " + part}, true},
      {"hidden", false, true, std::nullopt, {"decline 1 reason 4"}, false},
      {"no downloads folder", true, false, std::nullopt, {"decline 1 reason 6"}, false},
      {"engine full", true, true, Kind::Capacity, {"accept 1 " + part, "decline 1 reason 1"}, false},
      {"part file not creatable", true, true, Kind::Io, {"accept 1 " + part, "decline 1 reason 6"}, false},
      {"offer ended meanwhile", true, true, Kind::InvalidState, {"accept 1 " + part}, false},
  };
  // A regular file in the place of a parent folder: nothing can be created beneath it, which gives
  // the cases without a downloads folder a path that is sure to fail.
  std::ofstream(folder_ / "plain-file") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    // A new hub for each case, so nothing carries over and the link attached in it is again number
    // 1, as the verified call below expects.
    hub_ = SharingHub::create(c.has_folder ? folder_.path() : folder_ / "plain-file" / "Downloads",
                              c.visible ? SharingVisibility::Visible : SharingVisibility::Hidden, nullptr);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      Running running;
      start(running);
      co_await settle();
      take_journal();
      // Has to be set before the offer is announced, since the engine double reads it at the
      // moment it is asked to accept.
      if (c.refused) running.engine->accept_error = TransferError{*c.refused, EACCES};
      TransferView offer;
      offer.peer = link_member(2);
      offer.name = "notes.txt";
      offer.id = link_transfer(1);
      offer.phase = Phase::AwaitingDecision;
      offer.incoming = true;
      running.engine->views.push_back(offer);
      // The announcement carries no details, yet the journal names transfer 1: the link takes the
      // offer from the engine's views, and the event only prompts it to look.
      running.observer->offer_received({});
      co_await rt::sleep(std::chrono::milliseconds(100));
      running.observer->changed();  // still undecided in the engine's views: not decided again
      co_await rt::sleep(std::chrono::milliseconds(100));
      EXPECT_EQ(take_journal(), c.journal);
      // Serves as a probe: the hub returns a download only if a part file was registered for this
      // transfer, and its path must lie in the downloads folder.
      const auto download = hub_->verified(1, link_transfer(1));
      EXPECT_EQ(download.has_value(), c.registered);
      if (download) {
        EXPECT_EQ(download->part, folder_ / part);
      }
      running.token.cancel();
      co_await std::move(*running.task);
    });
  }
}

// Nothing reads the channel during the loop, so four ids fill it and the fifth finds no room. The
// observer must not block its caller, so it logs and gives up that id.
TEST(LinkObserverTest, AFifthVerifiedDownloadWaitingIsLoggedAndDropped) {
  test_support::CapturedLog log("warn");
  auto [tx, rx] = rt::mpsc::channel<TransferId>(VERIFIED_CAPACITY);
  LinkObserver observer(std::move(tx));
  for (std::uint8_t n = 1; n <= 5; ++n) observer.verified(link_transfer(n));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN mesh_vpn::sharing::link a verified download could not be queued for saving"});
  // The four accepted ids are still there in the order they were verified; the failed fifth
  // displaced none of them.
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(rx.try_recv(), link_transfer(n));
}

TEST(LinkEndTest, OnlyTheFirstEndCountsAndRefusedAccessHasItsOwnCode) {
  const VpnResult<void> denied = std::unexpected(
      VpnError::home_rejected(home::HomeRejectionReason::access_denied(std::nullopt), "refused"));
  const VpnResult<void> busy = std::unexpected(
      VpnError::home_rejected(home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::Busy), "busy"));
  const VpnResult<void> other = std::unexpected(VpnError::state("stopped"));
  // Holds a pointer so that the results above can be reused after the loop. They must outlive the
  // table.
  struct Case {
    const VpnResult<void>* result;
    std::uint8_t end;
  };
  // Default construction is the success value, so this is a link that ended without an error. It
  // still counts as code 15.
  const VpnResult<void> clean;
  for (const auto& c : std::vector<Case>{{&denied, 16}, {&busy, 15}, {&other, 15}, {&clean, 15}}) {
    // A new object for each case, since a recorded end is final. It reads 15 even before anything
    // is recorded, so a link that records nothing has a valid code.
    LinkEnd end;
    EXPECT_EQ(end.end(), 15);
    end.record(*c.result);
    EXPECT_EQ(end.end(), c.end);
  }
  test_support::CapturedLog log("warn,mesh_vpn::sharing::link=debug");
  LinkEnd end;
  end.record(denied);
  // The later success must not replace the denied access: the code stays 16 and the second attempt
  // only leaves a debug line.
  end.record(clean);
  EXPECT_EQ(end.end(), 16);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG mesh_vpn::sharing::link Home sharing link end was already recorded"});
}

TEST(LinkEngineTest, TheLinksEngineStartsWithItsTimingsAndStops) {
  EXPECT_TRUE(link_timings().valid());
  EXPECT_EQ(link_timings().ack_delay, std::chrono::milliseconds(40));
  EXPECT_EQ(link_timings().publish_interval, std::chrono::milliseconds(250));
  // A network on which sending fails and no upload rate is assigned. That is enough here, because
  // the engine is started and stopped without a transfer.
  class NoNetwork final : public korvane_client_lib::file_transfer::TransferNetwork {
   public:
    rt::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> send_live_session(
        std::string, std::string, std::vector<std::uint8_t>) override {
      co_return std::unexpected(korvane_client_lib::file_transfer::NetworkSendError::send("no network"));
    }
    std::optional<std::uint64_t> assigned_upload_rate(std::string_view) const override { return std::nullopt; }
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto [frames_tx, frames_rx] = rt::mpsc::channel<InboundFrame>(4);
    // The starter owns the receiving end of the frame lane and can pass it on just once, so it
    // yields one engine. The second call must return an error, not an engine that would never get
    // a frame.
    auto starter = engine_starter(std::make_shared<NoNetwork>(), link_member(1), std::move(frames_rx));
    auto [verified_tx, verified_rx] = rt::mpsc::channel<TransferId>(VERIFIED_CAPACITY);
    auto engine = starter(std::make_shared<LinkObserver>(std::move(verified_tx)));
    CO_ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE((*engine)->transfers().empty());
    EXPECT_FALSE(starter(nullptr).has_value());  // the lane went to the first engine
    // Awaited while the runtime is still running, so that the engine's own work has ended before
    // the channels and the network go away.
    co_await (*engine)->shutdown();
  });
}

}  // namespace
}  // namespace mesh_vpn::sharing::link
