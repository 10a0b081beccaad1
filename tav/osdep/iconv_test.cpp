/*
 * The tests drive IConv in both directions, through helpers that own the arrays the whole-buffer
 * forms return and through the range forms on buffers of their own. Conversions with the locale
 * code set depend on the process-wide LC_ALL, so such a test sets the locale before it converts,
 * and the fixture puts the old one back afterwards. Parts that need a UTF-8 locale are skipped
 * where none is installed, and the rest still run.
 */
#include "tav/osdep/iconv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

// Runs a test under a given LC_ALL and restores the previous locale after.
class LocaleTest : public ::testing::Test {
protected:
  // A null name only queries the locale. The result is copied into a string because a later
  // setlocale call may overwrite the storage it points to.
  void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

  // Switches to a UTF-8 locale; false when none is installed.
  bool UseUtf8Locale() {
    // A failed setlocale returns null and leaves the locale as it was, so the next name can simply
    // be tried.
    for (const char* name : {"en_US.UTF-8", "C.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) return true;
    }
    return false;
  }

private:
  std::string saved_;
};

// The result is read as a C string, so a converted 0 inside the text would end the comparison
// there.
std::wstring ToWide(const std::string& text, const char* codeSet) {
  std::unique_ptr<wchar_t[]> wide(IConv::NarrowToWide(text.data(), text.data() + text.size(), codeSet));
  return wide.get();
}

std::string ToNarrow(const std::wstring& text, const char* codeSet) {
  std::unique_ptr<char[]> narrow(IConv::WideToNarrow(text.data(), text.data() + text.size(), codeSet));
  return narrow.get();
}

struct Case {
  std::string narrow;
  std::wstring wide;
};

TEST_F(LocaleTest, AsciiReplacesEachForeignByteAndCharacter) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, B would
  // become part of the escape.
  EXPECT_EQ(ToWide("A\xC3" "B", IConv::kCodeSetAscii), L"A?B");
  // The count of "?" follows the input units: the two-byte form of U+00E9 gives two here, while
  // the single wide element in the next check gives one.
  EXPECT_EQ(ToWide("\xC3\xA9t\xC3\xA9", IConv::kCodeSetAscii), L"??t??");
  EXPECT_EQ(ToNarrow(L"A\u00E9B\U0001F600", IConv::kCodeSetAscii), "A?B?");
}

TEST_F(LocaleTest, CLocaleTurnsEveryNonAsciiCharacterIntoAQuestionMark) {
  // The locale has to be set before the first conversion, because iconv_open resolves the empty
  // code-set name at each call.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const Case cases[] = {
      {"?", L"\u00E9"},
      {"a?b", L"a\u00E9b"},
      {"??", L"\u20AC\U0001F600"},
      {"plain", L"plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToNarrow(c.wide, IConv::kCodeSetLocale), c.narrow);
  }
  // Towards wide text every byte that does not decode is one "?".
  EXPECT_EQ(ToWide("a\xC3\xA9" "b", IConv::kCodeSetLocale), L"a??b");
}

TEST_F(LocaleTest, Utf8LocaleConvertsAndReplacesOnlyWhatItCannotRepresent) {
  if (!UseUtf8Locale()) {
    GTEST_SKIP() << "no UTF-8 locale installed (tried en_US.UTF-8 and C.UTF-8)";
  }
  const Case roundTrips[] = {
      {"\xC3\xA9", L"\u00E9"},
      {"a\xE2\x82\xAC" "b", L"a\u20ACb"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const Case& c : roundTrips) {
    EXPECT_EQ(ToNarrow(c.wide, IConv::kCodeSetLocale), c.narrow);
    EXPECT_EQ(ToWide(c.narrow, IConv::kCodeSetLocale), c.wide);
  }
  // A surrogate is no Unicode scalar value.
  EXPECT_EQ(ToNarrow({L'a', 0xD800, L'b'}, IConv::kCodeSetLocale), "a?b");
  // Values above 0x10FFFF are no characters: "?" wherever they stand.
  const Case beyondUnicode[] = {
      {"?", {0x200000}},
      {"ab?", {L'a', L'b', 0x200000}},
      {"??", {0x200000, 0x200000}},
      {"?a", {0x110000, L'a'}},
      {"a?b", {L'a', 0x7FFFFFFF, L'b'}},
      {"abc?", {L'a', L'b', L'c', static_cast<wchar_t>(0x80000000u)}},
      {"\xF4\x8F\xBF\xBF?", {0x10FFFF, 0x4000000}},
  };
  // The last row marks the boundary: 0x10FFFF still goes through iconv and takes four bytes, while
  // 0x4000000 after it is replaced before iconv sees it.
  for (const Case& c : beyondUnicode) {
    EXPECT_EQ(ToNarrow(c.wide, IConv::kCodeSetLocale), c.narrow) << c.narrow;
  }
  // Malformed and truncated UTF-8: one "?" per byte.
  EXPECT_EQ(ToWide("a\xFF" "b\xC3", IConv::kCodeSetLocale), L"a?b?");
}

TEST_F(LocaleTest, RangeFormsStopAtTheOutputEnd) {
  // Narrow to wide: room for two of three elements.
  const char narrow[] = "abc";
  // The "#" filler reveals any write past the limit: with the end at two elements, the last two of
  // the four must survive.
  std::vector<wchar_t> wide(4, L'#');
  wchar_t* wideEnd = wide.data() + 2;
  EXPECT_EQ(IConv::NarrowToWide(narrow, narrow + 3, IConv::kCodeSetAscii, wide.data(), wideEnd), 2u);
  EXPECT_EQ(wideEnd, wide.data() + 2);
  EXPECT_EQ(std::wstring(wide.data(), 4), L"ab##");

  // Wide to narrow: a character whose bytes do not fit the space left
  // becomes "?" while space remains.
  if (!UseUtf8Locale()) {
    GTEST_SKIP() << "no UTF-8 locale installed (tried en_US.UTF-8 and C.UTF-8)";
  }
  const wchar_t text[] = {L'a', 0x20AC, L'b'};
  // Indexed by the room in bytes. U+20AC needs three: with room 3, two bytes remain after "a", so
  // "?" takes one and "b" the other. With room 4 it fits exactly and "b" is left out.
  const char* const kExpected[] = {"", "a", "a?", "a?b", "a\xE2\x82\xAC", "a\xE2\x82\xAC" "b"};
  for (size_t room = 0; room <= 5; ++room) {
    SCOPED_TRACE(room);
    // Six bytes for a room of at most five keep at least one filler byte behind the limit in every
    // round.
    std::string out(6, '#');
    char* outEnd = out.data() + room;
    const uint32_t written =
        IConv::WideToNarrow(text, text + 3, IConv::kCodeSetLocale, out.data(), outEnd);
    const std::string expected = kExpected[room];
    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(outEnd, out.data() + written);
    EXPECT_EQ(out, expected + std::string(6 - expected.size(), '#'));
  }
}

TEST_F(LocaleTest, UnknownCodeSetIsAnInvalidLocale) {
  const char narrow[] = "a";
  const wchar_t wide[] = L"a";
  wchar_t wideOut[2];
  wchar_t* wideEnd = wideOut + 2;
  char narrowOut[8];
  char* narrowEnd = narrowOut + 8;
  EXPECT_THROW(IConv::NarrowToWide(narrow, narrow + 1, "NO-SUCH-CODE-SET", wideOut, wideEnd),
               exception::InvalidLocale);
  EXPECT_THROW(IConv::WideToNarrow(wide, wide + 1, "NO-SUCH-CODE-SET", narrowOut, narrowEnd),
               exception::InvalidLocale);
  // The delete[] only matters if the call returns instead of throwing; it then frees the array.
  EXPECT_THROW(delete[] IConv::NarrowToWide(narrow, narrow + 1, "NO-SUCH-CODE-SET"),
               exception::InvalidLocale);
  // Catching the base class checks the message as well as the fact that something was thrown.
  try {
    delete[] IConv::WideToNarrow(wide, wide + 1, "NO-SUCH-CODE-SET");
    FAIL() << "no exception";
  } catch (const exception::Exception& error) {
    EXPECT_STREQ(error.what(), "Invalid locale");
  }
}

TEST_F(LocaleTest, WholeBufferFormsStopAtZeroWithinTheMaximum) {
  const char narrow[] = {'a', 'b', 0, 'c', 'd'};
  const wchar_t wide[] = {L'a', L'b', 0, L'c', L'd'};
  // A maximum of 0 reads nothing, 1 cuts before the 0 element, and 5 spans it, so the text ends at
  // the 0 and "cd" is not converted.
  const struct {
    uint32_t maxLength;
    const char* narrow;
    const wchar_t* wide;
  } cases[] = {{0, "", L""}, {1, "a", L"a"}, {5, "ab", L"ab"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxLength);
    std::unique_ptr<wchar_t[]> toWide(IConv::NarrowToWide(narrow, c.maxLength, IConv::kCodeSetAscii));
    EXPECT_EQ(std::wstring(toWide.get()), c.wide);
    std::unique_ptr<char[]> toNarrow(IConv::WideToNarrow(wide, c.maxLength, IConv::kCodeSetAscii));
    EXPECT_EQ(std::string(toNarrow.get()), c.narrow);
  }
  std::unique_ptr<wchar_t[]> fromNull(IConv::NarrowToWide(nullptr, 4, IConv::kCodeSetAscii));
  EXPECT_EQ(fromNull[0], 0);
  // Two null pointers select the range form, since nullptr does not convert to uint32_t; the call
  // above takes the maxLength form.
  std::unique_ptr<char[]> fromNullWide(IConv::WideToNarrow(nullptr, nullptr, IConv::kCodeSetAscii));
  EXPECT_EQ(fromNullWide[0], 0);
}

TEST(IConvWorstCase, SizesAndTheirOverflow) {
  EXPECT_EQ(IConv::WideWorstCase(7), 7u);
  EXPECT_EQ(IConv::NarrowWorstCase(7), 28u);
  // This is the largest length whose fourfold fits 32 bits; one more gives exactly 2^32.
  EXPECT_EQ(IConv::NarrowWorstCase(0x3FFFFFFF), 0xFFFFFFFCu);
  EXPECT_THROW(IConv::NarrowWorstCase(0x40000000), exception::OutOfRange);
}

}  // namespace
}  // namespace ka::tav::osdep
