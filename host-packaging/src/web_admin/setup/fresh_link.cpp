#include "web_admin/setup/fresh_link.hpp"

#include <fstream>
#include <system_error>

namespace vantorel_host::web_admin::setup {

namespace fresh_link_detail {

constexpr std::string_view SOURCE_KEY = "CMAKE_HOME_DIRECTORY:INTERNAL=";

// The source folder a build tree's cache names; empty when it names none.
std::filesystem::path source_of(const std::filesystem::path& cache) {
  std::ifstream file(cache);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(SOURCE_KEY)) return std::filesystem::path(line.substr(SOURCE_KEY.size()));
  }
  return {};
}

bool is_checkout(const std::filesystem::path& folder) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_regular_file(folder / "Makefile", error) &&
         std::filesystem::is_regular_file(folder / "CMakePresets.json", error);
}

}  // namespace fresh_link_detail

std::string fresh_link_command(const std::filesystem::path& executable) {
  namespace detail = fresh_link_detail;
  // The nearest build tree above the executable decides.
  for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::error_code error;
    const auto cache = folder / "CMakeCache.txt";
    if (std::filesystem::is_regular_file(cache, error)) {
      return std::string(detail::is_checkout(detail::source_of(cache)) ? CHECKOUT_COMMAND : INSTALLED_COMMAND);
    }
    if (folder == folder.root_path()) break;
  }
  return std::string(INSTALLED_COMMAND);
}

const std::string& fresh_link_command() {
  static const std::string command = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(INSTALLED_COMMAND) : fresh_link_command(executable);
  }();
  return command;
}

}  // namespace vantorel_host::web_admin::setup
