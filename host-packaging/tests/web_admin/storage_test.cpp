#include "web_admin/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

// The host makes private only the folders it makes itself: an existing configuration folder
// may be the owner's own or a shared one, and a shared one or another user's is refused.
TEST(PrivateStorage, EstablishChangesOnlyFoldersItMakesAndRefusesSharedOnes) {
  constexpr uid_t OTHER_USER = 65534;
  const std::string choose = "; choose a folder of your own with --config";
  struct Case {
    const char* name;
    mode_t mode;            // 0: the folder does not exist
    uid_t owner;
    mode_t mode_after;
    std::string refusal;    // after "host configuration folder <path> "; empty: established
  };
  const Case cases[] = {
      {"made by the host", 0, 0, 0700, ""},
      {"existing private", 0700, 0, 0700, ""},
      {"existing, readable by others", 0755, 0, 0755, ""},
      {"world-writable and sticky", 01777, 0, 01777, "can be changed by other users" + choose},
      {"world-writable", 0777, 0, 0777, "can be changed by other users" + choose},
      {"sticky", 01755, 0, 01755, "can be changed by other users" + choose},
      {"another user's", 0700, OTHER_USER, 0700, "belongs to another user" + choose},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder folder;
    const auto configuration = folder / "a" / "config";
    if (row.mode != 0) {
      ASSERT_TRUE(fs::create_directories(configuration));
      ASSERT_EQ(::chmod(configuration.c_str(), row.mode), 0);
      ASSERT_EQ(::chown(configuration.c_str(), row.owner == 0 ? ::geteuid() : row.owner, static_cast<gid_t>(-1)), 0);
    }
    const auto administration = storage::establish(configuration);
    EXPECT_EQ(mode_of(configuration), row.mode_after) << row.name;
    if (row.refusal.empty()) {
      ASSERT_TRUE(administration) << row.name << ": " << administration.error().message;
      EXPECT_EQ(*administration, configuration / "administration") << row.name;
      EXPECT_EQ(mode_of(*administration), 0700u) << row.name;
    } else {
      ASSERT_FALSE(administration) << row.name;
      EXPECT_EQ(administration.error().message, "host configuration folder " + configuration.string() + " " + row.refusal)
          << row.name;
      EXPECT_FALSE(fs::exists(configuration / "administration")) << row.name;
    }
  }

  // The administration folder is always the host's: made private, and refused when it is
  // another user's.
  test_support::TemporaryFolder folder;
  const auto administration = folder / "administration";
  ASSERT_EQ(::mkdir(administration.c_str(), 0755), 0);
  ASSERT_TRUE(storage::establish(folder.path()));
  EXPECT_EQ(mode_of(administration), 0700u);
  ASSERT_EQ(::chown(administration.c_str(), OTHER_USER, OTHER_USER), 0);
  const auto foreign = storage::establish(folder.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "administration storage must belong to the current host user: " + administration.string());
}

TEST(PrivateStorage, LinksAreNeverFollowed) {
  test_support::TemporaryFolder folder;
  const auto real = folder / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (folder / "link").c_str()), 0);
  const auto refused = storage::protect_directory(folder / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "administration storage must be a local directory without links: " + (folder / "link").string());

  put(real / "target", "secret", 0600);
  ASSERT_EQ(::symlink((real / "target").c_str(), (real / "admin.toml").c_str()), 0);
  const auto through_link = storage::read_optional(real / "admin.toml", 4096);
  ASSERT_FALSE(through_link) << "a link at the file's name must fail, not answer none";
  EXPECT_EQ(through_link.error().message, "Too many levels of symbolic links: " + (real / "admin.toml").string());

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
      EXPECT_EQ(got.error().message, row.refusal + ": " + (folder / row.name).string()) << row.name;
    }
  }
  const auto missing = storage::read_optional(folder / "missing", 16);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  put(folder / "foreign", "x", 0600);
  ASSERT_EQ(::chown((folder / "foreign").c_str(), 65534, 65534), 0);
  const auto foreign = storage::read_optional(folder / "foreign", 16);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "administration files must be " + private_text + ": " + (folder / "foreign").string());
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

// A process that dies between creating a temporary and renaming it leaves the temporary (a
// launcher key's, say). A start removes those, but never one a live writer holds, nor a file
// that only looks like one.
TEST(PrivateStorage, StaleTemporariesAreRemovedButHeldAndLookAlikeFilesStay) {
  test_support::TemporaryFolder folder;
  const std::string stale[] = {".administration-1f", ".administration-0123456789abcdef", ".vantorel-9a3c"};
  const std::string kept[] = {
      ".administration-",                   // no digits
      ".administration-0123456789abcdef0",  // more digits than a 64-bit number has
      ".administration-1F",                 // upper case
      ".administration-1f.bak",
      "administration-1f",
      ".vantorel-xyz",
      "admin.toml",
  };
  const std::string held = ".administration-beef";
  for (const auto& name : stale) put(folder / name, std::string(32, 'k'), 0600);
  for (const auto& name : kept) put(folder / name, "x", 0600);
  put(folder / held, "x", 0600);
  const int holder = ::open((folder / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  storage::remove_stale_temporaries(folder.path());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / held));

  ::close(holder);
  storage::remove_stale_temporaries(folder.path());
  EXPECT_FALSE(fs::exists(folder / held));
}

}  // namespace storage_test
