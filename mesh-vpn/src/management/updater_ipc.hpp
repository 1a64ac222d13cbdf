#pragma once
// The host's side of the root updater, a separate privileged service that replaces the
// installed executable: lifecycle records published into its inbox directory (an exclusive
// temporary file, synced, renamed into place, the directory synced), its root status, and
// the candidate's self-test. On this platform no root updater exists: the status query and
// the self-test fail with their fixed texts and the candidate is never started.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/runtime/task.hpp"
#include "relay_lib/vpn_management/update_lifecycle.hpp"

namespace mesh_vpn::management::updater_ipc {

inline constexpr std::string_view INBOX_DIRECTORY = "/var/lib/vantorel-host-update/inbox";
inline constexpr std::string_view PENDING_RECORD_NAME = "record.pending";
inline constexpr std::string_view APPLY_REQUEST_NAME = "request.kmvu";
inline constexpr std::string_view HEALTH_RECEIPT_NAME = "health.kmvu";

struct IoError {
  enum class Kind : std::uint8_t { Other, Unsupported, TimedOut, System };
  Kind kind = Kind::Other;
  std::string text;      // the fixed text, or the system's for Kind::System
  std::error_code code;  // Kind::System

  static IoError system(std::error_code code) { return {Kind::System, code.message(), code}; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An open file descriptor, closed when the handle goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens the path read-only (links followed) and requires a regular file: else "update path
// is not a regular file".
IoResult<FileHandle> open_regular(const std::filesystem::path& path);
// Opens the directory read-only and syncs it.
IoResult<void> sync_directory(const std::filesystem::path& directory);
// Publishes the record as directory/name; an existing "record.pending" makes it fail, and
// the temporary file is left behind on a failure.
IoResult<void> publish_record(const std::filesystem::path& directory, std::string_view name,
                              const relay_lib::vpn_management::UpdateLifecycleRecord& record);
// The root updater's current record: "VPN updater requires Linux" here (kind Unsupported).
platform::runtime::Task<IoResult<relay_lib::vpn_management::UpdateLifecycleRecord>> root_status();
// The candidate's release version from its self-test: "candidate self-test is unsupported on
// this platform" here (kind Unsupported), before the candidate is started.
IoResult<relay_lib::vpn_management::ReleaseVersion> probe_release(
    const std::filesystem::path& candidate, const relay_lib::vpn_management::ArtifactManifest& manifest);
// The command line's self-test entry: "VPN update self-test is unsupported on this platform".
IoResult<void> write_self_test();

}  // namespace mesh_vpn::management::updater_ipc
