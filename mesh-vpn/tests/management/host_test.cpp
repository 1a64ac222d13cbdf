// The management host on real files: on this platform every request is answered through
// the run loop with a signed refusal (info unsupported, begin without the root updater,
// transfer requests without a transfer), once per request with the replay window's nonce;
// with a root status of the test's own, one transfer from begin to its end by abort or by
// its deadline on the virtual clock.

#include <gtest/gtest.h>

#include <fstream>

#include "management/host.hpp"
#include "management_fixtures.hpp"
#include "platform/random.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::management::host {
namespace {

using rv::UpdateState;
namespace rt = platform::runtime;

// Stands in for the way back to the peer. It ignores the peer's text, appends the reply bytes in
// sending order and reports success, so a test can count the answers and pick one by its index.
struct RouteToTest final : receiver::ReplyRoute {
  std::vector<std::vector<std::uint8_t>> sent;
  rt::Task<VpnResult<void>> send_routed(std::string, std::vector<std::uint8_t> bytes) override {
    sent.push_back(std::move(bytes));
    co_return VpnResult<void>{};
  }
};

// Members are initialised in the order they are declared, and two of them read earlier ones: the
// key is made from parties, and compressed from executable. Moving either above its source would
// read an object that is not built yet.
struct ManagementHostFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"management-host-"};
  ManagementParties parties;
  std::shared_ptr<const relay_lib::crypto::SigningKey> key =
      std::make_shared<const relay_lib::crypto::SigningKey>(parties.host);
  // Random bytes barely shrink under gzip, so the artifact stays large enough for the two chunks,
  // 0 and 1, that the transfer test sends. Compressible content could fit into one chunk and leave
  // chunk 1 without data.
  std::vector<std::uint8_t> executable = [] {
    std::vector<std::uint8_t> bytes(60'000);
    platform::random_fill(bytes);
    return bytes;
  }();
  std::vector<std::uint8_t> compressed = gzip_member(executable);

  // Staging and inbox share the temporary folder, so the tests look there for both the staged
  // artifact and the health receipt. Without the root updater, root_status keeps its default, and
  // a begin is then answered with HelperUnavailable.
  Options options(bool with_root_updater) const {
    Options made;
    made.staging_directory = folder.path();
    made.inbox_directory = folder.path();
    if (with_root_updater) {
      // The record is the same at every call: it still reports 900 seconds remaining however far
      // the virtual clock has moved.
      made.root_status = []() -> rt::Task<updater_ipc::IoResult<rv::UpdateLifecycleRecord>> {
        rv::RootStatus status;
        status.state = 1;
        status.generation = 7;
        status.challenge = filled32(0x22);
        status.challenge_remaining_seconds = 900;
        co_return rv::UpdateLifecycleRecord{status};
      };
    }
    return made;
  }
  // The signed manifest of the test's artifact.
  std::vector<std::uint8_t> manifest_record() const {
    // The sizes, chunk count and hashes are replaced by those of the fixture's own bytes before
    // signing, because the signature has to cover the final values. The manifest is signed with
    // the admin's signing key, while the requests around it use the transport key.
    rv::ManagementBody body = parties.manifest_body();
    auto& manifest = std::get<rv::ArtifactManifest>(body.payload);
    manifest.compressed_size = compressed.size();
    manifest.uncompressed_size = executable.size();
    // Rounds up so that a partial last chunk is counted. With a chunk size of 100, 250 bytes give
    // (250 + 99) / 100 = 3 chunks, and 200 bytes give 299 / 100 = 2.
    manifest.total_chunks = static_cast<std::uint32_t>((compressed.size() + manifest.chunk_size - 1) / manifest.chunk_size);
    manifest.compressed_blake3 = platform::blake3::hash(compressed);
    manifest.executable_blake3 = platform::blake3::hash(executable);
    return ManagementParties::sign(body, parties.admin_signing);
  }
  // Signs the body and decodes it again, which yields the decoded form that process() takes. The
  // default nonce equals the one the transfer test passes to process(); the nonce is set before
  // signing so that the signature covers it.
  rv::SignedManagementRequest request(rv::ManagementPayload payload, std::uint64_t sequence = 1,
                                      std::optional<rv::Bytes32> nonce = filled32(0x77)) const {
    rv::ManagementBody body = parties.message(std::move(payload), sequence);
    body.boot_nonce = nonce;
    return *rv::codec::decode_signed_request(ManagementParties::sign(body, parties.admin_transport));
  }
  // Cuts one piece out of the compressed artifact. The sequence must lie inside the artifact: past
  // the end, the unsigned subtraction for the length would wrap. The digest has to be that of the
  // manifest the transfer was begun with, otherwise the piece does not belong to it.
  rv::ArtifactChunk chunk(const rv::Bytes32& digest, std::uint32_t sequence) const {
    const std::size_t offset = std::size_t{sequence} * rv::ARTIFACT_CHUNK_SIZE;
    // The last piece is shorter. With a chunk size of 100 and 250 bytes, sequence 2 starts at 200
    // and takes min(100, 50) = 50 bytes.
    const std::size_t length = std::min<std::size_t>(rv::ARTIFACT_CHUNK_SIZE, compressed.size() - offset);
    rv::ArtifactChunk piece;
    piece.transfer_id = filled32(0x21);
    piece.manifest_digest = digest;
    piece.sequence = sequence;
    piece.offset = offset;
    piece.data.assign(compressed.begin() + static_cast<std::ptrdiff_t>(offset),
                      compressed.begin() + static_cast<std::ptrdiff_t>(offset + length));
    piece.chunk_blake3 = platform::blake3::hash(piece.data);
    return piece;
  }
  static std::optional<ManagementRejection> rejection_of(const ManagementHost::Answer& answer) {
    if (const auto* code = std::get_if<ManagementRejection>(&answer)) return *code;
    return std::nullopt;
  }
  // Empty for a rejection and for any payload other than an UpdateAck. An empty optional is
  // unequal to every state, so a wrong kind of answer fails the comparison instead of throwing.
  static std::optional<UpdateState> state_of(const ManagementHost::Answer& answer) {
    const auto* payload = std::get_if<rv::ManagementPayload>(&answer);
    if (payload == nullptr || !std::holds_alternative<rv::UpdateAck>(*payload)) return std::nullopt;
    return std::get<rv::UpdateAck>(*payload).state;
  }
};

// Only the configured identity is changed; the key still belongs to the real host. The mismatch is
// reported by create(), before anything runs.
TEST_F(ManagementHostFixture, RefusesAConfigurationForAnotherHost) {
  auto config = parties.config();
  config.host_identity = *rv::HostIdentity::from_bytes(ManagementParties::bytes_of(parties.stranger));
  const auto refused = ManagementHost::create(config, key, options(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(rv::to_string(refused.error()), "management record targets another host");
}

// Five sends must leave five replies, in this order: info, begin, the repeated begin, resume, and
// info with a wrong nonce. The later checks rely on those indexes.
TEST_F(ManagementHostFixture, OnThisPlatformEveryRequestGetsItsSignedRefusalOnce) {
  auto made = ManagementHost::create(parties.config(), key, options(false));
  ASSERT_TRUE(made);
  auto route = std::make_shared<RouteToTest>();
  auto [records, lane_end] = rt::mpsc::channel<receiver::ReceivedPayload>(16);
  std::optional<receiver::Lane> lane(std::move(lane_end));
  auto attached = receiver::ManagementReceiver::attach(route, lane, parties.config());
  ASSERT_TRUE(attached);
  std::ofstream(folder / staging::ARTIFACT_NAME) << "left from an earlier run";

  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    auto running = rt::spawn(made->run(std::move(*attached), token));
    // Signs and queues one request, then polls for a new reply up to 100 times at 10 ms, so for at
    // most one second of virtual time. It returns without failing when no reply comes; the checks
    // on the reply count catch that. Waiting here keeps the replies in the order of the requests.
    const auto send = [&](rv::ManagementBody body) -> rt::Task<void> {
      auto sending = records.send({parties.transport_identity().to_text(),
                                   ManagementParties::sign(body, parties.admin_transport)});
      co_await std::move(sending);
      const std::size_t before = route->sent.size();
      for (int i = 0; i < 100 && route->sent.size() == before; ++i) {
        auto pause = rt::sleep(std::chrono::milliseconds(10));
        co_await pause;
      }
    };
    // The epoch opens with an info request without a nonce.
    rv::ManagementBody info = parties.message(rv::InfoRequest{}, 0);
    info.boot_nonce.reset();
    {
      auto sending_step = send(info);
      co_await std::move(sending_step);
    }
    CO_ASSERT_EQ(route->sent.size(), 1u);
    const auto first = *rv::codec::decode_signed_request(route->sent[0]);
    EXPECT_EQ(std::get<rv::Reject>(first.body.payload).rejection, ManagementRejection::UnsupportedPlatform);
    EXPECT_EQ(first.signer, ManagementParties::bytes_of(parties.host));
    EXPECT_EQ(first.body.request_id, info.request_id);
    CO_ASSERT_TRUE(first.body.boot_nonce.has_value());
    // The host's nonce is learned from its first reply. The later requests have to carry it to get
    // past the nonce check, as the stale request at the end shows.
    const rv::Bytes32 nonce = *first.body.boot_nonce;

    // Two signatures are nested here: the manifest is signed with the admin's signing key inside
    // the begin request, which send() signs with the transport key. Both bodies need the nonce
    // before they are signed.
    rv::ManagementBody manifest = parties.manifest_body();
    manifest.boot_nonce = nonce;
    rv::ManagementBody begin = parties.message(rv::BeginUpdate{ManagementParties::sign(manifest, parties.admin_signing)}, 1);
    begin.boot_nonce = nonce;
    {
      auto sending_step = send(begin);
      co_await std::move(sending_step);
    }
    {  // a retransmission: the same answer, not processed again
      auto sending_step = send(begin);
      co_await std::move(sending_step);
    }
    // The begin was refused, so the host holds no transfer under this id and answers a resume with
    // Restarted.
    rv::ManagementBody resume = parties.message(rv::ResumeUpdate{filled32(0x21), filled32(0x99)}, 2);
    resume.boot_nonce = nonce;
    {
      auto sending_step = send(resume);
      co_await std::move(sending_step);
    }
    // The sequence continues normally, leaving the nonce as the wrong part.
    rv::ManagementBody stale = parties.message(rv::InfoRequest{}, 3);
    stale.boot_nonce = filled32(0x55);
    {
      auto sending_step = send(stale);
      co_await std::move(sending_step);
    }
    CO_ASSERT_EQ(route->sent.size(), 5u);
    // std::get throws when the payload is not a Reject, so this also checks the kind of answer.
    const auto rejection = [&](std::size_t index) {
      return std::get<rv::Reject>(rv::codec::decode_signed_request(route->sent[index])->body.payload).rejection;
    };
    EXPECT_EQ(rejection(1), ManagementRejection::HelperUnavailable);
    // The whole records are compared, signature included, so a repeated request has to produce the
    // very same bytes.
    EXPECT_EQ(route->sent[2], route->sent[1]);
    EXPECT_EQ(rejection(3), ManagementRejection::Restarted);
    EXPECT_EQ(rejection(4), ManagementRejection::StaleBoot);
    // Even a refusal for a stale nonce carries the current one, from which the sender can pick up
    // again.
    EXPECT_EQ(rv::codec::decode_signed_request(route->sent[4])->body.boot_nonce, nonce);

    // Cancellation is the orderly end: the outer result tells that the spawned task finished, the
    // inner one that run() returned success.
    token.cancel();
    auto ended = co_await std::move(running);
    EXPECT_TRUE(ended && *ended);
  });
  EXPECT_FALSE(std::filesystem::exists(folder / staging::ARTIFACT_NAME));  // leftovers removed at the start
}

// Requests go straight to process(), without the lane and its receiver. The run loop starts only
// after the transfer has expired, so that the refusal and the removal can be observed separately.
TEST_F(ManagementHostFixture, ATransferRunsFromBeginToAbortOrExpiry) {
  auto made = ManagementHost::create(parties.config(), key, options(true));
  ASSERT_TRUE(made);
  ManagementHost& host = *made;
  const rv::TransportIdentity admin = parties.transport_identity();
  const rv::Bytes32 nonce = filled32(0x77);
  auto route = std::make_shared<RouteToTest>();
  auto [records, lane_end] = rt::mpsc::channel<receiver::ReceivedPayload>(4);
  std::optional<receiver::Lane> lane(std::move(lane_end));
  auto attached = receiver::ManagementReceiver::attach(route, lane, parties.config());
  ASSERT_TRUE(attached);
  // Each request lives here while the host processes it.
  std::optional<rv::SignedManagementRequest> asked;
  // A new call overwrites the stored request, so the previous answer must have been awaited before
  // the next question is asked.
  const auto ask = [&](rv::ManagementPayload payload) {
    asked = request(std::move(payload));
    return host.process(*asked, admin, nonce);
  };
  // The expected answer is either a state from an acknowledgement or a rejection; the loop chooses
  // its comparison by which of the two the variant holds.
  struct Step {
    std::string name;
    rv::ManagementPayload payload;
    std::variant<UpdateState, ManagementRejection> expected;
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto beginning = ask(rv::BeginUpdate{manifest_record()});
    const auto begun = co_await std::move(beginning);
    EXPECT_EQ(state_of(begun), UpdateState::Receiving);
    CO_ASSERT_TRUE(host.current_transfer().has_value());
    // A copy, because the abort below drops the transfer it is read from while later steps still
    // need the digest.
    const rv::Bytes32 digest = host.current_transfer()->manifest_record.digest();
    rv::ArtifactChunk unknown = chunk(digest, 0);
    unknown.transfer_id = filled32(0x42);
    // The steps share one host and depend on their order: chunk 1 completes what chunk 0 began,
    // the failed self-test leaves the transfer in place until the abort, and the last begin opens
    // the transfer that later expires.
    const std::vector<Step> steps = {
        {"second begin", rv::BeginUpdate{manifest_record()}, ManagementRejection::Busy},
        {"unknown transfer", unknown, ManagementRejection::TransferUnknown},
        {"other manifest", rv::ResumeUpdate{filled32(0x21), filled32(0x42)}, ManagementRejection::ManifestConflict},
        {"first chunk", chunk(digest, 0), UpdateState::Receiving},
        {"commit before staged", rv::CommitUpdate{filled32(0x21), digest}, ManagementRejection::Busy},
        // The last chunk finishes the artifact, whose self-test fails on this platform.
        {"last chunk", chunk(digest, 1), ManagementRejection::SelfTestFailed},
        {"chunk after failure", chunk(digest, 1), ManagementRejection::Busy},
        {"abort", rv::AbortUpdate{filled32(0x21), digest}, UpdateState::Aborted},
        {"resume after abort", rv::ResumeUpdate{filled32(0x21), digest}, ManagementRejection::Restarted},
        {"begin again", rv::BeginUpdate{manifest_record()}, UpdateState::Receiving},
    };
    for (const Step& step : steps) {
      auto asking = ask(step.payload);
      const auto answer = co_await std::move(asking);
      if (const auto* state = std::get_if<UpdateState>(&step.expected)) {
        EXPECT_EQ(state_of(answer), *state) << step.name;
      } else {
        EXPECT_EQ(rejection_of(answer), std::get<ManagementRejection>(step.expected)) << step.name;
      }
      // Checked inside the loop, since "begin again" opens a new transfer two steps later and
      // would hide whether the abort had cleared the old one.
      if (step.name == "abort") {
        EXPECT_FALSE(host.current_transfer());
        EXPECT_FALSE(std::filesystem::exists(folder / staging::ARTIFACT_NAME));
        EXPECT_EQ(host.last_terminal()->state, UpdateState::Aborted);
      }
    }

    // A transfer idle for its 300 s: refused at once, removed by the loop.
    auto idle = rt::sleep(std::chrono::seconds(300));
    co_await idle;
    // The run loop is not running yet, so process() itself has to notice the deadline.
    auto late = ask(rv::ResumeUpdate{filled32(0x21), digest});
    EXPECT_EQ(rejection_of(co_await std::move(late)), ManagementRejection::ChallengeExpired);

    rt::CancellationToken token;
    auto running = rt::spawn(host.run(std::move(*attached), token));
    // Gives the loop one virtual second to drop the expired transfer. Its final record says
    // TimedOut, whereas the late request was told ChallengeExpired.
    auto past = rt::sleep(std::chrono::seconds(1));
    co_await past;
    EXPECT_FALSE(host.current_transfer());
    EXPECT_EQ(host.last_terminal()->rejection, ManagementRejection::TimedOut);
    EXPECT_FALSE(std::filesystem::exists(folder / staging::ARTIFACT_NAME));
    // Without cancellation, a closed lane ends the host with an error.
    { auto closing = std::move(records); }
    auto ended = co_await std::move(running);
    // The task itself must have finished before its result is opened; the expected error sits in
    // the inner result, the one run() returned.
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(to_string(ended->error()), "service state error: management receiver closed");
  });
}

// A root status awaiting health makes run() write a signed receipt into the inbox folder at its
// start. The receipt must repeat the transfer id and health nonce of that status and carry the
// hash of the executable file.
TEST_F(ManagementHostFixture, AFreshlyAppliedUpdateIsProvedHealthyAtTheStart) {
  Options awaiting_health = options(false);
  awaiting_health.root_status = []() -> rt::Task<updater_ipc::IoResult<rv::UpdateLifecycleRecord>> {
    rv::RootStatus status;
    status.state = rv::ROOT_STATE_AWAITING_HEALTH;
    status.generation = 8;
    status.transfer_id = filled32(0x21);
    status.health_nonce = filled32(0x31);
    co_return rv::UpdateLifecycleRecord{status};
  };
  awaiting_health.executable = folder / "vantorel-host";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // host hashes it. The same text is hashed again in the check below.
  std::ofstream(awaiting_health.executable, std::ios::binary) << "the running executable";
  auto made = ManagementHost::create(parties.config(), key, awaiting_health);
  ASSERT_TRUE(made);
  auto route = std::make_shared<RouteToTest>();
  // The sending end is not used but has to stay alive: dropping it closes the lane, which can end
  // run() with an error.
  auto [records, lane_end] = rt::mpsc::channel<receiver::ReceivedPayload>(4);
  std::optional<receiver::Lane> lane(std::move(lane_end));
  auto attached = receiver::ManagementReceiver::attach(route, lane, parties.config());
  ASSERT_TRUE(attached);
  rt::CancellationToken token;
  token.cancel();  // the start's work is done before the loop looks at the token
  const auto ended = test_support::run_on_virtual_clock(made->run(std::move(*attached), token));
  ASSERT_TRUE(ended) << to_string(ended.error());

  std::ifstream in(folder / updater_ipc::HEALTH_RECEIPT_NAME, std::ios::binary);
  const std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(in), {}};
  const auto record = rv::decode_lifecycle_record(stored);
  ASSERT_TRUE(record);
  const auto* receipt = std::get_if<rv::SignedHostHealthReceipt>(&*record);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->transfer_id, filled32(0x21));
  EXPECT_EQ(receipt->health_nonce, filled32(0x31));
  EXPECT_EQ(receipt->host_identity, parties.host_identity());
  EXPECT_EQ(receipt->executable_blake3, platform::blake3::hash(platform::as_bytes("the running executable")));
  EXPECT_EQ(receipt->release_version, (rv::ReleaseVersion{0, 2, 30}));
}

}  // namespace
}  // namespace mesh_vpn::management::host
