// Staging of a managed update on real files: chunks appended in order and refused with the
// first failing check, the finished artifact validated against its manifest and unpacked,
// every way an artifact is not what its manifest says, removal, and the root updater's
// inbox records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "management/staging.hpp"
#include "management_fixtures.hpp"
#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::management::staging {
namespace {

using relay_lib::vpn_management::Bytes32;

using management::gzip_member;

// A manifest signed by nobody in particular: staging reads only its sizes and digests.
ArtifactManifest blank_manifest() {
  const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  // The identity has to be a valid key, so one is generated. The other fields keep their defaults
  // until manifest_for fills in the sizes and digests.
  return ArtifactManifest{.admin_signing_identity = *rv::AdminSigningIdentity::from_bytes(key.verifying_key().as_bytes())};
}

ArtifactManifest manifest_for(const std::vector<std::uint8_t>& compressed, const std::vector<std::uint8_t>& executable) {
  ArtifactManifest manifest = blank_manifest();
  manifest.compressed_size = compressed.size();
  manifest.uncompressed_size = executable.size();
  manifest.chunk_size = rv::ARTIFACT_CHUNK_SIZE;
  // Division rounded up, so a partial last chunk counts. With a chunk size of 10, 21 bytes give
  // (21 + 9) / 10 = 3 chunks and 20 bytes give 2.
  manifest.total_chunks = static_cast<std::uint32_t>((compressed.size() + manifest.chunk_size - 1) / manifest.chunk_size);
  manifest.compressed_blake3 = platform::blake3::hash(compressed);
  manifest.executable_blake3 = platform::blake3::hash(executable);
  return manifest;
}

struct StagingFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"staging-"};
  // Random bytes barely compress, so the artifact spans three chunks.
  std::vector<std::uint8_t> executable = [] {
    std::vector<std::uint8_t> bytes(120'000);
    platform::random_fill(bytes);
    return bytes;
  }();
  // Members are initialised in the order they are declared: this one reads `executable`, and the
  // manifest reads both. Moving them would hash and measure vectors that do not exist yet.
  std::vector<std::uint8_t> compressed = gzip_member(executable);
  ArtifactManifest manifest = manifest_for(compressed, executable);

  platform::ByteView chunk(std::uint32_t sequence) const {
    // The sequence is widened before the multiplication. It must name an existing chunk: past the
    // end, the subtraction below would wrap and the view would leave the vector.
    const std::size_t offset = std::size_t{sequence} * manifest.chunk_size;
    return platform::ByteView(compressed).subspan(offset, std::min<std::size_t>(manifest.chunk_size,
                                                                                   compressed.size() - offset));
  }
  void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) const {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be read at once. An existing file is truncated.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  Outcome validate(const std::vector<std::uint8_t>& artifact, const ArtifactManifest& against) const {
    // validate_artifact refuses to write over an existing candidate, so the one from the previous
    // call has to go first or each later case would end in StorageFailure.
    std::filesystem::remove(folder / CANDIDATE_NAME);
    write(folder / ARTIFACT_NAME, artifact);
    return validate_artifact(folder / ARTIFACT_NAME, folder / CANDIDATE_NAME, against);
  }
};

TEST_F(StagingFixture, ChunksAreAppendedInOrderAndTheFinishedArtifactFailsItsSelfTestHere) {
  // The table below names chunks 0 to 2 and expects the third to finish the artifact, so a
  // different count would make its rows meaningless.
  ASSERT_EQ(manifest.total_chunks, 3u);
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    auto created = StagedArtifact::create(folder.path(), manifest);
    EXPECT_TRUE(created);
    // The folder already holds the staged file of the first call. The last line of this test shows
    // that the same call succeeds once that file is removed.
    EXPECT_EQ(StagedArtifact::create(folder.path(), manifest).error(), ManagementRejection::StorageFailure);
    StagedArtifact& staged = *created;
    // A copy of chunk 0 with one bit changed. It is paired with the digest of the real chunk, and
    // must outlive the table, whose rows hold views and not bytes.
    std::vector<std::uint8_t> altered(chunk(0).begin(), chunk(0).end());
    altered[0] ^= 1;
    // Its digest will be computed over these 100 bytes, so only the length is wrong.
    const platform::ByteView short_chunk = chunk(0).first(100);
    struct Row {
      std::uint32_t sequence;
      std::uint64_t offset;
      platform::ByteView data;
      Bytes32 digest;
      Outcome expected;
    };
    // The rows share one artifact, so their order matters. The first four are refused and leave it
    // waiting for chunk 0. Accepting that chunk moves the next sequence from 0 to 1, and its
    // repeat leaves it at 1. An altered repeat is still checked against its digest. Chunk 2
    // completes the file and starts validation, which ends at the self-test. Sequence 3 is then
    // the expected number, but no bytes are left for it.
    const std::vector<Row> rows = {
        {1, manifest.chunk_size, chunk(1), platform::blake3::hash(chunk(1)), ManagementRejection::OutOfOrder},
        {0, 1, chunk(0), platform::blake3::hash(chunk(0)), ManagementRejection::InvalidOffset},
        {0, 0, chunk(0), platform::blake3::hash(chunk(1)), ManagementRejection::ChunkHashMismatch},
        {0, 0, short_chunk, platform::blake3::hash(short_chunk), ManagementRejection::SizeMismatch},
        {0, 0, chunk(0), platform::blake3::hash(chunk(0)), std::nullopt},
        {0, 0, chunk(0), platform::blake3::hash(chunk(0)), std::nullopt},  // a repeat writes nothing
        {0, 0, altered, platform::blake3::hash(chunk(0)), ManagementRejection::ChunkHashMismatch},
        {1, manifest.chunk_size, chunk(1), platform::blake3::hash(chunk(1)), std::nullopt},
        {2, 2ull * manifest.chunk_size, chunk(2), platform::blake3::hash(chunk(2)), ManagementRejection::SelfTestFailed},
        {3, 3ull * manifest.chunk_size, {}, platform::blake3::hash({}), ManagementRejection::SizeMismatch},
    };
    for (const Row& row : rows) {
      auto appending = staged.append(row.sequence, row.offset, row.data, row.digest);
      // An empty outcome means the chunk was accepted.
      const Outcome outcome = co_await std::move(appending);
      EXPECT_EQ(outcome, row.expected) << "chunk " << row.sequence;
    }
    // The finished artifact was unpacked; its counts stay, so resending cannot complete it.
    EXPECT_EQ(staged.received_bytes(), compressed.size());
    // Neither the refused chunks nor the repeat were counted.
    EXPECT_EQ(staged.next_sequence(), 3u);
    EXPECT_FALSE(staged.validated());
    // The failed self-test does not delete the unpacked file. It stays until remove is called.
    EXPECT_EQ(std::filesystem::file_size(folder / CANDIDATE_NAME), executable.size());
    struct stat status {};
    ::stat((folder / CANDIDATE_NAME).c_str(), &status);
    // The mask drops the file type bits that st_mode also carries. The candidate has to be
    // executable to be run.
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    auto removing = staged.remove();
    EXPECT_EQ(co_await std::move(removing), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder / ARTIFACT_NAME));
    EXPECT_FALSE(std::filesystem::exists(folder / CANDIDATE_NAME));
    // Removing files that are already gone counts as success, so cleaning up twice does no harm.
    auto removing_again = staged.remove();
    EXPECT_EQ(co_await std::move(removing_again), std::nullopt);
    EXPECT_TRUE(StagedArtifact::create(folder.path(), manifest));
  });
}

TEST_F(StagingFixture, AnArtifactThatIsNotWhatItsManifestSaysIsRefused) {
  // The unchanged artifact passes here although the last append above ended in SelfTestFailed:
  // validate_artifact covers sizes, digests and unpacking, and the self-test is a separate step.
  EXPECT_EQ(validate(compressed, manifest), std::nullopt);
  std::vector<std::uint8_t> file;
  std::ifstream in(folder / CANDIDATE_NAME, std::ios::binary);
  // These iterators read raw characters without skipping white space, and the empty braces stand
  // for the end of the stream.
  file.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(file, executable);

  const auto with_trailer = gzip_member(executable, "xy");
  std::vector<std::uint8_t> longer = executable;
  // One byte more and, below, one byte less than the 120,000 the manifest promises. The
  // executable's digest would differ too, so SizeMismatch shows that the length is judged first.
  longer.push_back(7);
  const auto longer_gzip = gzip_member(longer);
  std::vector<std::uint8_t> shorter = executable;
  shorter.pop_back();
  const auto shorter_gzip = gzip_member(shorter);
  std::vector<std::uint8_t> corrupt = compressed;
  // The length stays the same and the announced digest is taken from the damaged bytes, so the
  // fault comes to light only while unpacking.
  corrupt[compressed.size() / 2] ^= 0xFF;
  // A gzip member ends with an 8-byte checksum and length. Dropping 20 bytes removes those and the
  // last 12 bytes of compressed data.
  const std::vector<std::uint8_t> cut(compressed.begin(), compressed.end() - 20);
  ArtifactManifest wrong_executable = manifest;
  // One changed bit in a digest leaves all sizes right, so only the hash comparison can fail. The
  // same is done below for the compressed file.
  wrong_executable.executable_blake3[0] ^= 1;
  ArtifactManifest wrong_compressed = manifest;
  wrong_compressed.compressed_blake3[0] ^= 1;

  // The manifest describes the altered artifact's own size and digest but the original executable.
  // The checks on the compressed file therefore pass, and the case reaches the unpacking it is
  // meant to test.
  const auto announced = [&](const std::vector<std::uint8_t>& artifact) {
    ArtifactManifest taken = manifest_for(artifact, executable);
    return taken;
  };
  struct Row {
    std::string name;
    std::vector<std::uint8_t> artifact;
    ArtifactManifest manifest;
    Outcome expected;
  };
  // In the last row the manifest is 20 bytes short and its digest is wrong as well. SizeMismatch
  // is expected, so the file size is compared before the digest.
  const std::vector<Row> rows = {
      {"bytes after the member", with_trailer, announced(with_trailer), ManagementRejection::CompressionInvalid},
      {"one byte longer", longer_gzip, announced(longer_gzip), ManagementRejection::SizeMismatch},
      {"one byte shorter", shorter_gzip, announced(shorter_gzip), ManagementRejection::SizeMismatch},
      {"corrupt", corrupt, announced(corrupt), ManagementRejection::CompressionInvalid},
      {"cut short", cut, announced(cut), ManagementRejection::CompressionInvalid},
      {"other executable", compressed, wrong_executable, ManagementRejection::ArtifactHashMismatch},
      {"other compressed file", compressed, wrong_compressed, ManagementRejection::ArtifactHashMismatch},
      {"file of another size", compressed, announced(cut), ManagementRejection::SizeMismatch},
  };
  for (const Row& row : rows) EXPECT_EQ(validate(row.artifact, row.manifest), row.expected) << row.name;

  // A leftover candidate is never overwritten.
  write(folder / ARTIFACT_NAME, compressed);
  // The artifact and manifest are good, so the one-byte candidate alone causes the refusal.
  // validate_artifact is called directly because the fixture's helper would delete that file.
  write(folder / CANDIDATE_NAME, {1});
  EXPECT_EQ(validate_artifact(folder / ARTIFACT_NAME, folder / CANDIDATE_NAME, manifest),
            ManagementRejection::StorageFailure);
}

TEST_F(StagingFixture, HashingRefusesOversizedAndMismatchedFiles) {
  write(folder / ARTIFACT_NAME, compressed);
  // The limit applies to the size the caller expects: the file itself is small, yet one byte above
  // the maximum is refused as Oversized.
  EXPECT_EQ(hash_file(*updater_ipc::open_regular(folder / ARTIFACT_NAME), ARTIFACT_MAX_BYTES + 1).error(),
            ManagementRejection::Oversized);
  EXPECT_EQ(hash_file(*updater_ipc::open_regular(folder / ARTIFACT_NAME), compressed.size() - 1).error(),
            ManagementRejection::SizeMismatch);
  // The file is opened anew for each call, so hashing starts at its first byte.
  EXPECT_EQ(*hash_file(*updater_ipc::open_regular(folder / ARTIFACT_NAME), compressed.size()),
            platform::blake3::hash(compressed));
  // A folder can be opened too, but it is refused here before any hashing.
  EXPECT_EQ(updater_ipc::open_regular(folder.path()).error().text, "update path is not a regular file");
}

TEST_F(StagingFixture, RecordsArePublishedWholeAndAPendingLeftoverStopsThem) {
  const rv::UpdateLifecycleRecord request = rv::ChallengeRequest{};
  // The record is written under the pending name and ends up under its final one, so a reader of
  // the final name does not meet half a record.
  ASSERT_TRUE(updater_ipc::publish_record(folder.path(), updater_ipc::APPLY_REQUEST_NAME, request));
  std::ifstream in(folder / updater_ipc::APPLY_REQUEST_NAME, std::ios::binary);
  const std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(rv::decode_lifecycle_record(stored), request);
  EXPECT_FALSE(std::filesystem::exists(folder / updater_ipc::PENDING_RECORD_NAME));

  // Imitates a publication that was interrupted before its record got its final name.
  write(folder / updater_ipc::PENDING_RECORD_NAME, {9});
  // A different kind of record is used, so that any write to the published file would show in the
  // comparison below.
  EXPECT_FALSE(updater_ipc::publish_record(folder.path(), updater_ipc::APPLY_REQUEST_NAME, rv::RootStatus{.generation = 2}));
  std::ifstream again(folder / updater_ipc::APPLY_REQUEST_NAME, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(again), {}), stored);
}

// These expectations hold only where the updater is not supported. The same lack explains why the
// last chunk in the first staging test ends in SelfTestFailed.
TEST(UpdaterOnThisPlatform, TheRootUpdaterAndTheSelfTestAreUnavailable) {
  const auto status = test_support::run_current_thread([]() { return updater_ipc::root_status(); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, updater_ipc::IoError::Kind::Unsupported);
  EXPECT_EQ(status.error().text, "VPN updater requires Linux");
  // The path does not exist, yet the error speaks of the platform: support is decided before the
  // file matters.
  EXPECT_EQ(updater_ipc::probe_release("/nonexistent", blank_manifest()).error().text,
            "candidate self-test is unsupported on this platform");
  EXPECT_EQ(updater_ipc::write_self_test().error().text, "VPN update self-test is unsupported on this platform");
}

}  // namespace
}  // namespace mesh_vpn::management::staging
