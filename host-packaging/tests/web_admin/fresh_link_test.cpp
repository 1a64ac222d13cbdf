#include "web_admin/setup/fresh_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temporary_folder.hpp"

namespace fresh_link_test {

namespace fs = std::filesystem;
using vantorel_host::web_admin::setup::fresh_link_command;

void put(const fs::path& path, const std::string& text = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A checkout's root holds the Makefile of `make run` and the presets; its build trees name it
// in their CMake cache.
void checkout(const fs::path& root) {
  put(root / "Makefile", "run: setup\n");
  put(root / "CMakePresets.json", "{}\n");
}
void build_tree(const fs::path& folder, const fs::path& source) {
  put(folder / "CMakeCache.txt", "# This is the CMakeCache file.\nCMAKE_BUILD_TYPE:STRING=Release\n"
                                 "CMAKE_HOME_DIRECTORY:INTERNAL=" + source.string() + "\nOTHER:BOOL=ON\n");
}

TEST(FreshLinkCommand, AHostBuiltInACheckoutSaysMakeRunAndAnInstalledOneItsOwnCommand) {
  test_support::TemporaryFolder folder("fresh-link-");
  const auto clone = folder / "clone";
  checkout(clone);
  build_tree(clone / "build/release", clone);
  // Out of the source tree, as `cmake -B` elsewhere makes it.
  build_tree(folder / "elsewhere", clone);
  // A build tree of something that is not a checkout (its source lacks the Makefile).
  put(folder / "other/Makefile");
  build_tree(folder / "other/build", folder / "other");
  build_tree(folder / "gone/build", folder / "gone");
  // A folder that merely holds a checkout's files is no build tree.
  put(folder / "prefix/bin/vantorel-host");
  checkout(folder / "prefix");

  struct Case {
    const char* name;
    fs::path executable;
    std::string_view command;
  };
  const Case cases[] = {
      {"in the checkout's build tree", clone / "build/release/host-packaging/vantorel-host", "make run"},
      {"in a build tree outside the checkout", folder / "elsewhere/host-packaging/vantorel-host", "make run"},
      {"in a build tree of another project", folder / "other/build/vantorel-host", "vantorel-host run"},
      {"in a build tree whose source is gone", folder / "gone/build/vantorel-host", "vantorel-host run"},
      {"installed under a prefix", folder / "prefix/bin/vantorel-host", "vantorel-host run"},
      {"installed system-wide", "/usr/bin/vantorel-host", "vantorel-host run"},
  };
  for (const auto& row : cases) EXPECT_EQ(fresh_link_command(row.executable), row.command) << row.name;
}

}  // namespace fresh_link_test
