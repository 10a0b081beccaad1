/*
 * Exercises growth, shrinking, refusal and moving through the public interface, comparing contents
 * by copying them into strings.
 */
#include "tav/auto_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace ka::tav {
namespace {

std::string Text(const AutoBuffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

TEST(AutoBufferTest, GrowKeepsTheContentsAndShrinkCutsTheEnd) {
  AutoBuffer buffer;
  EXPECT_EQ(buffer.Size(), 0u);
  std::memcpy(buffer.Grow(3), "abc", 3);
  // Capacity doubles from 3 through 6 and 12 up to 1536, and the block may move each time, so each
  // returned pointer is used at once.
  for (int i = 0; i < 1000; ++i) *buffer.Grow(1) = static_cast<uint8_t>('0' + i % 10);
  EXPECT_EQ(buffer.Size(), 1003u);
  EXPECT_EQ(Text(buffer).substr(0, 6), "abc012");
  EXPECT_GE(buffer.Capacity(), buffer.Size());
  buffer.Shrink(1000);
  EXPECT_EQ(Text(buffer), "abc");
  buffer.Shrink(10);  // more than there is: empty
  EXPECT_EQ(buffer.Size(), 0u);
  // Shrink kept the block, so even a zero-byte Grow has an address to return.
  EXPECT_NE(buffer.Grow(0), nullptr);
}

TEST(AutoBufferTest, ASizeBeyond32BitsIsRefusedAndChangesNothing) {
  AutoBuffer buffer;
  std::memcpy(buffer.Grow(2), "ab", 2);
  // 2 + (UINT32_MAX - 1) is 2^32, one past the largest size.
  EXPECT_THROW(buffer.Grow(UINT32_MAX - 1), exception::OutOfRange);
  EXPECT_EQ(Text(buffer), "ab");
}

TEST(AutoBufferTest, MovingHandsOverTheBlock) {
  AutoBuffer a;
  std::memcpy(a.Grow(2), "xy", 2);
  AutoBuffer b(std::move(a));
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(Text(b), "xy");
  a = std::move(b);
  EXPECT_EQ(Text(a), "xy");
}

}  // namespace
}  // namespace ka::tav
