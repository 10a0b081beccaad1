/*
 * Runs tables of text, radix and expected result through the parser. Check feeds each row to the
 * narrow and the wide overload in the strict or the loose form, so one table covers both character
 * types. The strict tables go by integer type and sit mostly on the edges of its range; the tests
 * for bad radixes and for an embedded zero call the functions directly.
 */
#include "tav/osdep/string_to_integer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

template <typename T>
struct Case {
  const char* text;
  uint32_t radix;
  std::optional<T> expected;  // empty: UnableToConvert
};

// Widens each char by value, which is enough for the ASCII texts used here.
WideString Wide(const char* text) {
  std::wstring wide(text, text + std::strlen(text));
  return WideString(wide.data(), static_cast<uint32_t>(wide.size()));
}

enum class Form { kStrict, kLoose };

// Runs each case on NarrowString and on WideString text.
template <typename T>
void Check(const std::vector<Case<T>>& cases, Form form) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" radix " + std::to_string(c.radix));
    const NarrowString narrow(c.text);
    const WideString wide = Wide(c.text);
    // Wrapped in lambdas because the parse may throw: it has to run inside the EXPECT macro that
    // judges it, not before.
    auto parseNarrow = [&] {
      return form == Form::kStrict ? StringToInteger<T>(narrow, c.radix)
                                   : StringToIntegerLoose<T>(narrow, c.radix);
    };
    auto parseWide = [&] {
      return form == Form::kStrict ? StringToInteger<T>(wide, c.radix)
                                   : StringToIntegerLoose<T>(wide, c.radix);
    };
    if (c.expected) {
      EXPECT_EQ(parseNarrow(), *c.expected);
      EXPECT_EQ(parseWide(), *c.expected);
    } else {
      EXPECT_THROW(parseNarrow(), exception::UnableToConvert);
      EXPECT_THROW(parseWide(), exception::UnableToConvert);
    }
  }
}

// Converts to an empty optional of any T, so one name marks failure in all the tables.
constexpr std::nullopt_t kFails = std::nullopt;

TEST(StringToInteger, Unsigned8) {
  // "-256" fails while its digits are read, before the sign counts, whereas "-255" wraps to 256 -
  // 255 = 1. In radix 36 the limit lies at "73", 7 * 36 + 3 = 255. "0x1" fails in radix 10 because
  // the prefix belongs to radix 16 alone.
  Check<uint8_t>({{"255", 10, 255},   {"256", 10, kFails}, {"0", 10, 0},      {"+7", 10, 7},
                  {" 7", 10, kFails}, {"7 ", 10, kFails},  {"", 10, kFails},  {"-", 10, kFails},
                  {"+", 10, kFails},  {"-5", 10, 251},     {"-255", 10, 1},   {"-256", 10, kFails},
                  {"-0", 10, 0},      {"FF", 16, 255},     {"ff", 16, 255},   {"100", 16, kFails},
                  {"0xFF", 16, 255},  {"0XfF", 16, 255},   {"0x100", 16, kFails},
                  {"-FF", 16, 255},   {"0x", 16, kFails},  {"11111111", 2, 255},
                  {"111111111", 2, kFails}, {"2", 2, kFails}, {"8", 9, 8}, {"9", 9, kFails},
                  {"73", 36, 255},    {"74", 36, kFails},  {"z", 36, 35},     {"Z", 36, 35},
                  {"1a", 10, kFails}, {"0x1", 10, kFails}},
                 Form::kStrict);
}

TEST(StringToInteger, Unsigned16) {
  // "99999999" overflows at its fifth digit, in the multiplication 9999 * 10.
  Check<uint16_t>({{"65535", 10, 65535}, {"65536", 10, kFails}, {"fe80", 16, 65152},
                   {"0x1F", 16, 31}, {"FFFF", 16, 65535}, {"10000", 16, kFails},
                   {"0x", 16, kFails}, {"-1", 10, 65535}, {"99999999", 10, kFails}},
                  Form::kStrict);
}

TEST(StringToInteger, Unsigned32) {
  // "4294967296" overflows in the addition (4294967290 + 6) and "42949672950" in the
  // multiplication, so both checked steps are exercised.
  Check<uint32_t>({{"4294967295", 10, 4294967295u}, {"4294967296", 10, kFails},
                   {"42949672950", 10, kFails}, {"FFFFFFFF", 16, 0xFFFFFFFFu},
                   {"FFFFFFFFF", 16, kFails}, {"-1", 10, 0xFFFFFFFFu},
                   {"1Z141Z3", 36, 0xFFFFFFFFu}, {"1Z141Z4", 36, kFails}},
                  Form::kStrict);
}

TEST(StringToInteger, Unsigned64) {
  Check<uint64_t>({{"18446744073709551615", 10, std::numeric_limits<uint64_t>::max()},
                   {"18446744073709551616", 10, kFails},
                   {"FFFFFFFFFFFFFFFF", 16, std::numeric_limits<uint64_t>::max()},
                   {"10000000000000000", 16, kFails}},
                  Form::kStrict);
}

TEST(StringToInteger, Signed8) {
  // "128" and "-129" fit uint8_t and fail only in the signed range check, while "100" in radix 16
  // is 256 and already overflows as its digits are read.
  Check<int8_t>({{"127", 10, 127}, {"128", 10, kFails}, {"-128", 10, -128}, {"-129", 10, kFails},
                 {"-0", 10, 0}, {"+127", 10, 127}, {"FF", 16, -1}, {"80", 16, -128},
                 {"-80", 16, -128}, {"-1", 16, 1}, {"100", 16, kFails}, {"11111111", 2, -1}},
                Form::kStrict);
}

TEST(StringToInteger, Signed16) {
  Check<int16_t>({{"32767", 10, 32767}, {"32768", 10, kFails}, {"-32768", 10, -32768},
                  {"-32769", 10, kFails}, {"FFFF", 16, -1}, {"10000", 16, kFails}},
                 Form::kStrict);
}

TEST(StringToInteger, Signed32) {
  // "-2147483649" still fits the unsigned type and is refused by the signed range check;
  // "-4294967296" is one too large even for the unsigned type.
  Check<int32_t>({{"2147483647", 10, 2147483647}, {"2147483648", 10, kFails},
                  {"-2147483648", 10, std::numeric_limits<int32_t>::min()},
                  {"-2147483649", 10, kFails}, {"80000000", 16, std::numeric_limits<int32_t>::min()},
                  {"FFFFFFFF", 16, -1}, {"-4294967296", 10, kFails}},
                 Form::kStrict);
}

TEST(StringToInteger, Signed64) {
  // 9223372036854775808 is accepted or refused by its sign alone.
  Check<int64_t>({{"9223372036854775807", 10, std::numeric_limits<int64_t>::max()},
                  {"9223372036854775808", 10, kFails},
                  {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min()},
                  {"-9223372036854775809", 10, kFails},
                  {"FFFFFFFFFFFFFFFF", 16, -1}},
                 Form::kStrict);
}

TEST(StringToInteger, RadixOutsideTwoTo36Fails) {
  for (uint32_t radix : {0u, 1u, 37u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(radix);
    EXPECT_THROW(StringToInteger<uint32_t>(NarrowString("1"), radix), exception::UnableToConvert);
    EXPECT_THROW(StringToIntegerLoose<uint32_t>(NarrowString("1"), radix),
                 exception::UnableToConvert);
    // Blank text would give 0 in the loose form, so the throw shows that the radix is checked
    // first.
    EXPECT_THROW(StringToIntegerLoose<int8_t>(Wide("  "), radix), exception::UnableToConvert);
  }
  EXPECT_EQ(StringToInteger<uint32_t>(NarrowString("1"), 2), 1u);
  EXPECT_EQ(StringToInteger<uint32_t>(NarrowString("1"), 36), 1u);
}

TEST(StringToInteger, TextWithAZeroElementIsNoNumber) {
  // The explicit length keeps the zero inside the text instead of ending it: the strict form
  // rejects it as a non-digit, and the loose form stops there with 1.
  const char text[] = {'1', 0, '2'};
  EXPECT_THROW(StringToInteger<uint8_t>(NarrowString(text, 3), 10), exception::UnableToConvert);
  EXPECT_EQ(StringToIntegerLoose<uint8_t>(NarrowString(text, 3), 10), 1);
}

TEST(StringToIntegerLoose, SkipsSpaceAndStopsAtTheFirstNonDigit) {
  // Overflow is no stopping point: "4294967296abc" throws instead of giving the digits that fit.
  // "0xZ" is long enough for its prefix to be skipped, then has no digit and gives 0.
  Check<uint32_t>({{"  42abc", 10, 42}, {"abc", 10, 0}, {"", 10, 0}, {"   ", 10, 0},
                   {"-", 10, 0}, {"+", 10, 0}, {"\t\n\v\f\r 7", 10, 7}, {"7 8", 10, 7},
                   {"  -1x", 10, 0xFFFFFFFFu}, {"0x", 16, 0}, {"0xZ", 16, 0}, {"0x1fg", 16, 31},
                   {"99999999999", 10, kFails}, {"4294967296abc", 10, kFails}},
                  Form::kLoose);
  Check<int8_t>({{" -128!", 10, -128}, {" 128!", 10, kFails}, {" ff ", 16, -1}}, Form::kLoose);
}

}  // namespace
}  // namespace ka::tav::osdep
