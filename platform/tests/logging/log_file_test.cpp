// The log on disk: real files in a temporary folder, written well past their bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace
}  // namespace platform::log
