/*
 * Finds the downloads folder and moves files through it on plain POSIX calls. A download is
 * written under a hidden part name, which commit renames to a free visible name and discard
 * unlinks. The sweep ties the two together for part files left behind: it recognises them by the
 * exact shape part_file_name gives them, and a lock on the file tells a running download from an
 * abandoned one. The folder is looked up again on each call, so nothing is cached between them.
 */
#include "sharing/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "korvane_client_lib/file_transfer/names.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::sharing::storage {

namespace storage_detail {

// The user-dirs file is a handful of lines; more is not a file the desktop wrote.
constexpr std::size_t USER_DIRS_MAX_BYTES = 64 * 1024;

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path in double quotes.
std::optional<std::filesystem::path> from_user_dirs(const std::filesystem::path& file, const std::filesystem::path& home) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::size_t read = 0;
  static constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=\"";
  while (read < USER_DIRS_MAX_BYTES && std::getline(in, line)) {
    read += line.size() + 1;
    // The first line with the key decides. If its value is unusable the result is nothing, and
    // user_downloads_folder falls back to Downloads under the home directory.
    if (!line.starts_with(KEY)) continue;
    std::string_view value(line);
    value.remove_prefix(KEY.size());
    const std::size_t end = value.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    value = value.substr(0, end);
    // Only this one variable form is expanded: "$HOME/Files" drops its first 6 characters and
    // becomes "Files" under home. Any other value must be absolute as written.
    if (value.starts_with("$HOME/")) return home / std::filesystem::path(value.substr(6));
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ".<32 hexadecimal digits>.vantorel-part"
bool is_part_file_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(PART_MARKER)) return false;
  // The bare marker also starts with a dot and ends with the marker; without this check the
  // unsigned length below would wrap. A real name has 1 + 32 + 14 = 47 bytes, which leaves 32 for
  // the id.
  if (name.size() <= PART_MARKER.size()) return false;
  const std::string_view id = name.substr(1, name.size() - 1 - PART_MARKER.size());
  if (id.size() != TransferId::SIZE * 2) return false;
  for (char c : id) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

// Closes the descriptor at scope end; a negative value means there is nothing to close.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Steps back over UTF-8 continuation bytes (10xxxxxx) so a cut never splits a character. In the
// bytes 61 C3 A9, a cut at 2 would land on A9 and moves to 1. A position at the end of the text is
// returned unchanged.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace storage_detail

std::string part_file_name(const TransferId& transfer) {
  return "." + transfer.to_string() + std::string(PART_MARKER);
}

std::optional<std::filesystem::path> user_downloads_folder() {
  const auto home = storage_detail::absolute_env("HOME");
  // The environment variable works even without HOME; the user-dirs file and the default folder
  // both need it.
  if (auto named = storage_detail::absolute_env("XDG_DOWNLOAD_DIR")) return named;
  if (home) {
    std::filesystem::path config = storage_detail::absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
    if (auto named = storage_detail::from_user_dirs(config / "user-dirs.dirs", *home)) return named;
    return *home / "Downloads";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> DownloadsStorage::directory() const {
  std::optional<std::filesystem::path> folder = configured_ ? configured_ : user_downloads_folder();
  if (!folder) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  // create_directories returns false for a folder that already exists, so only the error code
  // tells failure.
  if (error) return std::nullopt;
  return folder;
}

void DownloadsStorage::sweep_stale_parts() const {
  // A folder that is not there holds no part file: the sweep never creates it.
  const std::optional<std::filesystem::path> folder = configured_ ? configured_ : user_downloads_folder();
  if (!folder) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder->c_str()), &::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (!storage_detail::is_part_file_name(name)) continue;
    const std::filesystem::path path = *folder / name;
    // No create, no truncate, no link followed: only an existing part file is looked at.
    storage_detail::FdCloser file{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    // A symbolic link, a directory, or a FIFO with no reader fails the open and is skipped;
    // without O_NONBLOCK such a FIFO would hang the sweep.
    if (file.fd < 0) continue;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live download holds it
    ::close(file.fd);
    // Marks the descriptor as closed, or the destructor would close the same number again, which
    // another thread may have been given meanwhile.
    file.fd = -1;
    discard(path);
  }
}

ReceivedName::ReceivedName(std::string sanitized) : name_(std::move(sanitized)) {
  const std::size_t dot = name_.rfind('.');
  // The last dot splits, so "a.tar.gz" with marker " (1)" becomes "a.tar (1).gz". A leading dot
  // alone, as in ".profile", is no extension.
  if (dot != std::string::npos && dot != 0) split_ = dot;
}

std::string ReceivedName::with_marker(std::string_view marker) const {
  std::string_view stem(name_);
  std::string_view extension;
  // The limit of 254 keeps at least one byte of budget for the stem. With the 4-byte marker " (1)"
  // an extension of up to 250 bytes is kept apart; a longer one stays in the stem and is cut with
  // it.
  if (split_ && (name_.size() - *split_) + marker.size() <= MAX_FILE_NAME_BYTES - 1) {
    stem = stem.substr(0, *split_);
    extension = std::string_view(name_).substr(*split_);
  }
  const std::size_t used = marker.size() + extension.size();
  // For " (1)" and ".txt" used is 8, so the stem may take 247 bytes. The comparison keeps the
  // unsigned subtraction from wrapping when the marker alone fills the name.
  const std::size_t budget = used >= MAX_FILE_NAME_BYTES ? 0 : MAX_FILE_NAME_BYTES - used;
  if (stem.size() > budget) stem = stem.substr(0, storage_detail::char_boundary_at_or_before(stem, budget));
  std::string result;
  result.reserve(stem.size() + used);
  result.append(stem).append(marker).append(extension);
  return result;
}

std::expected<std::filesystem::path, std::error_code> commit(const std::filesystem::path& part,
                                                              const std::filesystem::path& folder,
                                                              std::string_view offered_name,
                                                              const TransferId& transfer) {
  const ReceivedName name(korvane_client_lib::file_transfer::names::sanitize_received_name(offered_name));
  // Candidate 0 is the plain name, 1 to 99 carry the number, and 100 carries the transfer id.
  for (unsigned candidate = 0; candidate <= MAX_NUMBER_MARKER + 1; ++candidate) {
    std::string file_name;
    if (candidate == 0) {
      file_name = name.name();
    } else if (candidate <= MAX_NUMBER_MARKER) {
      file_name = name.with_marker(" (" + std::to_string(candidate) + ")");
    } else {
      file_name = name.with_marker(" (" + transfer.to_string() + ")");
    }
    const std::filesystem::path path = folder / file_name;
    // O_EXCL also reports EEXIST for a symbolic link, even a dangling one, so an existing entry is
    // never opened or replaced. The mode concerns only the empty placeholder: after the rename the
    // part file's own permissions apply.
    storage_detail::FdCloser reservation{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (reservation.fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The rename swaps the placeholder for the finished file in one step. It works only within one
    // file system, so the part file has to lie on the same one as the folder.
    if (::rename(part.c_str(), path.c_str()) != 0) {
      // The error is copied before discard, whose unlink may overwrite errno. Only the placeholder
      // is removed; the part file stays where it was.
      const std::error_code error(errno, std::generic_category());
      discard(path);
      return std::unexpected(error);
    }
    return path;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void discard(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const std::error_code error(errno, std::generic_category());
  VLOG_WARN(LOG_TARGET, "an unfinished download could not be removed", {"error", error.message()});
}

}  // namespace mesh_vpn::sharing::storage
