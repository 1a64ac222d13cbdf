#include "platform/bytes.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

TEST(Bytes, SlicesShareStorageAndOutliveTheOriginal) {
  std::vector<std::uint8_t> raw(100);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t* storage = raw.data();
  std::optional<Bytes> tail;
  {
    Bytes whole = Bytes::from_vector(std::move(raw));
    EXPECT_EQ(whole.data(), storage);  // taken over, not copied
    auto middle = whole.slice(10, 20);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->data(), storage + 10);
    auto inner = middle->slice(5, 5);
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)[0], 15);
    tail = whole.slice_from(90);
  }
  // The original is gone; the slice still holds the storage (ASan would see a use after free).
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 10u);
  EXPECT_EQ((*tail)[9], 99);
}

TEST(Bytes, RefusesRangesOutsideTheSlice) {
  const Bytes bytes = Bytes::copy_from(as_bytes("0123456789"));
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::pair<std::size_t, std::size_t> refused[] = {{11, 0}, {0, 11}, {5, 6}, {1, max}, {max, 1}};
  for (const auto& [offset, length] : refused) EXPECT_FALSE(bytes.slice(offset, length)) << offset;
  EXPECT_FALSE(bytes.slice_from(11));
  EXPECT_TRUE(bytes.slice(10, 0).value().empty());
  EXPECT_EQ(bytes.slice_from(10).value().size(), 0u);
  EXPECT_EQ(as_text(bytes.slice(3, 4).value()), "3456");
}

TEST(Bytes, EqualityComparesContent) {
  const Bytes a = Bytes::copy_from(as_bytes("abc"));
  EXPECT_EQ(a, Bytes::from_vector({'a', 'b', 'c'}));
  EXPECT_NE(a, Bytes::copy_from(as_bytes("abd")));
  EXPECT_EQ(Bytes(), Bytes::copy_from({}));
  EXPECT_EQ(a.to_vector(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace platform
