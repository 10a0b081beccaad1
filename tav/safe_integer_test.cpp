/*
 * Probes SafeInteger at the edges of its range: results that just fit must come out exact, while
 * those just past it must throw and leave the operand as it was.
 */
#include "tav/safe_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace ka::tav {
namespace {

using U32 = SafeInteger<uint32_t>;

TEST(SafeInteger, ResultsThatFitAreExact) {
  EXPECT_EQ((U32(0xFFFFFFFEu) + 1).Value(), 0xFFFFFFFFu);
  EXPECT_EQ((U32(0x3FFFFFFFu) * 4).Value(), 0xFFFFFFFCu);
  EXPECT_EQ(((U32(10u) + 1) * 4).Value(), 44u);
  EXPECT_EQ((U32(5u) - 5).Value(), 0u);
  // The product is 0xFFFFFFFE, so adding 1 lands exactly on the maximum; the overflow test adds 2
  // to the same product.
  EXPECT_EQ((U32(0x7FFFFFFFu) * 2 + 1).Value(), 0xFFFFFFFFu);
  EXPECT_EQ((SafeInteger<int32_t>(-5) * 3).Value(), -15);
}

TEST(SafeInteger, OverflowThrowsOutOfRange) {
  const std::function<void()> overflows[] = {
      [] { (void)(U32(0xFFFFFFFFu) + 1); },
      [] { (void)(U32(0x40000000u) * 4); },
      [] { (void)(U32(0x80000000u) * 2); },
      [] { (void)(U32(0u) - 1); },
      [] { (void)(U32(0x7FFFFFFFu) * 2 + 2); },
      [] { (void)U32(-1); },                        // does not fit the type
      [] { (void)U32(uint64_t{0x100000000}); },     // does not fit the type
      [] { (void)(SafeInteger<int32_t>(INT32_MIN) - 1); },
      [] { (void)(SafeInteger<uint16_t>(uint16_t{0xFFFF}) + 1); },
  };
  for (const auto& overflow : overflows) {
    try {
      overflow();
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const exception::OutOfRange& e) {
      // The handler would also catch a derived class; typeid compares the dynamic type, so only
      // OutOfRange itself passes.
      EXPECT_EQ(typeid(e), typeid(exception::OutOfRange));
      EXPECT_STREQ(e.what(), "Out of range");
    }
  }
}

TEST(SafeInteger, FailedOperationLeavesTheValue) {
  U32 value(0xFFFFFFF0u);
  // The true sum is 0x100000010; a wrapped store would leave 0x10 behind.
  EXPECT_THROW(value += 0x20u, exception::OutOfRange);
  EXPECT_EQ(value.Value(), 0xFFFFFFF0u);
  EXPECT_THROW(value *= 2u, exception::OutOfRange);
  EXPECT_EQ(value.Value(), 0xFFFFFFF0u);
  EXPECT_TRUE(value == U32(0xFFFFFFF0u));
  EXPECT_TRUE(U32(1u) < 2u);
  EXPECT_EQ(CheckedAdd(1, 2), 3u);
  // The product is 2^32, one past the maximum, and would wrap to 0.
  EXPECT_THROW(CheckedMultiply(0x10000u, 0x10000u), exception::OutOfRange);
}

}  // namespace
}  // namespace ka::tav
