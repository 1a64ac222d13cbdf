#include "test_support/temporary_folder.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace test_support {

namespace temporary_folder_detail {

// The new folder's path, or the errno of the failure.
std::expected<std::filesystem::path, int> make(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return std::filesystem::path(std::move(pattern));
}

}  // namespace temporary_folder_detail

std::expected<TemporaryFolder, std::string> TemporaryFolder::create(std::string_view prefix) {
  auto made = temporary_folder_detail::make(prefix);
  if (!made) return std::unexpected("mkdtemp: " + std::generic_category().message(made.error()));
  return TemporaryFolder(Adopt{}, std::move(*made));
}

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
  auto made = temporary_folder_detail::make(prefix);
  if (!made) throw std::system_error(made.error(), std::generic_category(), "mkdtemp");
  path_ = std::move(*made);
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TemporaryFolder::~TemporaryFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryFolder::names() const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace test_support
