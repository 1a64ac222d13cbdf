// Runs one fuzz target over the empty input and every file of the folders (or files) named
// on the command line, without libFuzzer: every build with tests replays the committed
// corpora under its own compiler and sanitizers. A library's fuzz targets share one binary,
// whose first argument names the target. Fuzzing for new inputs is `make fuzz`.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "targets.hpp"

namespace corpus_replay {

namespace fs = std::filesystem;

// Each input goes in a heap block of exactly its size, so AddressSanitizer catches a read
// one byte past the end, as under libFuzzer.
void run_one(const Target& target, const std::vector<char>& bytes) {
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  target.run(exact.get(), bytes.size());
}

const Target* find_target(std::string_view name) {
  for (const Target& target : targets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

bool collect(const fs::path& path, std::vector<fs::path>& files) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    files.push_back(path);
    return true;
  }
  if (!fs::is_directory(path, error)) return false;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  if (error) return false;
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace corpus_replay

int main(int argc, char** argv) {
  const corpus_replay::Target* target = argc > 1 ? corpus_replay::find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> [corpus folder or file]...\ntargets:", argv[0]);
    for (const corpus_replay::Target& known : corpus_replay::targets()) std::fprintf(stderr, " %s", known.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    if (!corpus_replay::collect(argv[i], files)) {
      std::fprintf(stderr, "corpus replay: cannot read %s\n", argv[i]);
      return 1;
    }
  }
  corpus_replay::run_one(*target, {});
  for (const auto& file : files) {
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "corpus replay: cannot read %s\n", file.c_str());
      return 1;
    }
    corpus_replay::run_one(*target, bytes);
  }
  std::printf("replayed the empty input and %zu corpus files\n", files.size());
  return 0;
}
