#pragma once
// Staging of one managed update: the administrator's chunks are appended in order to the
// compressed artifact "update.gz" in the staging directory; the finished artifact is checked
// against its signed manifest (size and BLAKE3 of the compressed file, one gzip member
// unpacked to exactly the announced size with the announced BLAKE3, nothing after it) into
// the executable candidate "vantorel-host.candidate", whose self-test must then pass. Files
// are created exclusively and never rewritten, so a leftover makes the next creation fail
// until it is removed. Every failure is a rejection code; the management host decides which
// of them end the transfer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "management/updater_ipc.hpp"
#include "platform/blake3.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/vpn_management/error.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace mesh_vpn::management::staging {

using relay_lib::vpn_management::ArtifactManifest;
using relay_lib::vpn_management::ManagementRejection;

inline constexpr std::string_view STAGING_DIRECTORY = "/var/lib/vantorel-host";
inline constexpr std::string_view ARTIFACT_NAME = "update.gz";
inline constexpr std::string_view CANDIDATE_NAME = "vantorel-host.candidate";
// The largest file hash_file reads.
inline constexpr std::uint64_t ARTIFACT_MAX_BYTES = 268'435'456;
inline constexpr std::size_t READ_BUFFER_BYTES = 65'536;
inline constexpr std::size_t COMPRESSED_READER_BYTES = 8'192;

// No rejection, or the rejection code.
using Outcome = std::optional<ManagementRejection>;

class StagedArtifact {
 public:
  // Creates "update.gz" exclusively (0600) and syncs the directory; StorageFailure otherwise.
  static std::expected<StagedArtifact, ManagementRejection> create(const std::filesystem::path& directory,
                                                                   const ArtifactManifest& manifest);

  // Appends one chunk: in order, at its offset, with its digest and the manifest's length.
  // A repeated chunk is checked again and accepted without writing. The last chunk finishes
  // the artifact: validation, then the candidate's self-test.
  platform::runtime::Task<Outcome> append(std::uint32_t sequence, std::uint64_t offset, platform::ByteView data,
                                          const relay_lib::vpn_management::Bytes32& chunk_blake3);
  // Closes the file and removes "update.gz", then the candidate.
  platform::runtime::Task<Outcome> remove();

  std::uint64_t received_bytes() const { return received_bytes_; }
  std::uint32_t next_sequence() const { return next_sequence_; }
  bool validated() const { return validated_; }
  const ArtifactManifest& manifest() const { return manifest_; }

 private:
  StagedArtifact(std::filesystem::path directory, ArtifactManifest manifest, updater_ipc::FileHandle file)
      : directory_(std::move(directory)), manifest_(manifest), file_(std::move(file)) {}

  std::filesystem::path directory_;
  ArtifactManifest manifest_;
  updater_ipc::FileHandle file_;
  std::uint64_t received_bytes_ = 0;
  std::uint32_t next_sequence_ = 0;
  bool validated_ = false;
};

// Removes the file; an absent file is success, any other failure StorageFailure.
Outcome remove_now(const std::filesystem::path& path);
// The same on the blocking pool.
platform::runtime::Task<Outcome> remove_if_present(std::filesystem::path path);
// Checks "update.gz" against the manifest and unpacks it into the candidate (blocking).
Outcome validate_artifact(const std::filesystem::path& artifact, const std::filesystem::path& candidate,
                          const ArtifactManifest& manifest);
// BLAKE3 of exactly `expected_size` bytes of the file; the handle is closed on every outcome.
std::expected<platform::blake3::Hash, ManagementRejection> hash_file(updater_ipc::FileHandle file,
                                                                     std::uint64_t expected_size);

}  // namespace mesh_vpn::management::staging
