/*
 * Fixed expectations cover the digits of each width, the sign rule and the refused radixes. The
 * bounds of every integer type are then sent through IntegerToString and back through
 * StringToInteger, which ties the two conversions together.
 */
#include "tav/osdep/integer_to_string.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tav/exception.h"
#include "tav/osdep/string_to_integer.h"

namespace ka::tav::osdep {
namespace {

// The length is passed explicitly, so a stray 0 inside the result would show up as a difference.
std::wstring Text(const WideString& text) { return std::wstring(text.CStr(), text.Length()); }

TEST(IntegerToString, DigitsOfEachWidth) {
  // The braced argument types select the overload under test. The same value -1 gives two "F" as
  // int8_t and eight as int32_t, because the bit pattern has the width of the type.
  const struct {
    WideString result;
    const wchar_t* expected;
  } cases[] = {
      {IntegerToString(uint8_t{255}, 16), L"FF"},
      {IntegerToString(uint8_t{0}, 2), L"0"},
      {IntegerToString(uint8_t{35}, 36), L"Z"},
      {IntegerToString(uint16_t{65152}, 16), L"FE80"},
      {IntegerToString(uint16_t{65535}, 10), L"65535"},
      {IntegerToString(uint32_t{4294967295u}, 2), L"11111111111111111111111111111111"},
      {IntegerToString(uint32_t{4294967295u}, 36), L"1Z141Z3"},
      {IntegerToString(uint32_t{100}, 10), L"100"},
      {IntegerToString(std::numeric_limits<uint64_t>::max(), 10), L"18446744073709551615"},
      {IntegerToString(std::numeric_limits<uint64_t>::max(), 36), L"3W5E11264SGSF"},
      {IntegerToString(int8_t{-1}, 16), L"FF"},
      {IntegerToString(int8_t{-128}, 10), L"-128"},
      {IntegerToString(int8_t{127}, 10), L"127"},
      {IntegerToString(int8_t{-128}, 2), L"10000000"},
      {IntegerToString(int16_t{-1}, 2), L"1111111111111111"},
      {IntegerToString(int16_t{-32768}, 10), L"-32768"},
      {IntegerToString(std::numeric_limits<int32_t>::min(), 10), L"-2147483648"},
      {IntegerToString(int32_t{-1}, 16), L"FFFFFFFF"},
      {IntegerToString(int32_t{0}, 10), L"0"},
      {IntegerToString(std::numeric_limits<int64_t>::min(), 10), L"-9223372036854775808"},
      {IntegerToString(int64_t{-1}, 16), L"FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.result), c.expected);
  }
}

TEST(IntegerToString, RadixOutsideTwoTo36Fails) {
  for (uint32_t radix : {0u, 1u, 37u}) {
    SCOPED_TRACE(radix);
    EXPECT_THROW(IntegerToString(uint8_t{1}, radix), exception::UnableToConvert);
    EXPECT_THROW(IntegerToString(uint32_t{1}, radix), exception::UnableToConvert);
    // A negative value makes sure that the radix is checked before the sign is handled.
    EXPECT_THROW(IntegerToString(int64_t{-1}, radix), exception::UnableToConvert);
  }
}

// The bounds of every width, through text and back, in several radixes.
template <typename T>
void ExpectRoundTrips() {
  // The sums are computed as int for the narrow types, hence the casts back to T. For unsigned
  // types the minimum is 0, so 0 and 1 occur twice.
  const T values[] = {std::numeric_limits<T>::min(), T(std::numeric_limits<T>::min() + 1), T(0),
                      T(1), T(std::numeric_limits<T>::max() - 1), std::numeric_limits<T>::max()};
  for (uint32_t radix : {2u, 8u, 10u, 16u, 36u}) {
    for (T value : values) {
      const WideString text = IntegerToString(value, radix);
      // Outside radix 10 a negative value travels as its bit pattern: int8_t -128 is "80" in radix
      // 16, and reading that as int8_t must give -128 again, not a range error.
      EXPECT_EQ(StringToInteger<T>(text, radix), value) << "radix " << radix;
    }
  }
}

TEST(IntegerToString, BoundsRoundTripThroughStringToInteger) {
  ExpectRoundTrips<uint8_t>();
  ExpectRoundTrips<uint16_t>();
  ExpectRoundTrips<uint32_t>();
  ExpectRoundTrips<uint64_t>();
  ExpectRoundTrips<int8_t>();
  ExpectRoundTrips<int16_t>();
  ExpectRoundTrips<int32_t>();
  ExpectRoundTrips<int64_t>();
}

}  // namespace
}  // namespace ka::tav::osdep
