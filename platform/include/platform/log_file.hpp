#pragma once
// The log on disk of a process that runs for weeks: formatted events go to a file that is
// rotated by size ("host.log" full: it becomes "host.1.log", "host.1.log" becomes
// "host.2.log", and so on; the oldest goes), so the log holds the newest lines within a
// fixed bound. A process that starts again appends to the file it finds, counting what it
// holds against the bound.
//
// The log tells of the owner's devices and network, so it is the owner's alone: its folder
// 0700 and its files 0600 whatever the creation mask, and a link at the file's path, or at
// an older file's, is never written or changed through.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::log {

// Names the file a service manager wants the log in; without it events go to standard error.
inline constexpr const char* FILE_VARIABLE = "VANTOREL_LOG_FILE";

// 16 MiB a file and three older ones: at the default filter's few megabytes an hour, most of
// a day of running.
inline constexpr std::size_t LOG_FILE_BYTES = 16u << 20;
inline constexpr std::size_t ROTATED_LOG_FILES = 3;

enum class LogFileFault : std::uint8_t {
  Unwritable,  // the folder or the file cannot be made, opened or kept private: `cause` says why
  Link,        // a symbolic link stands at the file's path
};

struct LogFileError {
  std::filesystem::path path;
  LogFileFault fault = LogFileFault::Unwritable;
  std::string cause;
};

std::string to_string(const LogFileError& error);

// From now on every event goes to `path` instead of standard error (as set_writer()
// installs it): one line each, written through at once, the file never more than
// `file_bytes` unless a single line is longer, and at most `rotated_files` older files.
// A folder it makes is private; a folder that exists stays as it is (see make_log_folder),
// while files of this user's that an earlier run left open to others are made private. A
// folder removed while it writes is made again the same way, though never through a link that
// stands at its path. A failure to rotate or write later is said on standard error, at most
// once a second.
std::expected<void, LogFileError> write_to_rotating_file(const std::filesystem::path& path,
                                                         std::size_t file_bytes = LOG_FILE_BYTES,
                                                         std::size_t rotated_files = ROTATED_LOG_FILES);

// Makes the folder of the log file `path` when missing and makes it private (0700) either way,
// without following a link at its path: for the program's own folder, which an earlier version
// made open to others.
std::expected<void, LogFileError> make_log_folder(const std::filesystem::path& path);

}  // namespace platform::log
