/*
 * Receives a compressed artifact chunk by chunk into a staging directory and turns it into a
 * checked executable. StagedArtifact::create opens an empty artifact file, append accepts chunks
 * strictly in sequence, and the chunk that completes the compressed size triggers
 * validate_artifact and then a probe of the unpacked candidate. File writes, syncs and unlinks in
 * the coroutines run as blocking jobs. An empty Outcome means success throughout, and a set one
 * carries the rejection. Both files are created exclusively, so remove has to clear an old pair
 * before the directory can be used again.
 */
#include "management/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/runtime/blocking.hpp"

namespace mesh_vpn::management::staging {

namespace staging_detail {

namespace rt = platform::runtime;
constexpr auto STORAGE = ManagementRejection::StorageFailure;

// Reads up to `size` bytes, retrying interrupted calls; -1 on an error.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, into, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// Continues after short writes: if 6 of 10 bytes are taken, the next call starts at offset 6 with
// 4 left. An empty view succeeds without any call.
bool write_all(int fd, platform::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return false;  // a write that accepts no bytes is an error too
    written += static_cast<std::size_t>(step);
  }
  return true;
}

// The gzip stream of one artifact, freed on every way out.
struct Inflater {
  // Zeroed because zlib reads the allocator fields during initialisation, and null there selects
  // its default allocator.
  z_stream stream{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }  // gzip wrapper only
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  // A copy would make two destructors release the same zlib state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace staging_detail

Outcome remove_now(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so a removal can be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return staging_detail::STORAGE;
}

platform::runtime::Task<Outcome> remove_if_present(std::filesystem::path path) {
  auto job = platform::runtime::spawn_blocking([path = std::move(path)] { return remove_now(path); });
  auto joined = co_await std::move(job);
  // The join result is empty when the job itself did not complete, which is reported like a failed
  // unlink.
  if (!joined) co_return staging_detail::STORAGE;
  co_return *joined;
}

// Hashes exactly expected_size bytes from the handle's current position, so the caller passes a
// freshly opened file. The size is compared up front and again while reading, because the file may
// change after fstat.
std::expected<platform::blake3::Hash, ManagementRejection> hash_file(updater_ipc::FileHandle file,
                                                                     std::uint64_t expected_size) {
  if (expected_size > ARTIFACT_MAX_BYTES) return std::unexpected(ManagementRejection::Oversized);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(staging_detail::STORAGE);
  if (static_cast<std::uint64_t>(status.st_size) != expected_size) return std::unexpected(ManagementRejection::SizeMismatch);
  std::vector<std::uint8_t> buffer(READ_BUFFER_BYTES);
  platform::blake3::Hasher hasher;
  std::uint64_t left = expected_size;
  while (left > 0) {
    // Never asks for more than is left, so bytes beyond the expected size stay out of the digest.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t count = staging_detail::read_some(file.get(), buffer.data(), want);
    if (count < 0) return std::unexpected(staging_detail::STORAGE);
    // End of file with bytes still due means the file shrank after fstat.
    if (count == 0) return std::unexpected(ManagementRejection::SizeMismatch);
    hasher.update(platform::ByteView(buffer.data(), static_cast<std::size_t>(count)));
    left -= static_cast<std::uint64_t>(count);
  }
  const ssize_t extra = staging_detail::read_some(file.get(), buffer.data(), 1);
  if (extra < 0) return std::unexpected(staging_detail::STORAGE);
  if (extra > 0) return std::unexpected(ManagementRejection::SizeMismatch);  // the file grew
  return hasher.finalize();
}

// Checks the compressed digest first, then unpacks into a new candidate while hashing the output,
// and succeeds only if size, digest and stream length all match the manifest. A failure midway
// leaves the partial candidate on disk; StagedArtifact::remove deletes it. It blocks, so append
// calls it from a blocking job.
Outcome validate_artifact(const std::filesystem::path& artifact, const std::filesystem::path& candidate,
                          const ArtifactManifest& manifest) {
  using staging_detail::STORAGE;
  auto hashed_file = updater_ipc::open_regular(artifact);
  if (!hashed_file) return STORAGE;
  const auto digest = hash_file(std::move(*hashed_file), manifest.compressed_size);
  if (!digest) return digest.error();
  if (*digest != manifest.compressed_blake3) return ManagementRejection::ArtifactHashMismatch;

  // Opened again because the first handle was moved into hash_file and read to its end; unpacking
  // has to start at byte 0.
  auto compressed = updater_ipc::open_regular(artifact);
  if (!compressed) return STORAGE;
  // O_EXCL refuses an existing candidate, so output is never mixed with an earlier file's content.
  updater_ipc::FileHandle output(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!output) return STORAGE;
  if (::fchmod(output.get(), 0755) != 0) return STORAGE;  // the creation mask must not narrow it

  staging_detail::Inflater inflater;
  if (!inflater.ready) return ManagementRejection::CompressionInvalid;
  z_stream& stream = inflater.stream;
  std::array<std::uint8_t, COMPRESSED_READER_BYTES> input{};
  std::vector<std::uint8_t> unpacked(READ_BUFFER_BYTES);
  // With a size of 1000 the limit is 1001: once 1000 bytes are out there is still room for one
  // more, and if inflate fills it the total of 1001 is rejected below. The room therefore never
  // reaches zero inside the loop.
  const std::uint64_t limit = manifest.uncompressed_size + 1;  // output past the size is seen
  std::uint64_t total = 0;
  bool input_ended = false;
  platform::blake3::Hasher hasher;
  for (;;) {
    // Refills only once zlib has used up the previous input, since next_in still points into this
    // buffer.
    if (stream.avail_in == 0 && !input_ended) {
      const ssize_t count = staging_detail::read_some(compressed->get(), input.data(), input.size());
      if (count < 0) return ManagementRejection::CompressionInvalid;
      input_ended = count == 0;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(unpacked.size(), limit - total));
    stream.next_out = unpacked.data();
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return ManagementRejection::CompressionInvalid;
    // Z_BUF_ERROR alone only means that no progress was possible yet. With no input left and the
    // file at its end, the stream is truncated, and looping on would never finish.
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && input_ended) return ManagementRejection::CompressionInvalid;
    if (produced > 0) {
      total += produced;
      // Checked before the write, so no output beyond the declared size reaches the candidate.
      if (total > manifest.uncompressed_size) return ManagementRejection::SizeMismatch;
      hasher.update(platform::ByteView(unpacked.data(), produced));
      if (!staging_detail::write_all(output.get(), platform::ByteView(unpacked.data(), produced))) return STORAGE;
    }
    if (status == Z_STREAM_END) break;
  }
  if (total != manifest.uncompressed_size) return ManagementRejection::SizeMismatch;
  if (hasher.finalize() != manifest.executable_blake3) return ManagementRejection::ArtifactHashMismatch;
  // Bytes after the one gzip member.
  if (stream.total_in != manifest.compressed_size) return ManagementRejection::CompressionInvalid;
  // The file's content is synced before its directory entry, so success means that both were
  // flushed.
  if (::fsync(output.get()) != 0) return STORAGE;
  if (!updater_ipc::sync_directory(candidate.parent_path())) return STORAGE;
  return std::nullopt;
}

std::expected<StagedArtifact, ManagementRejection> StagedArtifact::create(const std::filesystem::path& directory,
                                                                          const ArtifactManifest& manifest) {
  const std::filesystem::path artifact = directory / ARTIFACT_NAME;
  updater_ipc::FileHandle file(::open(artifact.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(staging_detail::STORAGE);
  // Makes the new file's name durable before any chunk is accepted.
  if (!updater_ipc::sync_directory(directory)) return std::unexpected(staging_detail::STORAGE);
  return StagedArtifact(directory, manifest, std::move(file));
}

// Checks order, offset, hash and manifest before touching the file, so a rejected chunk changes
// nothing. The data view is read by a blocking job, so its bytes must stay alive until the task
// finishes.
platform::runtime::Task<Outcome> StagedArtifact::append(std::uint32_t sequence, std::uint64_t offset,
                                                        platform::ByteView data,
                                                        const relay_lib::vpn_management::Bytes32& chunk_blake3) {
  namespace rt = platform::runtime;
  using staging_detail::STORAGE;
  if (sequence > next_sequence_) co_return ManagementRejection::OutOfOrder;
  // With 1000-byte chunks, sequence 3 must come with offset 3000. The cast makes the
  // multiplication 64-bit, so large artifacts do not wrap.
  if (offset != static_cast<std::uint64_t>(sequence) * manifest_.chunk_size) co_return ManagementRejection::InvalidOffset;
  if (platform::blake3::hash(data) != chunk_blake3) co_return ManagementRejection::ChunkHashMismatch;
  if (!manifest_.validate_chunk(sequence, offset, data, chunk_blake3)) co_return ManagementRejection::SizeMismatch;
  // A resent chunk is acknowledged without a second write, which would append its bytes again and
  // spoil the file.
  if (sequence < next_sequence_) co_return std::nullopt;  // a repeat with the same content
  if (validated_) co_return ManagementRejection::OutOfOrder;

  auto writing = rt::spawn_blocking([fd = file_.get(), data] {
    return staging_detail::write_all(fd, data) && ::fdatasync(fd) == 0;
  });
  const auto written = co_await std::move(writing);
  if (!written || !*written) co_return STORAGE;
  // Progress advances only after the data is written and synced, so an accepted chunk is already
  // on disk.
  received_bytes_ += data.size();
  ++next_sequence_;
  if (received_bytes_ != manifest_.compressed_size) co_return std::nullopt;

  // The job gets its own copies of the directory and manifest and borrows only the descriptor,
  // which file_ keeps open.
  auto finishing = rt::spawn_blocking([fd = file_.get(), directory = directory_, manifest = manifest_]() -> Outcome {
    if (::fsync(fd) != 0) return STORAGE;
    return validate_artifact(directory / ARTIFACT_NAME, directory / CANDIDATE_NAME, manifest);
  });
  const auto finished = co_await std::move(finishing);
  if (!finished) co_return STORAGE;
  if (*finished) co_return *finished;
  if (!updater_ipc::probe_release(directory_ / CANDIDATE_NAME, manifest_)) co_return ManagementRejection::SelfTestFailed;
  // Set only after both validation and the probe succeed; from then on, new sequence numbers are
  // refused as out of order.
  validated_ = true;
  co_return std::nullopt;
}

platform::runtime::Task<Outcome> StagedArtifact::remove() {
  // Closing comes first, so no chunk can be appended after removal. If the artifact cannot be
  // unlinked, the candidate is left alone and that error is returned.
  file_.close();
  auto artifact = remove_if_present(directory_ / ARTIFACT_NAME);
  const Outcome first = co_await std::move(artifact);
  if (first) co_return first;
  auto candidate = remove_if_present(directory_ / CANDIDATE_NAME);
  co_return co_await std::move(candidate);
}

}  // namespace mesh_vpn::management::staging
