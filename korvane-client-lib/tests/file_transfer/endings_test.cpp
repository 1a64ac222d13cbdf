// How transfers end, on both sides: every way a transfer can end, what each side shows and
// what the peer is told, and what is left on disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "engine_pair.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Runs a sending engine (the device) against a receiving one (the host) over an impaired link in
// virtual time and checks where a transfer ends up. A test makes an offer, drives it to a chosen
// point with helpers that poll the host, causes the end, waits for the sides to report it, and
// compares phase, reason and file names. Parameterised suites run one body over a table of causes;
// single tests cover damaged data, a shrinking source, limits and taken names. Source and received
// file share one folder, so its listing shows what either side left behind. SLOW_SIZE transfers
// are long enough to be interrupted midway.
constexpr std::size_t SLOW_SIZE = 100 * CHUNK_BYTES;

// The optional is dereferenced unchecked, so the value must be one that from_value accepts.
TransferStop stop_of(std::uint8_t value) { return *TransferStop::from_value(value); }

// Polls the host until payload bytes are counted, so an end caused afterwards hits a transfer that
// is really under way and not one that was merely accepted. The lambda keeps references, so pair
// and id must outlive the returned task; callers await it at once.
Task<bool> receiving(EnginePair& pair, const TransferId& id) {
  return eventually(pair.host, [&pair, id] {
    auto view = pair.host.view(id);
    return view && view->phase == Phase::Transferring && view->bytes > 0;
  });
}

// Waits for the point between the digest check and the owner's answer. It looks for any verified
// id, not a given one, which is enough only while the pair carries a single transfer.
Task<bool> verified(EnginePair& pair) {
  return eventually(pair.host, [&pair] { return !pair.host.observer->verified_ids().empty(); });
}

// The end one side must show. Reason 0 is a real reason here, as in CancelledBySender, and does
// not mean that there is none; a completed transfer is compared with NO_REASON instead.
struct Ended {
  Phase phase;
  std::uint8_t reason;
};

struct EndingCase {
  // Becomes the test's name suffix, so it must be unique in the table and made of letters, digits
  // or underscores, as GoogleTest demands.
  std::string name;
  // Brings the transfer to the point of interest and ends it (or lets it end).
  std::function<Task<bool>(EnginePair&, const TransferId&)> act;
  // The two sides are listed apart because each is checked against its own engine's view; in the
  // present table they agree in each case.
  Ended device;
  Ended host;
};

class Endings : public ::testing::TestWithParam<EndingCase> {};

// Both ends are awaited before anything is compared, since one side learns of the end only after a
// frame has crossed the link. Cases whose act returns early, such as NoDecision, rely on that wait
// to run through the engine's time-out, which virtual time makes quick.
TEST_P(Endings, BothSidesShowTheEndAndNothingIsCommitted) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  // The body is a coroutine, where the plain return inside GoogleTest's ASSERT macros does not
  // compile, hence the CO_ASSERT forms. The lambda needs no capture because GetParam is static.
  runtime.block_on([]() -> Task<void> {
    const EndingCase& scenario = GetParam();
    EnginePair pair(impaired(20ms, 1'000'000));
    const TransferId id = pair.offer(pattern(SLOW_SIZE));
    // False means that the act could not bring the transfer to its point, so the checks below
    // would say nothing about the intended cause.
    CO_ASSERT_TRUE(co_await scenario.act(pair, id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    expect_final(pair.device, id, scenario.device.phase, scenario.device.reason);
    expect_final(pair.host, id, scenario.host.phase, scenario.host.reason);
    // Neither a received file nor a part file stays behind.
    EXPECT_EQ(pair.folder.names(), std::vector<std::string>{"source-file.bin"});
    // In the SenderStopped case the device's engine has already been shut down by now, so this
    // call relies on a second shutdown being harmless.
    co_await pair.shutdown();
  }());
}

// In each row the first pair is what the device shows and the second what the host shows. An end
// before acceptance gives Refused and one after it gives Failed. The same call can therefore end
// differently: the host's cancel gives Refused with 0 while the offer is undecided, but Failed
// with 1 once data flows.
INSTANTIATE_TEST_SUITE_P(
    Causes, Endings,
    ::testing::Values(
        EndingCase{"Declined",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); });
                     // The offer must have reached the host's observer first; before that the host
                     // has no transfer under this id to decline.
                     co_return pair.host.engine->decline_offer(DEVICE, id, stop_of(3)).has_value();
                   },
                   {Phase::Refused, 3},
                   {Phase::Refused, 3}},
        EndingCase{"CancelledWhileOffered",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); });
                     co_return pair.host.engine->cancel(DEVICE, id).has_value();
                   },
                   {Phase::Refused, 0},
                   {Phase::Refused, 0}},
        EndingCase{"CancelledByReceiver",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     // Short-circuits, so a failed accept is reported at once and does not wait
                     // for data that cannot come.
                     if (!co_await pair.accept(id) || !co_await receiving(pair, id)) co_return false;
                     co_return pair.host.engine->cancel(DEVICE, id).has_value();
                   },
                   {Phase::Failed, 1},
                   {Phase::Failed, 1}},
        EndingCase{"CancelledBySender",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     if (!co_await pair.accept(id) || !co_await receiving(pair, id)) co_return false;
                     co_return pair.device.engine->cancel(HOST, id).has_value();
                   },
                   {Phase::Failed, 0},
                   {Phase::Failed, 0}},
        EndingCase{"NotStored",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     // Waits for verification because a commit result is an answer to it; given
                     // earlier, it would be refused as an invalid state.
                     if (!co_await pair.accept(id) || !co_await verified(pair)) co_return false;
                     co_return pair.host.engine->commit_result(DEVICE, id, false).has_value();
                   },
                   {Phase::Failed, 6},
                   {Phase::Failed, 6}},
        EndingCase{"SenderLeftThePeerSet",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     if (!co_await pair.accept(id) || !co_await receiving(pair, id)) co_return false;
                     // An empty peer set drops the device from the host's peers in mid-transfer.
                     // The stop passed along is the reason for the transfers this ends, and the
                     // device is expected to show the same 2, so it is still told.
                     pair.host.engine->set_peers(PeerSet(), stop_of(2));
                     co_return true;
                   },
                   {Phase::Failed, 2},
                   {Phase::Failed, 2}},
        EndingCase{"SenderStopped",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> {
                     if (!co_await pair.accept(id) || !co_await receiving(pair, id)) co_return false;
                     // The cast only selects the overload for an rvalue; the engine object stays
                     // in the pair, and its view is still read afterwards for the final phase.
                     co_await std::move(*pair.device.engine).shutdown(stop_of(8));
                     co_return true;
                   },
                   {Phase::Failed, 8},
                   {Phase::Failed, 8}},
        EndingCase{"NoDecision", [](EnginePair&, const TransferId&) -> Task<bool> { co_return true; },
                   {Phase::Refused, 6},
                   {Phase::Refused, 6}},
        EndingCase{"NoCommit",
                   [](EnginePair& pair, const TransferId& id) -> Task<bool> { co_return co_await pair.accept(id); },
                   {Phase::Failed, 6},
                   {Phase::Failed, 6}}),
    [](const auto& info) { return info.param.name; });

// A link that rewrites the chunk with index 1 before it arrives.
std::optional<std::vector<std::uint8_t>> corrupt_second_chunk(const std::string&, const std::string&,
                                                              std::vector<std::uint8_t> bytes) {
  // Frames that do not decode, are not chunks or carry another index pass through unchanged.
  // Indexes count from 0, so index 1 is the second chunk. The function keeps no state, so a repeat
  // of that chunk is damaged in the same way and cannot repair the transfer.
  auto frame = wire::decode_transfer_frame(bytes);
  if (!frame) return bytes;
  const auto* chunk = std::get_if<wire::Chunk>(&frame->payload);
  if (chunk == nullptr || chunk->index != 1) return bytes;
  // Works on a copy, because the decoded chunk is read-only here. The chunk must hold more than
  // 100 bytes, which a full second chunk of the five-chunk test does.
  std::vector<std::uint8_t> data(chunk->data.begin(), chunk->data.end());
  // Flipping one bit always changes the byte, whatever the pattern put there, while the length
  // stays the same.
  data[100] ^= 0x01;
  flatbuffers::FlatBufferBuilder builder;
  // Encoding the frame afresh keeps it well formed with the same id and index, so the damage shows
  // in the contents and not as a broken frame.
  return wire::encode_transfer_frame(builder, wire::TypedTransferFrame{frame->transfer_id, wire::Chunk{1, data}}).value();
}

TEST(TransferFailures, ADigestMismatchEndsWithVerdict7AndCommitsNothing) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    // The rewriting hook has to be in place before the offer is made, so that no chunk can cross
    // the link undamaged. The log refers to the pair's link and is declared after the pair, so it
    // is destroyed first.
    FrameLog log(*pair.link, corrupt_second_chunk);
    const TransferId id = pair.offer(pattern(5 * CHUNK_BYTES));
    CO_ASSERT_TRUE(co_await pair.accept(id));
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    expect_final(pair.host, id, Phase::Failed, 7);
    expect_final(pair.device, id, Phase::Failed, 7);
    // The owner must never be asked to commit a file whose digest did not match, so no
    // verification may have been announced.
    EXPECT_TRUE(pair.host.observer->verified_ids().empty());
    EXPECT_EQ(pair.folder.names(), std::vector<std::string>{"source-file.bin"});
    co_await pair.shutdown();
  }());
}

TEST(TransferFailures, ASourceThatShrinksStopsTheTransferWithReason5) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms, 5'000'000));
    // The size must exceed what can be read before the cut. With the reader at most 16 chunks
    // ahead of the first chunk on the link, most of the 64 chunks are still unread when the file
    // shrinks.
    const TransferId id = pair.offer(pattern(64 * CHUNK_BYTES));
    const auto source = pair.folder / "source-file.bin";
    // Once the first chunk is on its way the file loses all but its first chunk; the reader
    // is at most 16 chunks ahead, so a later read finds the file too short.
    FrameLog log(*pair.link, [source](const std::string&, const std::string&, std::vector<std::uint8_t> bytes) {
      // Runs for frames in both directions and truncates again at later chunks, which changes
      // nothing because the file already has that size. The frame is examined before its bytes are
      // moved on.
      auto frame = wire::decode_transfer_frame(bytes);
      if (frame && std::holds_alternative<wire::Chunk>(frame->payload)) ::truncate(source.c_str(), CHUNK_BYTES);
      return std::optional(std::move(bytes));
    });
    CO_ASSERT_TRUE(co_await pair.accept(id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    // The sender finds the fault in its own file, yet the host must show the same 5, so the reason
    // has to travel in the stop.
    expect_final(pair.device, id, Phase::Failed, 5);
    expect_final(pair.host, id, Phase::Failed, 5);
    EXPECT_EQ(pair.folder.names(), std::vector<std::string>{"source-file.bin"});
    co_await pair.shutdown();
  }());
}

TEST(TransferFailures, OffersAreRefusedWith4WhileNotAcceptedAnd1AtCapacity) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    // Turned off before the offer is sent, so the host refuses it by itself without asking its
    // owner.
    pair.host.engine->set_accepting(false);
    const TransferId unwelcome = pair.offer(pattern(10), "unwelcome");
    CO_ASSERT_TRUE(co_await ended(pair.device, unwelcome));
    expect_final(pair.device, unwelcome, Phase::Refused, 4);

    // Two undecided offers of one peer fill its share; the third is refused with 1.
    pair.host.engine->set_accepting(true);
    const TransferId first = pair.offer(pattern(10), "first");
    const TransferId second = pair.offer(pattern(10), "second");
    // Both offers must have arrived before the third is sent, or the third might take one of the
    // two places. The count of exactly 2 also shows that the unwelcome offer never reached the
    // observer.
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return pair.host.observer->offers().size() == 2; }));
    const TransferId third = pair.offer(pattern(10), "third");
    CO_ASSERT_TRUE(co_await ended(pair.device, third));
    expect_final(pair.device, third, Phase::Refused, 1);
    // Refusing the third must not disturb the two that hold the places, and the refused one leaves
    // no entry in the host's list.
    EXPECT_EQ(pair.device.view(first)->phase, Phase::AwaitingDecision);
    EXPECT_EQ(pair.device.view(second)->phase, Phase::AwaitingDecision);
    EXPECT_FALSE(pair.host.view(third).has_value());
    co_await pair.shutdown();
  }());
}

TEST(TransferFailures, AnOfferToAPeerThatDoesNotKnowTheSenderTimesOutWith4) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    FrameLog log(*pair.link);
    // With the device removed from its peers, the host does not answer at all. The sender
    // therefore ends by its own time-out, which is Failed and not Refused.
    pair.host.engine->set_peers(PeerSet(), stop_of(2));
    const Instant offered = platform::runtime::now();
    const TransferId id = pair.offer(pattern(10));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    expect_final(pair.device, id, Phase::Failed, 4);
    // Exact equality holds because virtual time moves from one timer to the next and adds no
    // scheduling delay.
    EXPECT_EQ(platform::runtime::now() - offered, TransferTimings{}.offer_ack_timeout);
    // Sent at 0 s and repeated at 2, 6 and 14 s (a doubling time-out), never answered.
    EXPECT_EQ(log.count(DEVICE, OFFER), 4u);
    EXPECT_EQ(log.count(HOST, REFUSE) + log.count(HOST, OFFER_RECEIVED), 0u);
    co_await pair.shutdown();
  }());
}

TEST(TransferFailures, ACommitFindsItsNameTakenAndEndsNotStoredWithoutTouchingTheOtherFile) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    const TransferId id = pair.offer(pattern(2 * CHUNK_BYTES));
    CO_ASSERT_TRUE(co_await pair.accept(id));
    CO_ASSERT_TRUE(co_await verified(pair));
    const std::vector<std::uint8_t> theirs = {1, 2, 3};
    // Takes the destination's name after acceptance, when the check made by accept has already
    // passed. The commit itself must notice the file and must not replace it.
    write_file(pair.folder / "received-file.bin", theirs);
    // Success here only means that the answer was taken in a valid state. Whether the file got its
    // name is shown later by the final phase and reason.
    CO_ASSERT_TRUE(pair.host.engine->commit_result(DEVICE, id, true).has_value());
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    expect_final(pair.host, id, Phase::Failed, 6);
    expect_final(pair.device, id, Phase::Failed, 6);
    EXPECT_EQ(read_file(pair.folder / "received-file.bin"), theirs);
    // The listing also shows that the part file was removed after the failed commit.
    EXPECT_EQ(pair.folder.names(), (std::vector<std::string>{"received-file.bin", "source-file.bin"}));
    co_await pair.shutdown();
  }());
}

// What someone with write access to the folder may do to the part file between the
// verification and the commit. The file written must take the name or nothing may, and the
// sender learns which; neither a link's target nor a file put in the part file's place is
// ever touched.
struct Plant {
  std::string name;
  // Acts on the part file; `outside` is a file in another folder.
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& part,
                     const std::filesystem::path& outside)>
      act;
  // Whether the commit must still succeed; it selects the phase and the reason expected on both
  // sides.
  bool stored;
  std::vector<std::string> left;  // besides the part file's name and the source
};

class PlantedPartFiles : public ::testing::TestWithParam<Plant> {};

TEST_P(PlantedPartFiles, CommitTheFileWrittenOrNothing) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    const Plant& plant = GetParam();
    EnginePair pair(impaired(10ms));
    // Lies outside the transfer's folder, so a write or a delete that followed a planted link
    // would show in this file.
    TemporaryFolder elsewhere("file-transfer-outside-");
    const std::vector<std::uint8_t> secret = {5, 4, 3, 2, 1};
    write_file(elsewhere / "secret", secret);
    const auto contents = pattern(3 * CHUNK_BYTES + 5);
    const TransferId id = pair.offer(contents);
    CO_ASSERT_TRUE(co_await pair.accept(id));
    CO_ASSERT_TRUE(co_await verified(pair));
    std::string part_name;
    // The engine picks the part file's name on this path, so it is found by its suffix. The search
    // must come before the plant, which may move the file away.
    for (const auto& name : pair.folder.names()) {
      if (name.ends_with(".part")) part_name = name;
    }
    CO_ASSERT_TRUE(!part_name.empty());
    plant.act(pair.folder.path(), pair.folder / part_name, elsewhere / "secret");
    // symlink_status looks at the name itself and does not follow a link, so a planted link is
    // recorded as a link. Type and contents are noted before the commit for comparison afterwards.
    const auto planted = std::filesystem::symlink_status(pair.folder / part_name).type();
    const auto planted_contents = read_file(pair.folder / part_name);

    CO_ASSERT_TRUE(pair.host.engine->commit_result(DEVICE, id, true).has_value());
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    const Phase phase = plant.stored ? Phase::Completed : Phase::Failed;
    const std::uint8_t reason = plant.stored ? NO_REASON : stop_reason::NOT_STORED;
    expect_final(pair.host, id, phase, reason);
    expect_final(pair.device, id, phase, reason);
    if (plant.stored) {
      // Rules out that the planted link was renamed into place: it would read like a file but
      // would not be a regular one.
      EXPECT_EQ(std::filesystem::symlink_status(pair.folder / "received-file.bin").type(),
                std::filesystem::file_type::regular);
      EXPECT_TRUE(read_file(pair.folder / "received-file.bin") == contents);
    }
    // What was put in the part file's place, and what a link points to, are left as they were.
    EXPECT_EQ(std::filesystem::symlink_status(pair.folder / part_name).type(), planted);
    EXPECT_TRUE(read_file(pair.folder / part_name) == planted_contents);
    EXPECT_EQ(read_file(elsewhere / "secret"), secret);
    std::vector<std::string> left = plant.left;
    // Each plant puts something under the part file's name, and it must survive the commit. That
    // name is not known beforehand, so the list is sorted to match the order of the folder's
    // listing.
    left.push_back(part_name);
    left.push_back("source-file.bin");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(pair.folder.names(), left);
    co_await pair.shutdown();
  }());
}

// The outcome turns on whether the file that was written still has a name. Removing it, or
// renaming another file over it, takes its last name away, and the commit must end as not stored.
// Moving it aside keeps it alive, so the commit succeeds and leaves it under moved-aside as well
// as received-file.bin.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedPartFiles,
    ::testing::Values(
        Plant{"RemovedForALinkOutside",
              [](const auto&, const auto& part, const auto& outside) {
                std::filesystem::remove(part);
                std::filesystem::create_symlink(outside, part);
              },
              false,
              {}},
        Plant{"AnotherFileRenamedOverIt",
              [](const auto& folder, const auto& part, const auto&) {
                write_file(folder / "planted", {9, 9, 9});
                std::filesystem::rename(folder / "planted", part);
              },
              false,
              {}},
        Plant{"MovedAsideForALinkOutside",
              [](const auto& folder, const auto& part, const auto& outside) {
                std::filesystem::rename(part, folder / "moved-aside");
                std::filesystem::create_symlink(outside, part);
              },
              true,
              {"moved-aside", "received-file.bin"}}),
    [](const auto& info) { return info.param.name; });

TEST(TransferFailures, AcceptRefusesADestinationThatExistsEvenAsALink) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    const TransferId id = pair.offer(pattern(10));
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); }));
    write_file(pair.folder / "elsewhere", {7});
    // The name is taken by a link, not by a regular file. Accept must treat the link itself as an
    // existing entry and must not open its target for writing.
    std::filesystem::create_symlink(pair.folder / "elsewhere", pair.folder / "received-file.bin");
    auto accepted = pair.host.engine->accept_offer(DEVICE, id, pair.folder / "received-file.bin");
    CO_ASSERT_TRUE(!accepted.has_value());
    EXPECT_EQ(to_string(accepted.error()), "file access failed: File exists");
    EXPECT_EQ(read_file(pair.folder / "elsewhere"), std::vector<std::uint8_t>{7});
    // A failed accept does not use up the offer, which stays undecided at the host.
    EXPECT_EQ(pair.host.view(id)->phase, Phase::AwaitingDecision);
    co_await pair.shutdown();
  }());
}

// An owner that names the part file and moves it into place itself: the engine creates it
// locked, gives it no name of its own on a stored commit, and removes it on every other end.
struct OwnedPartEnd {
  std::string name;
  bool moved;           // the owner renames the part file before it answers
  bool stored;          // the owner's answer
  bool cancelled;       // the sender cancels while the file is received, before any answer
  Phase phase;
  std::uint8_t reason;
};

class OwnedPartFiles : public ::testing::TestWithParam<OwnedPartEnd> {};

TEST_P(OwnedPartFiles, OneRenameByTheOwnerOrNoFileLeft) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    const OwnedPartEnd& end = GetParam();
    // The cancelled case needs a transfer still running when the cancel comes, so it gets a link
    // limit and the large size. The others only have to finish, and their 5 extra bytes give a
    // short last chunk.
    EnginePair pair(impaired(10ms, end.cancelled ? 64 * CHUNK_BYTES : 0));
    const auto contents = pattern(end.cancelled ? SLOW_SIZE : 3 * CHUNK_BYTES + 5);
    const TransferId id = pair.offer(contents);
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); }));
    const auto part = pair.folder / ".owned.part";
    CO_ASSERT_TRUE(pair.host.engine->accept_offer_part(DEVICE, id, part).has_value());
    {
      // Locked from the start: another holder cannot take the lock.
      const int other = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
      CO_ASSERT_TRUE(other >= 0);
      // flock ties a lock to the open file description, so a separate open conflicts even within
      // one process. LOCK_NB makes the attempt fail at once where it would otherwise block the
      // only thread.
      EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
      ::close(other);
    }
    if (end.cancelled) {
      CO_ASSERT_TRUE(co_await receiving(pair, id));
      CO_ASSERT_TRUE(pair.device.engine->cancel(HOST, id).has_value());
    } else {
      CO_ASSERT_TRUE(co_await verified(pair));
      // The rename comes before the answer, as the answer tells the engine that the file is
      // already in place. Renaming changes only the name, so the file the engine holds open is the
      // same one.
      if (end.moved) std::filesystem::rename(part, pair.folder / "kept.bin");
      CO_ASSERT_TRUE(pair.host.engine->commit_result(DEVICE, id, end.stored).has_value());
    }
    CO_ASSERT_TRUE(co_await ended(pair.host, id));
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    expect_final(pair.host, id, end.phase, end.reason);
    std::vector<std::string> left = {"source-file.bin"};
    if (end.moved) {
      // Inserted in front because the listing is compared in sorted order and kept.bin comes
      // before source-file.bin. A leftover .owned.part would make the comparison fail in each
      // case.
      left.insert(left.begin(), "kept.bin");
      EXPECT_TRUE(read_file(pair.folder / "kept.bin") == contents);
    }
    EXPECT_EQ(pair.folder.names(), left);
    co_await pair.shutdown();
  }());
}

// The three flags are moved, stored and cancelled, in that order. In the cancelled row the first
// two play no part, since the transfer ends before the owner is asked.
INSTANTIATE_TEST_SUITE_P(
    Ends, OwnedPartFiles,
    ::testing::Values(OwnedPartEnd{"MovedAndStored", true, true, false, Phase::Completed, NO_REASON},
                      OwnedPartEnd{"NotStored", false, false, false, Phase::Failed, stop_reason::NOT_STORED},
                      OwnedPartEnd{"CancelledBySender", false, false, true, Phase::Failed, stop_reason::CANCELLED}),
    [](const auto& info) { return info.param.name; });

TEST(TransferFailures, AcceptIntoAPartFileRefusesOneThatExists) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    const TransferId id = pair.offer(pattern(10));
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); }));
    // The existing file belongs to somebody else as far as the engine knows, so it must be neither
    // truncated nor removed when the accept fails.
    write_file(pair.folder / ".taken.part", {7});
    auto accepted = pair.host.engine->accept_offer_part(DEVICE, id, pair.folder / ".taken.part");
    CO_ASSERT_TRUE(!accepted.has_value());
    EXPECT_EQ(to_string(accepted.error()), "file access failed: File exists");
    EXPECT_EQ(read_file(pair.folder / ".taken.part"), std::vector<std::uint8_t>{7});
    EXPECT_EQ(pair.host.view(id)->phase, Phase::AwaitingDecision);
    co_await pair.shutdown();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
