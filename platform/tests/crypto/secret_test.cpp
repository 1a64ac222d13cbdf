#include "platform/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "platform/constant_time.hpp"

namespace platform {
namespace {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

static_assert(!Streamable<SecretArray<32>>);
static_assert(!Streamable<SecretBytes>);
static_assert(!Streamable<SecretString>);
static_assert(!fmt::is_formattable<SecretArray<32>>::value);
static_assert(!fmt::is_formattable<SecretBytes>::value);
static_assert(!fmt::is_formattable<SecretString>::value);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  const std::vector<std::uint8_t> base(64, 7);
  auto changed_at = [&](std::size_t index) {
    auto copy = base;
    copy[index] ^= 0x80;
    return copy;
  };
  struct Case {
    std::vector<std::uint8_t> other;
    bool equal;
  };
  const Case cases[] = {
      {base, true},
      {changed_at(0), false},
      {changed_at(63), false},
      {std::vector<std::uint8_t>(63, 7), false},
      {std::vector<std::uint8_t>(65, 7), false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(base, c.other), c.equal) << c.other.size();
  EXPECT_TRUE(constant_time_equal(ByteView{}, ByteView{}));
}

TEST(SecretArray, MovedFromIsWipedAndEqualityComparesBytes) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0xab);
  SecretArray<32> a(raw);
  SecretArray<32> copy = a;
  EXPECT_TRUE(copy == a);

  SecretArray<32> moved(std::move(a));
  EXPECT_TRUE(all_zero(a.expose()));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_TRUE(moved == copy);

  SecretArray<32> assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(all_zero(moved.expose()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(assigned == copy);

  assigned.expose_mut()[31] ^= 1;
  EXPECT_FALSE(assigned == copy);
}

TEST(SecretArray, DestructorWipesItsStorage) {
  alignas(SecretArray<32>) unsigned char storage[sizeof(SecretArray<32>)];
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5a);
  auto* secret = new (storage) SecretArray<32>(raw);
  secret->~SecretArray();
  EXPECT_TRUE(all_zero(ByteView(storage, sizeof storage)));
}

TEST(SecretBytes, MovesLeaveNothingBehindAndCopiesCompareEqual) {
  const std::vector<std::uint8_t> raw(100, 0x11);
  SecretBytes a{ByteView(raw)};
  SecretBytes copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(SecretBytes(ByteView(raw).first(99)) == a);

  SecretBytes moved(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved == copy);

  SecretBytes target(10);
  target = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target == copy);

  target.wipe();
  EXPECT_TRUE(target.empty());
}

// A short string keeps its characters in an inline buffer that a move copies; the source's
// buffer must not keep them. The buffer stays readable through data() up to capacity().
bool inline_buffer_clear(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

TEST(SecretString, NoCopyOfAShortSecretStaysInAMovedFromString) {
  std::string source = "hunter2";
  ASSERT_LE(source.capacity(), 15u);  // the inline buffer case
  SecretString taken(std::move(source));
  EXPECT_TRUE(inline_buffer_clear(source));
  EXPECT_EQ(taken.expose(), "hunter2");

  SecretString moved(std::move(taken));
  EXPECT_TRUE(taken.empty());  // NOLINT(bugprone-use-after-move)
  // An emptied secret string is back in its 15-character inline buffer.
  EXPECT_TRUE(std::all_of(taken.expose().data(), taken.expose().data() + 15, [](char c) { return c == 0; }));
  EXPECT_EQ(moved.expose(), "hunter2");

  SecretString assigned("another, longer secret that lives on the heap");
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.expose(), "hunter2");
}

TEST(SecretString, EqualityIsByContent) {
  EXPECT_TRUE(SecretString("token-1") == SecretString(std::string("token-1")));
  EXPECT_FALSE(SecretString("token-1") == SecretString("token-2"));
  EXPECT_FALSE(SecretString("token") == SecretString("token-1"));
  EXPECT_TRUE(SecretString() == SecretString(""));
}

}  // namespace
}  // namespace platform
