/*
 * Exercises NumericCast on both sides of the target types' limits: values that fit must come back
 * unchanged, and values that do not must throw OutOfRange.
 */
#include "tav/numeric_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace ka::tav {
namespace {

// Includes exact limits, such as 255 for uint8_t and -128 for int8_t, so an off-by-one in the
// range check shows.
TEST(NumericCast, RepresentableValuesPassUnchanged) {
  EXPECT_EQ(NumericCast<int32_t>(uint32_t{0x7FFFFFFF}), 0x7FFFFFFF);
  EXPECT_EQ(NumericCast<uint32_t>(int64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(NumericCast<uint8_t>(255), 255);
  EXPECT_EQ(NumericCast<int8_t>(-128), -128);
  EXPECT_EQ(NumericCast<int64_t>(uint32_t{0xFFFFFFFF}), 0xFFFFFFFFll);
  EXPECT_EQ(NumericCast<uint32_t>(0), 0u);
  EXPECT_EQ(NumericCast<int32_t>(size_t{12}), 12);
}

TEST(NumericCast, OtherValuesThrowOutOfRange) {
  // Mostly the nearest value outside the range. A plain cast would silently turn -1 into
  // 0xFFFFFFFF and 256 into 0.
  const std::function<void()> failures[] = {
      [] { NumericCast<int32_t>(uint32_t{0x80000000}); },
      [] { NumericCast<uint32_t>(-1); },
      [] { NumericCast<uint32_t>(int64_t{0x100000000}); },
      [] { NumericCast<uint8_t>(256); },
      [] { NumericCast<int8_t>(-129); },
      [] { NumericCast<int8_t>(128); },
      [] { NumericCast<uint64_t>(INT64_MIN); },
      [] { NumericCast<int64_t>(UINT64_MAX); },
  };
  for (const auto& failure : failures) {
    try {
      failure();
      ADD_FAILURE() << "no exception";
    } catch (const exception::OutOfRange& e) {
      EXPECT_STREQ(e.what(), "Out of range");
    }
  }
}

}  // namespace
}  // namespace ka::tav
