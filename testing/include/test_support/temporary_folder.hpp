#pragma once
// A scratch folder for tests and benchmarks: a new folder of its own under the system's
// temporary folder, removed with everything in it when the object goes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TemporaryFolder {
 public:
  // A new folder named `prefix` followed by six random characters, or the failure's text.
  static std::expected<TemporaryFolder, std::string> create(std::string_view prefix);
  // The same where a failure can only end the test or the run: throws std::system_error.
  explicit TemporaryFolder(std::string_view prefix = "test-");
  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The names of the folder's entries, sorted.
  std::vector<std::string> names() const;

 private:
  struct Adopt {};
  TemporaryFolder(Adopt, std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace test_support
