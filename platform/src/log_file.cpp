#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/log.hpp"
#include "platform/owned_fd.hpp"

namespace platform::log {

namespace log_file_detail {

namespace fs = std::filesystem;

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr std::string_view LINK_CAUSE = "a symbolic link stands there, and the log is never written through one";

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

LogFileError unwritable(const fs::path& path, int code) {
  return LogFileError{path, LogFileFault::Unwritable, system_text(code)};
}

// "host.log" and 2 give "host.2.log": the number goes before the last extension; a name
// whose only dot leads or ends it has none.
std::string numbered_name(const std::string& name, std::size_t index) {
  if (index == 0) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + "." + std::to_string(index);
  return name.substr(0, dot) + "." + std::to_string(index) + name.substr(dot);
}

// Brings something of this user's, opened without following a link, to `mode`: the creation
// mask may have taken bits from what was just made, and an earlier run made it open to all.
std::error_code make_private(int fd, mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {errno, std::system_category()};
  if (status.st_uid != ::geteuid() || (status.st_mode & 07777) == mode) return {};
  if (::fchmod(fd, mode) != 0) return {errno, std::system_category()};
  return {};
}

// What a link at the folder's path is. When the writer starts it is the owner's arrangement (a
// state folder on another disk): it is used as it is and nothing is changed through it. One
// that stands where the folder was removed while the writer ran is refused.
enum class FolderLink : std::uint8_t { Use, Refuse };

// The log's folder, made when missing (its missing ancestors as usual), private when it is
// made here or `tighten` asks for it (the folder is the program's own). A folder that exists is
// otherwise left as it is: the variable may name a file in a folder others share, and the
// files themselves are private.
std::expected<OwnedFd, LogFileError> open_folder(const fs::path& path, bool tighten, FolderLink folder_link) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code made;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), made);
  if (made) return std::unexpected(LogFileError{path, LogFileFault::Unwritable, made.message()});
  const bool created = ::mkdir(folder.c_str(), FOLDER_MODE) == 0;
  if (!created && errno != EEXIST) return std::unexpected(unwritable(path, errno));
  struct stat status {};
  const bool link = ::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  if (link && folder_link == FolderLink::Refuse) {
    return std::unexpected(LogFileError{folder, LogFileFault::Link, std::string(LINK_CAUSE)});
  }
  OwnedFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!opened.valid()) return std::unexpected(unwritable(path, errno));
  if (!link && (created || tighten)) {
    if (const std::error_code kept = make_private(opened.get(), FOLDER_MODE)) {
      return std::unexpected(LogFileError{path, LogFileFault::Unwritable, kept.message()});
    }
  }
  return opened;
}

// The file `name` in the folder, opened for appending without following a link and made
// private; `extra` adds O_TRUNC for a file that starts over.
std::expected<OwnedFd, LogFileError> open_file(int folder, const fs::path& path, const std::string& name,
                                               int extra) {
  OwnedFd opened(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | extra, FILE_MODE));
  // The name holds no slash, so a loop can only be a link at the name itself.
  if (!opened.valid() && errno == ELOOP) {
    return std::unexpected(LogFileError{path, LogFileFault::Link, std::string(LINK_CAUSE)});
  }
  if (!opened.valid()) return std::unexpected(unwritable(path, errno));
  if (const std::error_code kept = make_private(opened.get(), FILE_MODE)) {
    return std::unexpected(LogFileError{path, LogFileFault::Unwritable, kept.message()});
  }
  return opened;
}

// The older files an earlier run left, made private where they are this user's regular
// files; links and anything else stay as they are (rotation replaces them). Best effort: a
// file that cannot be changed keeps nothing from being logged.
void make_older_files_private(int folder, const std::string& name, std::size_t rotated_files) {
  for (std::size_t index = 1; index <= rotated_files; ++index) {
    // Without waiting on a pipe that stands there.
    OwnedFd older(
        ::openat(folder, numbered_name(name, index).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (older.valid() && ::fstat(older.get(), &status) == 0 && S_ISREG(status.st_mode)) {
      (void)make_private(older.get(), FILE_MODE);
    }
  }
}

// The file and its older ones, rotated by renaming inside the folder the descriptor holds:
// a rename replaces whatever stands at the new name, a link included, and follows none. A
// folder removed while the writer runs is made again at its path, as at start but refusing a
// link there.
class RotatingFile {
 public:
  RotatingFile(fs::path path, OwnedFd folder, OwnedFd file, std::size_t size, std::size_t file_bytes,
               std::size_t rotated_files)
      : path_(std::move(path)),
        name_(path_.filename().string()),
        folder_(std::move(folder)),
        file_(std::move(file)),
        size_(size),
        file_bytes_(file_bytes),
        rotated_files_(rotated_files) {}

  // One line with its newline.
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!file_in_folder() && !reopen(0)) return;
    if (size_ + line.size() > file_bytes_) {
      // Rotate only a file that holds something, so that a line longer than the bound still
      // goes somewhere.
      struct stat status {};
      if (::fstat(file_.get(), &status) == 0 && status.st_size == 0) {
        size_ = 0;
      } else if (!rotate()) {
        return;
      }
    }
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t wrote = ::write(file_.get(), line.data() + done, line.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        report(unwritable(path_, errno));
        return;
      }
      done += static_cast<std::size_t>(wrote);
      size_ += static_cast<std::size_t>(wrote);
    }
  }

 private:
  // Each older file moves up one number, the oldest going, and a new file starts; without
  // older files the file starts over. A rename that fails empties the file instead, so that
  // it stays within its bound. False when no file is open afterwards.
  bool rotate() {
    for (std::size_t index = rotated_files_; index > 0; --index) {
      const std::string from = numbered_name(name_, index - 1);
      const std::string to = numbered_name(name_, index);
      if (::renameat(folder_.get(), from.c_str(), folder_.get(), to.c_str()) == 0 || errno == ENOENT) continue;
      report(LogFileError{path_, LogFileFault::Unwritable,
                          "renaming " + from + " to " + to + " for rotation failed: " + system_text(errno)});
      return start_over();
    }
    if (rotated_files_ == 0) return start_over();
    return reopen(O_TRUNC);
  }

  bool start_over() {
    if (::ftruncate(file_.get(), 0) != 0) report(unwritable(path_, errno));
    size_ = 0;
    return true;
  }

  // False when no file is open or the open one was removed (alone or with its folder): lines
  // written to it would reach no file.
  bool file_in_folder() const {
    if (!file_.valid()) return false;
    struct stat status {};
    return ::fstat(file_.get(), &status) != 0 || status.st_nlink > 0;
  }

  bool reopen(int extra) {
    file_ = OwnedFd();
    size_ = 0;
    if (folder_removed() && !make_folder_again()) return false;
    auto opened = open_file(folder_.get(), path_, name_, extra);
    if (!opened) {
      report(opened.error());
      return false;
    }
    file_ = std::move(*opened);
    struct stat status {};
    if (::fstat(file_.get(), &status) == 0) size_ = static_cast<std::size_t>(status.st_size);
    return true;
  }

  // A removed folder keeps its descriptor but takes no new name.
  bool folder_removed() const {
    struct stat status {};
    return ::fstat(folder_.get(), &status) == 0 && status.st_nlink == 0;
  }

  bool make_folder_again() {
    auto folder = open_folder(path_, false, FolderLink::Refuse);
    if (!folder) {
      report(folder.error());
      return false;
    }
    folder_ = std::move(*folder);
    make_older_files_private(folder_.get(), name_, rotated_files_);
    return true;
  }

  // Said on standard error: the log itself is what failed.
  void report(const LogFileError& error) {
    if (!report_limit_.admit()) return;
    const std::string text = to_string(error) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }

  const fs::path path_;
  const std::string name_;
  std::mutex mutex_;
  OwnedFd folder_;    // under mutex_; a removed one until it can be made again
  OwnedFd file_;      // under mutex_; not open when starting a new file failed
  std::size_t size_;  // under mutex_
  const std::size_t file_bytes_;
  const std::size_t rotated_files_;
  RateLimit report_limit_{std::chrono::seconds(1)};  // under mutex_
};

}  // namespace log_file_detail

std::string to_string(const LogFileError& error) {
  return "cannot write the log to " + error.path.string() + ": " + error.cause;
}

std::expected<void, LogFileError> write_to_rotating_file(const std::filesystem::path& path, std::size_t file_bytes,
                                                         std::size_t rotated_files) {
  namespace detail = log_file_detail;
  if (file_bytes == 0) {
    return std::unexpected(LogFileError{path, LogFileFault::Unwritable, "a log file needs room for a line"});
  }
  auto folder = detail::open_folder(path, false, detail::FolderLink::Use);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = path.filename().string();
  detail::make_older_files_private(folder->get(), name, rotated_files);
  auto file = detail::open_file(folder->get(), path, name, 0);
  if (!file) return std::unexpected(file.error());
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(detail::unwritable(path, errno));
  auto sink = std::make_shared<detail::RotatingFile>(path, std::move(*folder), std::move(*file),
                                                     static_cast<std::size_t>(status.st_size), file_bytes,
                                                     rotated_files);
  set_writer([sink](const Event& event) {
    std::string line = format_event(event);
    line.push_back('\n');
    sink->write_line(line);
  });
  return {};
}

std::expected<void, LogFileError> make_log_folder(const std::filesystem::path& path) {
  auto folder = log_file_detail::open_folder(path, true, log_file_detail::FolderLink::Use);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

}  // namespace platform::log
