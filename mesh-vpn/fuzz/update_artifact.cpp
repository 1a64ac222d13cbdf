// A managed update's artifact comes from an administrator, who may send any bytes that match
// the digest they signed. The input is the artifact file; its manifest announces the
// input's own size and digest and an unpacked size taken from its first 4 bytes, so the
// gzip decoder itself is what is exercised. Whatever validates unpacked to exactly the
// announced size; nothing unpacks past it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "management/staging.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace staging = mesh_vpn::management::staging;
  namespace rv = relay_lib::vpn_management;
  if (size < 5) return 0;
  std::uint32_t announced = 0;
  std::memcpy(&announced, data, sizeof announced);
  announced = announced % (1u << 20) + 1;  // at most 1 MiB unpacked
  const platform::ByteView artifact(data + 4, size - 4);

  // One folder for the process, removed when it exits.
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("update-artifact-fuzz-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder scratch;
  const std::filesystem::path& folder = scratch.path;
  static const auto signer = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  rv::ArtifactManifest manifest{.admin_signing_identity =
                                    *rv::AdminSigningIdentity::from_bytes(signer.verifying_key().as_bytes())};
  manifest.compressed_size = artifact.size();
  manifest.uncompressed_size = announced;
  manifest.compressed_blake3 = platform::blake3::hash(artifact);

  const auto file = folder / staging::ARTIFACT_NAME;
  const auto candidate = folder / staging::CANDIDATE_NAME;
  std::filesystem::remove(candidate);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(artifact.data()), static_cast<std::streamsize>(artifact.size()));
  const auto outcome = staging::validate_artifact(file, candidate, manifest);
  std::error_code ignored;
  const auto written = std::filesystem::file_size(candidate, ignored);
  if (!ignored && written > announced) __builtin_trap();
  // Only the executable digest is wrong when nothing else is.
  if (!outcome) __builtin_trap();
  if (*outcome == rv::ManagementRejection::ArtifactHashMismatch && written != announced) __builtin_trap();
  return 0;
}
