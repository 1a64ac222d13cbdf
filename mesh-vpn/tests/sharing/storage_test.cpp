/*
 * Runs the storage functions against real files in a temporary folder and judges them by the names
 * and bytes left on disk. A typical test has the fixture write a part file, passes it to commit
 * with a suggested name and a transfer ID, and reads back the path that commit returns. The sweep
 * test needs a second process, because it checks how a file lock held elsewhere protects a part
 * file. The download folder test changes environment variables of the whole process, so a guard
 * saves them first and restores them when the test ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sharing/storage.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::sharing::storage {
namespace {

namespace fs = std::filesystem;

// The IDs differ only in their last byte: n = 2 gives fifteen bytes of 0xab and then 0x02. The
// same n gives the same part file name again, and the 0xab bytes put letters into the text form,
// which the upper-case sweep case needs.
TransferId storage_transfer(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0xab);
  bytes[15] = n;
  return TransferId(bytes);
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a match with empty content does not
// prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StorageTest : public ::testing::Test {
 protected:
  // Uses transfer 1 on each call, so a second call writes to the same path. Tests that commit
  // repeatedly rely on commit having moved the earlier file away.
  fs::path part(std::string_view text = "payload") {
    const fs::path path = folder_ / part_file_name(storage_transfer(1));
    write_file(path, text);
    return path;
  }

  test_support::TemporaryFolder folder_{"downloads-"};
};

TEST(ReceivedNameTest, MarkersGoBeforeTheExtensionWithinTheNameLimit) {
  const std::string long_stem(250, 'x');
  // 246 ASCII bytes and one two-byte character: a cut at byte 247 would split it.
  const std::string split_char = std::string(246, 'y') + "\xc3\xa9";
  struct Case {
    std::string name;
    std::string marker;
    std::string expected;
  };
  // The longest results here take 255 bytes. For the 250-byte stem, ".pdf" and " (1)" take 8, so
  // 247 bytes of the stem stay. The name with the two-byte character also has room for 247, but
  // the cut steps back to 246 to keep the character whole. In the last case the extension alone is
  // 253 bytes, so the whole name is cut to 251 and the marker goes at the end.
  const std::vector<Case> cases = {
      {"report.pdf", " (1)", "report (1).pdf"},
      {".profile", " (1)", ".profile (1)"},  // a leading dot starts no extension
      {"archive.tar.gz", " (2)", "archive.tar (2).gz"},
      {"noext", " (3)", "noext (3)"},
      {long_stem + ".pdf", " (1)", std::string(247, 'x') + " (1).pdf"},
      {split_char + ".txt", " (1)", std::string(246, 'y') + " (1).txt"},
      {"\xc3\xa9t\xc3\xa9.txt", " (1)", "\xc3\xa9t\xc3\xa9 (1).txt"},
      // An extension that leaves no room for the marker is cut as part of the name.
      {"a." + std::string(252, 'e'), " (1)", "a." + std::string(249, 'e') + " (1)"},
  };
  for (const auto& c : cases) {
    const std::string result = ReceivedName(c.name).with_marker(c.marker);
    EXPECT_EQ(result, c.expected) << c.name.substr(0, 20) << " " << c.marker;
    EXPECT_LE(result.size(), MAX_FILE_NAME_BYTES);
  }
}

TEST_F(StorageTest, CommitTakesTheFirstFreeNameAndMovesThePartFile) {
  write_file(folder_ / "report.pdf", "old");
  write_file(folder_ / "report (1).pdf", "older");
  const fs::path source = part("new");
  auto saved = commit(source, folder_.path(), "report.pdf", storage_transfer(1));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, folder_ / "report (2).pdf");
  EXPECT_EQ(read_file(*saved), "new");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(folder_ / "report.pdf"), "old");
}

TEST_F(StorageTest, AfterNinetyNineNumbersTheTransferIdNamesTheFileThenCommitFails) {
  write_file(folder_ / "a.txt", "");
  for (int n = 1; n <= 99; ++n) write_file(folder_ / ("a (" + std::to_string(n) + ").txt"), "");
  auto saved = commit(part("first"), folder_.path(), "a.txt", storage_transfer(1));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename().string(), "a (" + storage_transfer(1).to_string() + ").txt");

  const fs::path left = part("second");
  auto refused = commit(left, folder_.path(), "a.txt", storage_transfer(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(left), "second");  // the part file stays where it was
  // The 102 entries are a.txt, the 99 numbered files, the file named by the transfer ID and the
  // refused part file.
  EXPECT_EQ(folder_.names().size(), 102u);
}

TEST_F(StorageTest, HostileNamesLandInsideTheFolder) {
  const std::vector<std::string> names = {"../../escape.txt", "a/b/c", "", "..", ".", "CON",
                                          std::string("bad\x01name"), "\xff\xfe", std::string(400, 'z')};
  for (const auto& name : names) {
    // The content is the name itself, so reading it back proves that this round's part file was
    // saved and not one from an earlier round.
    auto saved = commit(part(name), folder_.path(), name, storage_transfer(1));
    ASSERT_TRUE(saved) << name;
    EXPECT_EQ(saved->parent_path(), folder_.path()) << name;
    EXPECT_LE(saved->filename().string().size(), MAX_FILE_NAME_BYTES);
    EXPECT_EQ(read_file(*saved), name);
  }
  EXPECT_FALSE(fs::exists(folder_.path().parent_path() / "escape.txt"));
}

TEST_F(StorageTest, AFailedRenameLeavesNoReservation) {
  auto saved = commit(folder_ / "missing-part", folder_.path(), "x.bin", storage_transfer(1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  // Whatever commit created under x.bin before the rename failed has to be gone again, or it would
  // be listed here.
  EXPECT_TRUE(folder_.names().empty());
}

TEST_F(StorageTest, DiscardIsQuietForAMissingFileAndWarnsOtherwise) {
  test_support::CapturedLog log("warn");
  discard(folder_ / "gone");
  EXPECT_TRUE(log.lines().empty());
  fs::create_directory(folder_ / "dir");
  // An empty directory exists but is not a file, so discard has to refuse it and warn instead of
  // deleting it.
  discard(folder_ / "dir");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARN mesh_vpn::sharing::storage an unfinished download could not be removed"))
      << log.lines()[0];
}

TEST_F(StorageTest, SweepRemovesOnlyUnheldPartFiles) {
  const std::string id = storage_transfer(1).to_string();
  std::string upper = id;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    bool swept;
  };
  const std::vector<Case> cases = {
      {part_file_name(storage_transfer(2)), true},
      {"." + upper + ".vantorel-part", true},
      {"." + id.substr(1) + ".vantorel-part", false},        // 31 digits
      {"." + id + "0.vantorel-part", false},                 // 33 digits
      {id + ".vantorel-part", false},                        // not hidden
      {".zz" + id.substr(2) + ".vantorel-part", false},      // not hexadecimal
      {".vantorel-part", false},
      {"report.pdf", false},
  };
  for (const auto& c : cases) write_file(folder_ / c.name, "x");

  // Another process holds one part file under an exclusive lock, as a live download does.
  const fs::path held = folder_ / part_file_name(storage_transfer(3));
  write_file(held, "x");
  // The ready pipe tells the parent that the lock is held, and the release pipe tells the child to
  // let go. Without this handshake the sweep could run before the lock exists or after it is gone.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself, because a flock lock belongs to the open file description.
    // It reports 0 when it could not lock, which stops the parent before the sweep. It leaves
    // through _exit so that no destructor of the fixture runs in both processes.
    const int fd = ::open(held.c_str(), O_WRONLY);
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1);

  DownloadsStorage(folder_.path()).sweep_stale_parts();

  char byte = 0;
  (void)!::write(release[1], &byte, 1);
  // The lock ends when the child exits, so this wait has to finish before the second sweep can
  // expect the file to be stale.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder_ / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(held));
  DownloadsStorage(folder_.path()).sweep_stale_parts();
  EXPECT_FALSE(fs::exists(held));  // once the holder is gone it is stale
}

// Restores the variables on scope exit, also when a failed ASSERT returns early. The optional
// keeps an unset variable apart from one set to an empty string, so the former is removed again
// and not set to empty.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(StorageTest, TheUsersDownloadFolderComesFromTheDesktopsSettings) {
  EnvironmentGuard guard({"HOME", "XDG_DOWNLOAD_DIR", "XDG_CONFIG_HOME"});
  const fs::path home = folder_ / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_downloads_folder(), home / "Downloads");

  fs::create_directories(home / ".config");
  // $HOME in this file stands for the home folder set above, so the entry resolves to
  // home/Incoming.
  write_file(home / ".config/user-dirs.dirs", "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(user_downloads_folder(), home / "Incoming");
  ::setenv("XDG_DOWNLOAD_DIR", (folder_ / "elsewhere").c_str(), 1);
  // An absolute path in the environment wins over the desktop's file. A relative one is passed
  // over, and the file's entry counts again.
  EXPECT_EQ(user_downloads_folder(), folder_ / "elsewhere");
  ::setenv("XDG_DOWNLOAD_DIR", "relative", 1);
  EXPECT_EQ(user_downloads_folder(), home / "Incoming");

  // The folder is created when missing; one that cannot be created gives none.
  EXPECT_EQ(DownloadsStorage().directory(), home / "Incoming");
  EXPECT_TRUE(fs::is_directory(home / "Incoming"));
  // No directory can be created below a regular file, whatever the rights of the user who runs the
  // test.
  write_file(folder_ / "file", "");
  EXPECT_EQ(DownloadsStorage(folder_ / "file" / "sub").directory(), std::nullopt);
  ::unsetenv("HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(user_downloads_folder(), std::nullopt);
}

}  // namespace
}  // namespace mesh_vpn::sharing::storage
