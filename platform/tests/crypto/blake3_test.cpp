#include "platform/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/hex.hpp"
#include "test_support/temporary_folder.hpp"

namespace platform::blake3 {
namespace {

// Inputs follow the convention of the official vectors: byte i is i % 251.
std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

Key key_from(std::string_view text) {
  Key key{};
  EXPECT_EQ(text.size(), key.size());
  std::copy_n(text.begin(), key.size(), key.begin());
  return key;
}

std::string xof_hex(const Hasher& hasher, std::size_t length, std::uint64_t seek = 0) {
  std::vector<std::uint8_t> out(length);
  hasher.finalize_xof(out, seek);
  return hex_encode(out);
}

class Blake3Vectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream file(VANTOREL_TEST_DATA_DIR "/blake3/test_vectors.json");
    ASSERT_TRUE(file) << "missing test vectors";
    vectors_ = nlohmann::json::parse(file);
  }
  static nlohmann::json vectors_;
};
nlohmann::json Blake3Vectors::vectors_;

TEST_F(Blake3Vectors, AllModesMatchIncludingExtendedOutputAndSeek) {
  const Key key = key_from(vectors_["key"].get<std::string>());
  const std::string context = vectors_["context_string"];
  ASSERT_GE(vectors_["cases"].size(), 30u);
  for (const auto& c : vectors_["cases"]) {
    const std::size_t length = c["input_len"];
    SCOPED_TRACE(length);
    const auto input = vector_input(length);
    struct Mode {
      std::string expected;
      Hasher hasher;
      Hash one_shot;
    };
    Mode modes[] = {
        {c["hash"], Hasher(), hash(input)},
        {c["keyed_hash"], Hasher::keyed(key), keyed_hash(key, input)},
        {c["derive_key"], Hasher::derive_key(context), derive_key(context, input)},
    };
    for (auto& mode : modes) {
      const std::size_t xof_length = mode.expected.size() / 2;
      EXPECT_EQ(hex_encode(mode.one_shot), mode.expected.substr(0, 64));

      // Fed in uneven pieces so that chunk and block boundaries fall mid-update.
      std::size_t offset = 0;
      for (std::size_t step = 1; offset < input.size(); step = step * 3 + 1) {
        std::size_t take = std::min(step, input.size() - offset);
        mode.hasher.update(ByteView(input).subspan(offset, take));
        offset += take;
      }
      EXPECT_EQ(hex_encode(mode.hasher.finalize()), mode.expected.substr(0, 64));
      EXPECT_EQ(xof_hex(mode.hasher, xof_length), mode.expected);
      for (std::uint64_t seek : {1u, 31u, 64u, 100u}) {
        EXPECT_EQ(xof_hex(mode.hasher, xof_length - seek, seek), mode.expected.substr(2 * seek)) << seek;
      }
    }
  }
}

TEST(Blake3, CopiedHasherContinuesFromTheSharedPrefix) {
  const Key key = key_from("whats the Elvish word for friend");
  const auto prefix = vector_input(5000);
  for (Hasher base : {Hasher(), Hasher::keyed(key), Hasher::derive_key("ctx")}) {
    base.update(prefix);
    Hasher first = base;
    Hasher second = base;
    first.update(as_bytes("one"));
    second.update(as_bytes("two"));

    std::vector<std::uint8_t> joined(prefix);
    joined.insert(joined.end(), {'o', 'n', 'e'});
    Hasher fresh_first = base;
    fresh_first.reset();  // reset keeps the key or context
    fresh_first.update(joined);
    EXPECT_EQ(first.finalize(), fresh_first.finalize());
    EXPECT_NE(first.finalize(), second.finalize());
    // Finalizing does not consume the state.
    EXPECT_EQ(base.finalize(), base.finalize());
  }
}

TEST(Blake3, ModesAreSeparated) {
  const Key key{};
  const auto input = vector_input(100);
  EXPECT_NE(hash(input), keyed_hash(key, input));
  EXPECT_NE(derive_key("a", input), derive_key("b", input));
}

// Debian's b3sum (an independent Rust implementation) as a second oracle on random inputs.
class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum is not installed";
  }

  std::string write_file(std::string_view name, ByteView bytes) {
    auto path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  static std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
  }

  test_support::TemporaryFolder folder_{"blake3-test-"};
};

TEST_F(Blake3AgainstB3sum, RandomInputsInEveryMode) {
  std::mt19937_64 rng(20240611);
  const std::string context = "platform b3sum comparison";
  for (int round = 0; round < 12; ++round) {
    // Lengths around chunk (1024) and larger tree boundaries.
    std::size_t length = round < 4 ? rng() % 2100 : rng() % 300000;
    std::vector<std::uint8_t> input(length);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(rng());
    Key key;
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    SCOPED_TRACE(length);

    const std::string input_path = write_file("input", input);
    const std::string key_path = write_file("key", key);
    const std::string base = "/usr/bin/b3sum --no-names --length 77 ";
    Hasher keyed = Hasher::keyed(key);
    Hasher derived = Hasher::derive_key(context);
    EXPECT_EQ(run(base + input_path), xof_hex(Hasher().update(input), 77));
    EXPECT_EQ(run(base + "--keyed " + input_path + " < " + key_path), xof_hex(keyed.update(input), 77));
    EXPECT_EQ(run(base + "--derive-key '" + context + "' " + input_path),
              xof_hex(derived.update(input), 77));
  }
}

}  // namespace
}  // namespace platform::blake3
