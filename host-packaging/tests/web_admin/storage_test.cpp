#include "web_admin/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/bytes.hpp"
#include "test_support/temporary_folder.hpp"

namespace storage_test {

namespace fs = std::filesystem;
namespace storage = vantorel_host::web_admin::storage;

void put(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(PrivateStorage, EstablishCreatesAndTightensBothDirectories) {
  test_support::TemporaryFolder folder;
  const auto configuration = folder / "config";
  ASSERT_EQ(::mkdir(configuration.c_str(), 0755), 0);
  const auto administration = storage::establish(configuration);
  ASSERT_TRUE(administration) << administration.error().message;
  EXPECT_EQ(*administration, configuration / "administration");
  EXPECT_EQ(mode_of(configuration), 0700u);
  EXPECT_EQ(mode_of(*administration), 0700u);
}

TEST(PrivateStorage, LinksAreNeverFollowed) {
  test_support::TemporaryFolder folder;
  const auto real = folder / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (folder / "link").c_str()), 0);
  const auto refused = storage::protect_directory(folder / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "administration storage must be a local directory without links");

  put(real / "target", "secret", 0600);
  ASSERT_EQ(::symlink((real / "target").c_str(), (real / "admin.toml").c_str()), 0);
  const auto through_link = storage::read_optional(real / "admin.toml", 4096);
  EXPECT_FALSE(through_link) << "a link at the file's name must fail, not answer none";

  const auto upwards = storage::beneath::Directory::open(folder.path(), "real/../real");
  ASSERT_FALSE(upwards);
  EXPECT_EQ(upwards.error().message, "private storage paths must name plain directories");
}

TEST(PrivateStorage, ReadOptionalAdmitsOnlyBoundedPrivateFiles) {
  test_support::TemporaryFolder folder;
  const std::string private_text = "private regular files owned by the current host user";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string refusal;  // empty: read
  };
  const Case cases[] = {
      {"exact-cap", std::string(16, 'a'), 0600, ""},
      {"one-over", std::string(17, 'a'), 0600, "administration input exceeds its size limit"},
      {"group-readable", "x", 0640, "administration files must be " + private_text},
      {"too-open", "x", 0644, "administration files must be " + private_text},
  };
  for (const auto& row : cases) {
    put(folder / row.name, row.content, row.mode);
    const auto got = storage::read_optional(folder / row.name, 16);
    if (row.refusal.empty()) {
      ASSERT_TRUE(got && *got) << row.name;
      EXPECT_EQ((*got)->size(), row.content.size()) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().message, row.refusal) << row.name;
    }
  }
  const auto missing = storage::read_optional(folder / "missing", 16);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  put(folder / "foreign", "x", 0600);
  ASSERT_EQ(::chown((folder / "foreign").c_str(), 65534, 65534), 0);
  const auto foreign = storage::read_optional(folder / "foreign", 16);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "administration files must be " + private_text);
}

TEST(PrivateStorage, WriteReplacesAtomicallyAndLeavesNoStagedFile) {
  test_support::TemporaryFolder folder;
  const auto target = folder / "admin.toml";
  put(target, "old", 0600);
  ASSERT_TRUE(storage::write(folder.path(), target, platform::as_bytes(std::string_view("new"))));
  const auto got = storage::read_optional(target, 16);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  for (const auto& name : folder.names()) EXPECT_FALSE(name.starts_with(".administration-")) << name;

  const auto directory = storage::beneath::Directory::open(folder.path());
  ASSERT_TRUE(directory);
  ASSERT_TRUE(directory->replace("certificate", platform::as_bytes(std::string_view("pem")), 0640));
  EXPECT_EQ(mode_of(folder / "certificate"), 0640u);
  const auto nested = directory->replace("a/b", platform::as_bytes(std::string_view("x")), 0600);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "private Vantorel names must be single path components");
  for (const auto& name : folder.names()) EXPECT_FALSE(name.starts_with(".vantorel-")) << name;
}

}  // namespace storage_test
