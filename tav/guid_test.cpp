/*
 * Checks the Guid value and its text form: memory layout, the non-zero null value, byte-wise
 * equality, and rendering and parsing as inverses of each other. The rejection tests split along
 * the parser's two stages. Some texts have the wrong length and fail before any character is read,
 * while others keep 38 characters and must be caught by the character checks. ExpectBadGuidString
 * is the shared check for those refusals.
 */
#include "tav/guid.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tav/exception.h"
#include "tav/string_base.h"

namespace ka::tav {
namespace {

// The null Guid in its rendered form, also used as the well-formed text that the
// misplaced-character test damages.
const wchar_t kNullText[] = L"{5DCB1616-8ADE-4496-8D70-895D84034A17}";

std::wstring Text(const WideString& s) { return std::wstring(s.CStr(), s.Length()); }

// These are compile-time checks: a reordered or padded field stops the build instead of failing at
// run time.
TEST(Guid, IsAPlainSixteenByteValueInFieldOrder) {
  static_assert(std::is_trivially_copyable<Guid>::value);
  static_assert(offsetof(Guid, time_low) == 0);
  static_assert(offsetof(Guid, time_mid) == 4);
  static_assert(offsetof(Guid, time_hi_and_version) == 6);
  static_assert(offsetof(Guid, clock_seq_hi_and_reserved) == 8);
  static_assert(offsetof(Guid, clock_seq_low) == 9);
  static_assert(offsetof(Guid, node) == 10);
  static_assert(sizeof(Guid) == 16);
}

TEST(Guid, DefaultIsTheNullGuid) {
  const Guid null;
  EXPECT_EQ(Text(null.ToString()), kNullText);
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null, Guid::FromString(kNullText));

  // All zero bytes form an ordinary identifier here, so zeroed memory must not pass for the null
  // Guid.
  const Guid zeros(0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(zeros.IsNull());
  EXPECT_NE(zeros, null);
}

TEST(Guid, EqualityComparesEveryByte) {
  const Guid base(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, {0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  EXPECT_EQ(base, Guid(base));
  for (size_t byte = 0; byte < sizeof(Guid); ++byte) {
    Guid other = base;
    // Flips the lowest bit of a single byte, so a comparison that skipped any one of the 16 bytes
    // would fail at that index.
    reinterpret_cast<unsigned char*>(&other)[byte] ^= 0x01;
    EXPECT_NE(base, other) << "byte " << byte;
    EXPECT_FALSE(base == other) << "byte " << byte;
  }
}

// Expected texts are written out by hand, which catches an error that rendering and parsing share.
// The 0xABCD case has small field values to show that leading zeros are kept: 0x1 becomes 0001.
TEST(Guid, TextRoundTrips) {
  struct Case {
    Guid guid;
    const wchar_t* text;
  } cases[] = {
      {Guid(), kNullText},
      {Guid(0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}), L"{00000000-0000-0000-0000-000000000000}"},
      {Guid(0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
      {Guid(0xABCD, 0x1, 0x10, 0x0A, 0xB0, {0x01, 0x20, 0x03, 0x40, 0x05, 0x60}),
       L"{0000ABCD-0001-0010-0AB0-012003400560}"},
      {Guid(0x01234567, 0x89AB, 0xCDEF, 0xFE, 0xDC, {0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}),
       L"{01234567-89AB-CDEF-FEDC-BA9876543210}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text);
    EXPECT_EQ(Text(c.guid.ToString()), c.text);
    EXPECT_EQ(Guid::FromString(c.text), c.guid);
  }
}

TEST(Guid, RenderingAndParsingAreInverse) {
  // Every byte position takes every value in one of the 256 identifiers.
  for (unsigned i = 0; i < 256; ++i) {
    Guid guid;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&guid);
    // The step of 17 makes all 16 bytes of one identifier differ: for i = 0 they run 0x00, 0x11,
    // 0x22 up to 0xFF. The cast wraps larger sums modulo 256.
    for (unsigned k = 0; k < sizeof(Guid); ++k) bytes[k] = static_cast<unsigned char>(i + 17 * k);
    const WideString text = guid.ToString();
    ASSERT_EQ(text.Length(), 38u);
    EXPECT_EQ(Guid::FromString(text), guid) << i;
  }
}

// Parsing ignores letter case, but the original case is not kept: both inputs come back as the
// upper-case text.
TEST(Guid, FromTextAcceptsLowerCaseAndRendersUpperCase) {
  const wchar_t* inputs[] = {
      L"{5dcb1616-8ade-4496-8d70-895d84034a17}",
      L"{5DcB1616-8aDE-4496-8D70-895d84034A17}",
  };
  for (const wchar_t* input : inputs) {
    const Guid guid = Guid::FromString(input);
    EXPECT_EQ(guid, Guid());
    EXPECT_EQ(Text(guid.ToString()), kNullText);
  }
}

// Passes only when parsing throws BadGuidString with its fixed text and code. An exception of
// another class is not caught here and fails the calling test.
void ExpectBadGuidString(const WideString& text) {
  try {
    Guid::FromString(text);
    ADD_FAILURE() << "accepted: " << Text(text).size() << " characters";
  } catch (const exception::BadGuidString& e) {
    EXPECT_STREQ(e.what(), "Badly formatted Guid string.");
    EXPECT_EQ(e.ErrorCode(), static_cast<int32_t>(0x8ABC7032u));
  }
}

// Each of these is stopped by the length comparison alone; the form without dashes, for example,
// has 34 characters.
TEST(Guid, FromTextRefusesWrongLengths) {
  const wchar_t* texts[] = {
      L"",
      L"{5DCB1616-8ADE-4496-8D70-895D84034A1}",    // 37
      L"{5DCB1616-8ADE-4496-8D70-895D84034A17 }",  // 39
      L"{5DCB1616-8ADE-4496-8D70-895D84034A17}}",  // 39
      L"5DCB1616-8ADE-4496-8D70-895D84034A17",     // no braces, 36
      L"{5DCB16168ADE44968D70895D84034A17}",        // no dashes
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(::testing::Message() << text);
    ExpectBadGuidString(text);
  }
}

TEST(Guid, FromTextRefusesEveryMisplacedCharacter) {
  const std::wstring good = kNullText;
  // At every position, characters that fit no position of the form, and
  // ones that fit only other positions.
  const wchar_t strangers[] = {
      L'G', L'g', L' ', L'\0', L'x',
      static_cast<wchar_t>(0x130),   // low byte is '0'
      static_cast<wchar_t>(0x141),   // low byte is 'A'
      static_cast<wchar_t>(0xFF21),  // full-width 'A'
      static_cast<wchar_t>(0x0661),  // Arabic-Indic digit one
  };
  for (size_t position = 0; position < good.size(); ++position) {
    const bool isDelimiter = good[position] == L'{' || good[position] == L'}' || good[position] == L'-';
    // Built with an explicit count because strangers holds L'\0' at index 3, where a
    // terminator-based constructor would stop.
    std::wstring replacements(strangers, sizeof strangers / sizeof strangers[0]);
    // Adds characters that are valid elsewhere in the form: digits where a delimiter belongs,
    // delimiters where a digit belongs.
    replacements += isDelimiter ? L"0aF" : L"{}-";
    for (wchar_t replacement : replacements) {
      std::wstring text = good;
      text[position] = replacement;
      SCOPED_TRACE(::testing::Message() << "position " << position << " char 0x" << std::hex
                                        << static_cast<uint32_t>(replacement));
      // The length is passed so that the text still has 38 characters when the replacement is
      // L'\0', and the character check is what refuses it.
      ExpectBadGuidString(WideString(text.data(), static_cast<uint32_t>(text.size())));
    }
  }
}

// These texts all keep the right length, so the reader has to find the fault. In the first, the
// eighth digit of time_low is a dash; in the one with parentheses, the opening brace check fails.
TEST(Guid, FromTextRefusesShiftedDelimiters) {
  const wchar_t* texts[] = {
      L"{5DCB161-68ADE-4496-8D70-895D84034A17}",
      L"{5DCB1616-8AD-E4496-8D70-895D84034A17}",
      L"{5DCB1616-8ADE-4496-8D7-0895D84034A17}",
      L"{5DCB1616-8ADE-4496-8D70-895D84034A1}7",
      L"(5DCB1616-8ADE-4496-8D70-895D84034A17)",
      L"}5DCB1616-8ADE-4496-8D70-895D84034A17{",
      L"{5DCB1616-8ADE-4496-8D-70895D84034A17}",
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(::testing::Message() << text);
    ExpectBadGuidString(text);
  }
}

TEST(Guid, BadGuidStringIsAnException) {
  try {
    Guid::FromString(L"nonsense");
    FAIL() << "accepted";
  } catch (const exception::Exception& e) {
    EXPECT_STREQ(e.what(), "Badly formatted Guid string.");
    EXPECT_GT(e.Line(), 0);
  }
}

}  // namespace
}  // namespace ka::tav
