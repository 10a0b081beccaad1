/*
 * Checks CharacterAttributes for char and wchar_t against one table of expected classes and case
 * mappings. Classes folds the eleven predicates into a bit set, so a single comparison catches a
 * class that is wrongly present as well as one that is missing. Further tests cover the shared
 * classic locale, a named locale that outlives the object it was copied from, and names that
 * std::locale rejects.
 */
#include "tav/osdep/character_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

// These bits are private to the test and independent of std::ctype_base masks, whose values differ
// between standard libraries.
constexpr unsigned kSpace = 1 << 0;
constexpr unsigned kDigit = 1 << 1;
constexpr unsigned kXDigit = 1 << 2;
constexpr unsigned kAlpha = 1 << 3;
constexpr unsigned kAlnum = 1 << 4;
constexpr unsigned kUpper = 1 << 5;
constexpr unsigned kLower = 1 << 6;
constexpr unsigned kPunct = 1 << 7;
constexpr unsigned kPrint = 1 << 8;
constexpr unsigned kGraph = 1 << 9;
constexpr unsigned kCntrl = 1 << 10;

// For '0' the digit, xdigit, alnum, print and graph predicates hold, so the result is the OR of
// those five bits.
template <typename Char>
unsigned Classes(const CharacterAttributes<Char>& attributes, Char c) {
  return (attributes.IsSpace(c) ? kSpace : 0u) | (attributes.IsDigit(c) ? kDigit : 0u) |
         (attributes.IsXDigit(c) ? kXDigit : 0u) | (attributes.IsAlpha(c) ? kAlpha : 0u) |
         (attributes.IsAlnum(c) ? kAlnum : 0u) | (attributes.IsUpper(c) ? kUpper : 0u) |
         (attributes.IsLower(c) ? kLower : 0u) | (attributes.IsPunct(c) ? kPunct : 0u) |
         (attributes.IsPrint(c) ? kPrint : 0u) | (attributes.IsGraph(c) ? kGraph : 0u) |
         (attributes.IsCntrl(c) ? kCntrl : 0u);
}

// `upper` and `lower` are the expected mappings of `code`; a character without case maps to itself
// in both.
struct ClassCase {
  unsigned code;
  unsigned classes;
  unsigned upper;
  unsigned lower;
};

// The classic locale: ASCII only; bytes and characters from 0x80 have no
// class and no case.
const ClassCase kClassic[] = {
    {'A', kXDigit | kAlpha | kAlnum | kUpper | kPrint | kGraph, 'A', 'a'},
    {'Z', kAlpha | kAlnum | kUpper | kPrint | kGraph, 'Z', 'z'},
    {'f', kXDigit | kAlpha | kAlnum | kLower | kPrint | kGraph, 'F', 'f'},
    {'g', kAlpha | kAlnum | kLower | kPrint | kGraph, 'G', 'g'},
    {'0', kDigit | kXDigit | kAlnum | kPrint | kGraph, '0', '0'},
    {'9', kDigit | kXDigit | kAlnum | kPrint | kGraph, '9', '9'},
    {' ', kSpace | kPrint, ' ', ' '},
    {'\t', kSpace | kCntrl, '\t', '\t'},
    {'\v', kSpace | kCntrl, '\v', '\v'},
    {'!', kPunct | kPrint | kGraph, '!', '!'},
    {'~', kPunct | kPrint | kGraph, '~', '~'},
    {0x00, kCntrl, 0x00, 0x00},
    {0x7F, kCntrl, 0x7F, 0x7F},
    {0x80, 0, 0x80, 0x80},
    {0xC9, 0, 0xC9, 0xC9},
    {0xE9, 0, 0xE9, 0xE9},
    {0xFF, 0, 0xFF, 0xFF},
};

TEST(CharacterAttributes, CharUnderTheClassicLocale) {
  const CharacterAttributes<char> attributes;
  for (const ClassCase& c : kClassic) {
    SCOPED_TRACE(c.code);
    const char byte = static_cast<char>(c.code);
    EXPECT_EQ(Classes(attributes, byte), c.classes);
    // Where char is signed, 0xE9 would widen to a negative number; going through unsigned char
    // keeps it at 233, as in the table.
    EXPECT_EQ(static_cast<unsigned char>(attributes.ToUpper(byte)), c.upper);
    EXPECT_EQ(static_cast<unsigned char>(attributes.ToLower(byte)), c.lower);
  }
}

TEST(CharacterAttributes, WideUnderTheClassicLocale) {
  const CharacterAttributes<wchar_t> attributes;
  for (const ClassCase& c : kClassic) {
    SCOPED_TRACE(c.code);
    const auto wide = static_cast<wchar_t>(c.code);
    EXPECT_EQ(Classes(attributes, wide), c.classes);
    EXPECT_EQ(static_cast<unsigned>(attributes.ToUpper(wide)), c.upper);
    EXPECT_EQ(static_cast<unsigned>(attributes.ToLower(wide)), c.lower);
  }
}

TEST(CharacterAttributes, ClassicLocaleIsOneProcessWideObject) {
  // Equal addresses show that repeated calls return the same object, not merely equal locales.
  EXPECT_EQ(&ClassicLocale(), &ClassicLocale());
  EXPECT_EQ(ClassicLocale().name(), "C");
  EXPECT_EQ(CharacterAttributes<char>().Locale(), ClassicLocale());
}

TEST(CharacterAttributes, NamedLocaleClassifiesBeyondAscii) {
  std::unique_ptr<CharacterAttributes<wchar_t>> named;
  try {
    named = std::make_unique<CharacterAttributes<wchar_t>>("C.UTF-8");
  } catch (const exception::InvalidArgument&) {
    GTEST_SKIP() << "locale C.UTF-8 is not installed";
  }
  // A copy holds its own reference to the locale and its facet.
  const CharacterAttributes<wchar_t> copy(*named);
  // Destroys the source first, so the checks below pass only if the copy keeps its facet alive by
  // itself.
  named.reset();
  // 0xE9 has no class in the classic table above; here it is a lower-case letter whose upper case
  // is 0xC9.
  EXPECT_EQ(Classes(copy, wchar_t{0xE9}), kAlpha | kAlnum | kLower | kPrint | kGraph);
  EXPECT_EQ(copy.ToUpper(wchar_t{0xE9}), wchar_t{0xC9});
  EXPECT_EQ(copy.ToLower(wchar_t{0xC9}), wchar_t{0xE9});
}

TEST(CharacterAttributes, UnknownLocaleNameIsAnInvalidArgumentWithTheLibraryText) {
  // A null name is rejected by std::locale as well, so it must take the same path as an unknown
  // one.
  for (const char* name : {"no_such_locale.XYZ", static_cast<const char*>(nullptr)}) {
    try {
      CharacterAttributes<char> attributes(name);
      FAIL() << "no exception";
    } catch (const exception::InvalidArgument2& error) {
      const std::string text = error.what();
      const std::string prefix = "Invalid argument(s): ";
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
      // The wording differs between standard libraries, so only its presence after the prefix is
      // checked.
      EXPECT_GT(text.size(), prefix.size()) << "the standard library's text follows";
      EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(0x8ABC700Fu));
    }
  }
  // Covers the wchar_t constructor and shows that the error can be caught as InvalidArgument.
  EXPECT_THROW(CharacterAttributes<wchar_t>("no_such_locale.XYZ"), exception::InvalidArgument);
}

}  // namespace
}  // namespace ka::tav::osdep
