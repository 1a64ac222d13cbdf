#include "platform/held_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/owned_fd.hpp"

namespace platform::held_file {

namespace held_file_detail {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The names first, then the removals: a directory stream's position is unspecified once
// entries are unlinked under it.
std::vector<std::string> matching_names(int directory_fd, const std::function<bool(std::string_view)>& is_temporary) {
  std::vector<std::string> names;
  const int listing = ::dup(directory_fd);
  if (listing < 0) return names;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && is_temporary(name)) names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

void remove_unless_held(int directory_fd, const std::string& name) {
  const OwnedFd file(::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;  // held by a live writer
  // Removed only while the name still leads to the file locked here: a writer that published
  // it meanwhile has moved it to its target.
  struct stat held {};
  struct stat named {};
  if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
      ::fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return;
  }
  ::unlinkat(directory_fd, name.c_str(), 0);
}

}  // namespace held_file_detail

std::error_code hold_created(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return held_file_detail::last_error();
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return held_file_detail::last_error();
  if (status.st_nlink == 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {};
}

void remove_unheld(const std::filesystem::path& directory, const std::function<bool(std::string_view)>& is_temporary) {
  const std::filesystem::path folder = directory.empty() ? std::filesystem::path(".") : directory;
  const OwnedFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return;
  for (const auto& name : held_file_detail::matching_names(handle.get(), is_temporary)) {
    held_file_detail::remove_unless_held(handle.get(), name);
  }
}

}  // namespace platform::held_file
