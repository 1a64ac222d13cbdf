// The log on disk: real files in a temporary folder, written well past their bound.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "test_support/temporary_folder.hpp"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

class RotatingLogFile : public ::testing::Test {
 protected:
  void SetUp() override { set_filter(*Filter::parse("warn,probe=info")); }
  void TearDown() override {
    reset_writer();
    set_filter(*Filter::parse(DEFAULT_FILTER));
  }

  // Events numbered from `first`, each about a hundred bytes long.
  static void write_lines(int first, int count) {
    for (int number = first; number < first + count; ++number) {
      VLOG_INFO("probe::file", "a line of the log that takes some room on the disk", {"number", number});
    }
  }

  static std::string read_whole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Every file's size within `file_bytes`, every line whole, and the lines of the oldest
  // file first: their numbers, in order.
  static std::vector<int> kept_numbers(const fs::path& folder, std::size_t files, std::size_t file_bytes) {
    std::vector<int> numbers;
    for (std::size_t index = files; index-- > 0;) {
      const fs::path path = folder / (index == 0 ? std::string("host.log") : "host." + std::to_string(index) + ".log");
      const std::string text = read_whole(path);
      EXPECT_LE(text.size(), file_bytes) << path;
      EXPECT_TRUE(text.ends_with('\n')) << path;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" number=");
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 8)));
      }
    }
    return numbers;
  }

  // The permission bits of what stands at `path` itself, a link not followed, in octal.
  static std::string mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return text;
  }

  // The process's creation mask for a test's time.
  class ScopedUmask {
   public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(saved_); }

   private:
    mode_t saved_;
  };

  test_support::TemporaryFolder folder_{"log-file-"};
};

// Two runs of a process, the second appending to what the first left: the folder holds the
// file and its two older ones and nothing more, each within the bound, and together they
// are the newest lines without a gap.
TEST_F(RotatingLogFile, KeepsTheNewestLinesWithinItsBound) {
  constexpr std::size_t FILE_BYTES = 4096;
  constexpr std::size_t ROTATED = 2;
  constexpr int LINES_PER_RUN = 1000;  // about 25 times the bound of all three files
  const fs::path folder = folder_ / "state" / "Vantorel";
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(write_to_rotating_file(folder / "host.log", FILE_BYTES, ROTATED)) << run;
    write_lines(run * LINES_PER_RUN, LINES_PER_RUN);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"host.1.log", "host.2.log", "host.log"})) << run;
    const std::vector<int> numbers = kept_numbers(folder, ROTATED + 1, FILE_BYTES);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), (run + 1) * LINES_PER_RUN - 1) << run;
    // Rotation keeps at least two whole files of lines.
    EXPECT_GT(numbers.size(), 2 * FILE_BYTES / 128) << run;
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << run;
  }
}

// Threads that log at once while the file rotates: every line whole, every file within its
// bound.
TEST_F(RotatingLogFile, LinesFromManyThreadsStayWhole) {
  constexpr std::size_t FILE_BYTES = 4096;
  constexpr std::size_t ROTATED = 2;
  constexpr int THREADS = 4;
  constexpr int LINES_PER_THREAD = 250;
  const fs::path folder = folder_ / "Vantorel";
  ASSERT_TRUE(write_to_rotating_file(folder / "host.log", FILE_BYTES, ROTATED));
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
      threads.emplace_back([thread] { write_lines(thread * LINES_PER_THREAD, LINES_PER_THREAD); });
    }
  }
  reset_writer();
  const std::vector<int> numbers = kept_numbers(folder, ROTATED + 1, FILE_BYTES);
  EXPECT_GT(numbers.size(), 2 * FILE_BYTES / 128);
}

// A place where no file can be written is refused with its cause, and events keep going
// where they went before.
TEST_F(RotatingLogFile, AFileThatCannotBeWrittenIsRefused) {
  std::vector<std::string> captured;
  set_writer([&captured](const Event& event) { captured.push_back(format_event(event)); });
  std::ofstream(folder_ / "plain") << "not a folder";
  fs::create_directory(folder_ / "folder.log");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {folder_ / "plain" / "host.log", "Not a directory"},
      {folder_ / "folder.log", "Is a directory"},
  };
  for (const auto& [path, cause] : refused) {
    auto opened = write_to_rotating_file(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().path, path);
    EXPECT_NE(to_string(opened.error()).find(cause), std::string::npos) << to_string(opened.error());
  }
  write_lines(0, 1);
  EXPECT_EQ(captured.size(), 1u);
}

// The log tells of the owner's devices and home network: a folder made for it is 0700 and
// every file of it 0600 whatever the creation mask, when it is made, after rotations, and
// when an earlier run left it open to others (a folder that was there stays as it was: only
// the program's own is made private, by make_log_folder).
TEST_F(RotatingLogFile, IsTheOwnersAloneWhateverTheUmask) {
  constexpr std::size_t FILE_BYTES = 4096;
  constexpr std::size_t ROTATED = 2;
  struct Row {
    const char* name;
    mode_t umask;
    bool left_open_before = false;  // the folder 0755 and two files 0644
  };
  const std::vector<Row> rows = {
      {"umask 022", 022},
      {"umask 077", 077},
      {"umask 022, a folder and files open to others", 022, true},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const fs::path folder = folder_ / std::to_string(index) / "Vantorel";
    if (row.left_open_before) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
      for (const char* name : {"host.log", "host.1.log"}) {
        std::ofstream(folder / name) << "an earlier line\n";
        fs::permissions(folder / name, fs::perms(0644));
      }
    }
    {
      const ScopedUmask mask(row.umask);
      ASSERT_TRUE(write_to_rotating_file(folder / "host.log", FILE_BYTES, ROTATED)) << row.name;
      EXPECT_EQ(mode_of(folder), row.left_open_before ? "0755" : "0700") << row.name;
      EXPECT_EQ(mode_of(folder / "host.log"), "0600") << row.name;
      if (row.left_open_before) {
        EXPECT_EQ(mode_of(folder / "host.1.log"), "0600") << row.name;
      }
      // About five rotations.
      write_lines(0, 200);
      reset_writer();
    }
    for (const char* name : {"host.log", "host.1.log", "host.2.log"}) {
      EXPECT_EQ(mode_of(folder / name), "0600") << row.name << ": " << name;
    }
    EXPECT_EQ(mode_of(folder), row.left_open_before ? "0755" : "0700") << row.name;
  }
}

// The program's own log folder is made private whether it is new or an earlier version left it
// open to others; a link at its path is used as it is and nothing is changed through it.
TEST_F(RotatingLogFile, TheProgramsOwnFolderIsMadePrivate) {
  const ScopedUmask mask(022);
  const fs::path made = folder_ / "state" / "Vantorel";
  ASSERT_TRUE(make_log_folder(made / "host.log"));
  EXPECT_EQ(mode_of(made), "0700");
  EXPECT_EQ(mode_of(folder_ / "state"), "0755");

  const fs::path open_before = folder_ / "earlier" / "Vantorel";
  fs::create_directories(open_before);
  fs::permissions(open_before, fs::perms(0755));
  ASSERT_TRUE(make_log_folder(open_before / "host.log"));
  EXPECT_EQ(mode_of(open_before), "0700");

  const fs::path elsewhere = folder_ / "other-disk";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_symlink(elsewhere, folder_ / "linked");
  ASSERT_TRUE(make_log_folder(folder_ / "linked" / "host.log"));
  EXPECT_EQ(mode_of(elsewhere), "0755");
}

// A link at the log's path is refused, whether or not its target exists, and nothing is
// written or made through it.
TEST_F(RotatingLogFile, ALinkAtItsPathIsRefused) {
  std::vector<std::string> captured;
  set_writer([&captured](const Event& event) { captured.push_back(format_event(event)); });
  const fs::path target = folder_ / "target";
  std::ofstream(target) << "not the log\n";
  fs::permissions(target, fs::perms(0644));
  struct Row {
    const char* name;
    fs::path link_to;
  };
  const std::vector<Row> rows = {
      {"a link to a file", target},
      {"a link to nothing", folder_ / "missing"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const fs::path folder = folder_ / std::to_string(index);
    fs::create_directories(folder);
    fs::create_symlink(row.link_to, folder / "host.log");
    auto opened = write_to_rotating_file(folder / "host.log");
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error().path, folder / "host.log") << row.name;
    EXPECT_EQ(opened.error().fault, LogFileFault::Link) << row.name;
    EXPECT_NE(to_string(opened.error()).find("symbolic link"), std::string::npos) << to_string(opened.error());
  }
  write_lines(0, 1);
  EXPECT_EQ(captured.size(), 1u);
  EXPECT_EQ(read_whole(target), "not the log\n");
  EXPECT_EQ(mode_of(target), "0644");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "missing")));
}

// Links at the older files' names are neither followed nor changed through: rotation puts
// the log's own files in their place.
TEST_F(RotatingLogFile, RotationFollowsNoLink) {
  constexpr std::size_t FILE_BYTES = 4096;
  constexpr std::size_t ROTATED = 2;
  const ScopedUmask mask(022);
  const fs::path target = folder_ / "target";
  std::ofstream(target) << "not the log\n";
  fs::permissions(target, fs::perms(0644));
  const fs::path folder = folder_ / "Vantorel";
  fs::create_directories(folder);
  fs::create_symlink(target, folder / "host.1.log");
  fs::create_symlink(folder_ / "missing", folder / "host.2.log");
  ASSERT_TRUE(write_to_rotating_file(folder / "host.log", FILE_BYTES, ROTATED));
  write_lines(0, 200);
  reset_writer();
  EXPECT_EQ(read_whole(target), "not the log\n");
  EXPECT_EQ(mode_of(target), "0644");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "missing")));
  for (const char* name : {"host.log", "host.1.log", "host.2.log"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    EXPECT_EQ(mode_of(folder / name), "0600") << name;
  }
}

// The folder removed while the host logs, alone or with its parent, or made again by someone
// else at once, or the file alone removed: the lines after it reach a new file, private as at
// start, and none is lost.
TEST_F(RotatingLogFile, KeepsWritingWhenItsFolderIsRemoved) {
  constexpr std::size_t FILE_BYTES = 4096;
  constexpr std::size_t ROTATED = 2;
  const ScopedUmask mask(022);
  struct Row {
    const char* name;
    const char* removed;                // under the row's folder
    bool made_again_by_others = false;  // at 0755, before the next line
  };
  const std::vector<Row> rows = {
      {"the folder removed", "state/Vantorel"},
      {"its parent removed too", "state"},
      {"the folder made again by someone else", "state/Vantorel", true},
      {"the file alone removed", "state/Vantorel/host.log"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const fs::path folder = folder_ / std::to_string(index) / "state" / "Vantorel";
    ASSERT_TRUE(write_to_rotating_file(folder / "host.log", FILE_BYTES, ROTATED)) << row.name;
    // Past a rotation, so that older files went with the folder too.
    write_lines(0, 60);
    fs::remove_all(folder_ / std::to_string(index) / row.removed);
    if (row.made_again_by_others) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    write_lines(100, 20);
    reset_writer();
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 100);
    EXPECT_EQ(kept_numbers(folder, 1, FILE_BYTES), expected) << row.name;
    EXPECT_EQ(mode_of(folder), row.made_again_by_others ? "0755" : "0700") << row.name;
    EXPECT_EQ(mode_of(folder / "host.log"), "0600") << row.name;
  }
}

// What stands where the folder was removed is never written through: a link at the folder's
// path or at the file's, or a file at the folder's path, is said on standard error and its
// lines go nowhere; once it is gone the folder is made again and the lines reach it.
TEST_F(RotatingLogFile, WritesNothingThroughWhatStandsInTheRemovedFoldersPlace) {
  const ScopedUmask mask(022);
  struct Row {
    const char* name;
    void (*put)(const fs::path& folder, const fs::path& target, const fs::path& elsewhere);
    std::string said;  // on standard error
  };
  const std::vector<Row> rows = {
      {"a link at the folder's path",
       [](const fs::path& folder, const fs::path&, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, folder);
       },
       "Vantorel: a symbolic link stands there, and the log is never written through one"},
      {"a link at the file's path in a folder made again",
       [](const fs::path& folder, const fs::path& target, const fs::path&) {
         fs::create_directory(folder);
         fs::create_symlink(target, folder / "host.log");
       },
       "host.log: a symbolic link stands there, and the log is never written through one"},
      {"a file at the folder's path",
       [](const fs::path& folder, const fs::path&, const fs::path&) {
         std::ofstream(folder) << "not a folder\n";
       },
       "Not a directory"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const fs::path folder = folder_ / std::to_string(index) / "Vantorel";
    const fs::path target = folder_ / std::to_string(index) / "target";
    const fs::path elsewhere = folder_ / std::to_string(index) / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(target) << "not the log\n";
    fs::permissions(target, fs::perms(0644));
    fs::permissions(elsewhere, fs::perms(0755));
    ASSERT_TRUE(write_to_rotating_file(folder / "host.log")) << row.name;
    write_lines(0, 10);
    fs::remove_all(folder);
    row.put(folder, target, elsewhere);
    testing::internal::CaptureStderr();
    write_lines(10, 10);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(row.said), std::string::npos) << row.name << ": " << said;
    EXPECT_EQ(read_whole(target), "not the log\n") << row.name;
    EXPECT_EQ(mode_of(target), "0644") << row.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << row.name;
    EXPECT_EQ(mode_of(elsewhere), "0755") << row.name;

    fs::remove_all(folder);
    write_lines(20, 10);
    reset_writer();
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 20);
    EXPECT_EQ(kept_numbers(folder, 1, LOG_FILE_BYTES), expected) << row.name;
    EXPECT_EQ(mode_of(folder), "0700") << row.name;
    EXPECT_EQ(mode_of(folder / "host.log"), "0600") << row.name;
  }
}

}  // namespace
}  // namespace platform::log
