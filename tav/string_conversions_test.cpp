/*
 * Checks how the string types convert between narrow and wide text, compare UTF-8 text and read
 * and write byte records. Most tests are tables of small lambdas or rows, run in a loop that names
 * or isolates each case. Expect compares the elements, the exact capacity and the terminator in
 * one go, so a change in how much a converter reserves fails a test even when the text is right.
 * Failure cases also check that the target string and the cursor keep their earlier state.
 * Locale-dependent results assume the "C" locale, except in the one test that switches it and
 * restores it afterwards.
 */
#include "tav/string_conversions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "tav/string_base.h"

namespace ka::tav {
namespace {

constexpr uint32_t npos = NarrowString::npos;

// The elements of a string as code units, for exact comparison.
template <typename S>
std::vector<uint32_t> Units(const S& s) {
  std::vector<uint32_t> units;
  for (auto e : s) {
    // A plain char may be signed, so byte 0xC3 would widen to 0xFFFFFFC3; going through unsigned
    // char keeps it 0xC3 and comparable with the tables.
    units.push_back(sizeof(e) == 1 ? static_cast<unsigned char>(e) : static_cast<uint32_t>(e));
  }
  return units;
}

// The capacity is compared exactly because it shows which size the converter asked for: its worst
// case or a precise count.
template <typename S>
void Expect(const S& s, std::vector<uint32_t> units, uint32_t capacity) {
  EXPECT_EQ(Units(s), units);
  EXPECT_EQ(s.Capacity(), capacity);
  EXPECT_EQ(s.CStr()[s.Length()], 0) << "not terminated";
}

// Under the process's default "C" locale every non-ASCII character becomes
// "?" through iconv; the UTF-8 codec and its selector keep it.
TEST(StringConversion, ConstructorsConvertAndSizeAsTheirConverter) {
  // Expected capacities follow from the source length. Wide to locale or ASCII bytes reserves 4
  // per element, so L"abc" gives 12; bytes to wide in those encodings reserves one element per
  // byte; UTF-8 is counted first and comes out exact.
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"narrow from ASCII wide text: worst case 4 bytes each",
       [] { Expect(NarrowString(L"abc"), {'a', 'b', 'c'}, 12); }},
      {"narrow from U+00E9 under C", [] { Expect(NarrowString(L"\u00e9"), {'?'}, 4); }},
      {"narrow pointer and count", [] { Expect(NarrowString(L"abcd", 2), {'a', 'b'}, 8); }},
      {"narrow first and last",
       [] {
         // The range is half open: text + 1 to text + 3 covers 'b' and 'c', and 2 elements at 4
         // bytes each give the capacity 8.
         const wchar_t* text = L"abcd";
         Expect(NarrowString(text + 1, text + 3), {'b', 'c'}, 8);
       }},
      {"narrow from a WideString", [] { Expect(NarrowString(WideString(L"xy")), {'x', 'y'}, 8); }},
      {"ASCII string from U+00E9", [] { Expect(AsciiString(L"A\u00e9"), {'A', '?'}, 8); }},
      {"UTF-8 string counts exactly",
       [] { Expect(Utf8String(L"A\u00e9\u20ac"), {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, 6); }},
      {"UTF-8 string: unencodable value is '?'",
       [] {
         // The value lies far above the Unicode range, so it is built with a cast in an array; the
         // final 0 ends it as a C string. The exact count takes one byte for its "?" and one for
         // 'a'.
         const wchar_t text[] = {static_cast<wchar_t>(0x80000000u), 'a', 0};
         Expect(Utf8String(text), {'?', 'a'}, 2);
       }},
      {"narrow with the UTF-8 selector",
       [] { Expect(NarrowString(WideString(L"\u00e9"), Utf8Encoding()), {0xC3, 0xA9}, 2); }},
      {"narrow C string with the UTF-8 selector",
       [] { Expect(NarrowString(L"\u00e9", Utf8Encoding()), {0xC3, 0xA9}, 2); }},
      {"narrow with the ASCII selector",
       [] { Expect(NarrowString(WideString(L"a\u00e9"), AsciiEncoding()), {'a', '?'}, 8); }},
      {"wide from bytes under C: one element per byte",
       [] { Expect(WideString("A\xC3\xA9"), {'A', '?', '?'}, 3); }},
      {"wide from a NarrowString",
       [] { Expect(WideString(NarrowString("A\xC3\xA9")), {'A', '?', '?'}, 3); }},
      {"wide from a Utf8String decodes exactly",
       [] { Expect(WideString(Utf8String("A\xC3\xA9")), {'A', 0xE9}, 2); }},
      {"wide from an AsciiString",
       [] { Expect(WideString(AsciiString("A\xC3" "B")), {'A', '?', 'B'}, 3); }},
      {"wide with the UTF-8 selector",
       [] { Expect(WideString(NarrowString("A\xC3\xA9"), Utf8Encoding()), {'A', 0xE9}, 2); }},
      {"wide C string with the UTF-8 selector",
       [] { Expect(WideString("\xF0\x9F\x98\x80", Utf8Encoding()), {0x1F600}, 1); }},
      {"wide with the ASCII selector",
       [] { Expect(WideString(Utf8String("A\xC3" "B"), AsciiEncoding()), {'A', '?', 'B'}, 3); }},
      {"wide pointer and count keeps 0 elements",
       [] { Expect(WideString("a\0b", 3), {'a', 0, 'b'}, 3); }},
      {"null C strings give the empty string",
       [] {
         // The casts choose the overload: a bare nullptr would fit both the narrow and the wide
         // pointer constructor.
         Expect(NarrowString(static_cast<const wchar_t*>(nullptr)), {}, 0);
         Expect(WideString(static_cast<const char*>(nullptr)), {}, 0);
         Expect(Utf8String(static_cast<const wchar_t*>(nullptr)), {}, 0);
         // With a null pointer the count 5 is ignored, and nothing is read.
         Expect(WideString(static_cast<const char*>(nullptr), 5), {}, 0);
       }},
      {"empty text", [] { Expect(WideString(""), {}, 0); }},
  };
  for (const auto& c : cases) {
    // Failures are reported from inside Expect, so the trace is what tells which table row went
    // wrong.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(StringConversion, AppendsReserveTheConvertersSize) {
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"narrow 'ab' + 3 wide: Grow(2 + 12)",
       [] {
         // The needed size is 2 + 3 * 4 = 14, which exceeds the capacity 2, and growing doubles it
         // to 28 although only 5 bytes end up used.
         NarrowString s("ab");
         s.Append(L"xyz");
         Expect(s, {'a', 'b', 'x', 'y', 'z'}, 28);
       }},
      {"narrow with room keeps its capacity",
       [] {
         NarrowString s("ab");
         // The worst case for two wide elements is 2 + 8 = 10, which fits into 20, so no
         // reallocation takes place.
         s.Reserve(20);
         s += L"xy";
         Expect(s, {'a', 'b', 'x', 'y'}, 20);
       }},
      {"wide 'ab' + 3 bytes: Grow(2 + 3)",
       [] {
         WideString s(L"ab");
         s.Append("xyz");
         Expect(s, {'a', 'b', 'x', 'y', 'z'}, 10);
       }},
      {"UTF-8 'ab' + U+00E9: exact 2 bytes, Grow(4)",
       [] {
         Utf8String s("ab");
         s.Append(L"\u00e9", 1);
         Expect(s, {'a', 'b', 0xC3, 0xA9}, 8);
       }},
      {"wide + Utf8String run",
       [] {
         WideString s(L"a");
         // Position and count are in bytes of the UTF-8 source: 1 and 3 select C3 A9 'y', which
         // decode to two elements. 1 + 2 = 3 then doubles to 6.
         s.Append(Utf8String("x\xC3\xA9yz"), 1, 3);
         Expect(s, {'a', 0xE9, 'y'}, 6);
       }},
      {"wide + NarrowString from a position",
       [] {
         // The first append grows from 0 to 2 * 6 = 12; the second needs 8 and stays within that.
         WideString s;
         s += NarrowString("abcdef");
         s.Append(NarrowString("abcdef"), 4);
         Expect(s, {'a', 'b', 'c', 'd', 'e', 'f', 'e', 'f'}, 12);
       }},
      {"empty and null other-width text change nothing",
       [] {
         NarrowString s("ab");
         s.Append(L"");
         s.Append(static_cast<const wchar_t*>(nullptr));
         s.Append(static_cast<const wchar_t*>(nullptr), 4);
         // Position 3 equals the source length, which is still valid and selects an empty run;
         // only a larger position throws.
         s.Append(WideString(L"abc"), 3);
         Expect(s, {'a', 'b'}, 2);
       }},
      {"operator + with wide text",
       [] {
         // The result starts as a copy of the left side with capacity 1. One wide element may need
         // 4 bytes, so 1 + 4 = 5 doubles to 10; in the wide direction 1 + 1 = 2 doubles to 4.
         Expect(NarrowString("a") + L"b", {'a', 'b'}, 10);
         Expect(WideString(L"a") + NarrowString("b"), {'a', 'b'}, 4);
         Expect(WideString(L"a") + "b", {'a', 'b'}, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(StringConversion, AssignConvertsIntoANewBuffer) {
  NarrowString s("old text");
  const char* old = s.CStr();
  s.Assign(L"new");
  Expect(s, {'n', 'e', 'w'}, 12);
  // The old buffer is still held while the text is converted into the new one, so the two
  // addresses have to differ.
  EXPECT_NE(s.CStr(), old);
  s = L"x";
  Expect(s, {'x'}, 4);
  s.Assign(WideString(L"yz"));
  Expect(s, {'y', 'z'}, 8);
  WideString w(L"old");
  w.Assign("abc", 2);
  // Keeping the old buffer would leave capacity 3, since 3 is within twice the new length 2.
  // Capacity 2 shows that a new buffer was taken.
  Expect(w, {'a', 'b'}, 2);
  w.Assign(static_cast<const char*>(nullptr));
  Expect(w, {}, 0);
}

TEST(StringConversion, FailedConversionsLeaveTheStringAlone) {
  const char* const kInvalid = "Invalid UTF8 encoding sequence";
  WideString w(L"keep");
  try {
    // The valid "ok" comes before a lead byte with no continuation, so this also shows that a
    // partly converted append leaves no trace.
    w.Append(Utf8String("ok\xC3"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const exception::InvalidSequence& e) {
    EXPECT_STREQ(e.what(), kInvalid);
  }
  Expect(w, {'k', 'e', 'e', 'p'}, 4);

  try {
    // The source has length 3, so position 4 is the first one out of range.
    w.Append(NarrowString("abc"), 4);
    ADD_FAILURE() << "nothing thrown";
  } catch (const exception::OutOfRange2& e) {
    EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
  }
  Expect(w, {'k', 'e', 'e', 'p'}, 4);

  try {
    // The exception comes from building the temporary, before Assign is entered, so w cannot have
    // been touched.
    w.Assign(WideString("\xE0\x80\x80", Utf8Encoding()));  // overlong
    ADD_FAILURE() << "nothing thrown";
  } catch (const exception::InvalidSequence& e) {
    EXPECT_STREQ(e.what(), kInvalid);
  }
  Expect(w, {'k', 'e', 'e', 'p'}, 4);
}

// Restores the process locale at the end of a test.
class ScopedLocale {
public:
  // Passing nullptr only queries the locale. The returned text may be overwritten by the next
  // setlocale call, so it is copied into a std::string before the locale changes.
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool Ok() const { return ok_; }

private:
  std::string saved_;
  bool ok_;
};

TEST(StringConversion, NarrowStringFollowsAUtf8Locale) {
  ScopedLocale locale("C.UTF-8");
  // A failed setlocale leaves the locale as it was, and the destructor still runs on this early
  // return.
  if (!locale.Ok()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  // The reservation is the worst case whatever the locale: one wide element reserves 4 bytes and
  // uses 2 here, and below, two bytes reserve 2 elements and use 1.
  Expect(NarrowString(L"\u00e9"), {0xC3, 0xA9}, 4);
  Expect(WideString("\xC3\xA9"), {0xE9}, 2);
  Expect(WideString(NarrowString("\xE2\x82\xAC!")), {0x20AC, '!'}, 4);
  // A byte that does not decode becomes "?".
  Expect(WideString("a\xFF" "b"), {'a', '?', 'b'}, 3);
  // ASCII stays ASCII whatever the locale.
  Expect(AsciiString(L"\u00e9"), {'?'}, 4);
}

// Comparisons promise only a negative, zero or positive result, so the table stores signs and not
// magnitudes.
int Sign(int32_t value) { return (value > 0) - (value < 0); }

TEST(Utf8StringComparison, ComparesByCodePoints) {
  // Exact and case-blind order can disagree: "abc" against "ABD" is greater exactly, as 'a' is 97
  // and 'A' is 65, but less without case, where C comes before D.
  const struct {
    const char* a;
    const char* b;
    int compare;
    int compareNoCase;
  } cases[] = {
      {"a\xC3\xA9", "a\xC3\xA9", 0, 0},
      {"ABC", "abc", -1, 0},
      {"abc", "ABD", 1, -1},
      {"\xE2\x82\xAC", "\xC3\xA9", 1, 1},  // U+20AC > U+00E9
      {"\xC3\xA9", "\xC3\x89", 1, 1},      // the classic locale maps only ASCII
      {"a", "a\xC3\xA9", -1, -1},
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Utf8String a(c.a);
    Utf8String b(c.b);
    EXPECT_EQ(Sign(a.Compare(b)), c.compare);
    EXPECT_EQ(Sign(a.Compare(c.b)), c.compare);
    EXPECT_EQ(Sign(a.CompareNoCase(b)), c.compareNoCase);
    EXPECT_EQ(Sign(a.CompareNoCase(c.b)), c.compareNoCase);
    // The operators are built on CompareNoCase, so "ABC" == "abc" holds although Compare gives a
    // nonzero result.
    EXPECT_EQ(a == b, c.compareNoCase == 0);
    EXPECT_EQ(a < b, c.compareNoCase < 0);
  }
  // When one side runs out: the difference of the remaining byte lengths.
  EXPECT_EQ(Utf8String("a\xE2\x82\xAC").Compare(Utf8String("a")), 3);
  // x and X match without case, leaving 0 bytes against the 2 bytes of U+00E9, hence -2.
  EXPECT_EQ(Utf8String("x").CompareNoCase(Utf8String("X\xC3\xA9")), -2);
  EXPECT_EQ(Utf8String("xxABc").CompareNoCase(2, 3, "abC"), 0);
  // npos extends the run to the end of the string, while the text count 3 cuts off the two bytes
  // of U+00E9.
  EXPECT_EQ(Utf8String("xxABc").CompareNoCase(2, npos, "abC\xC3\xA9", 3), 0);
}

TEST(Utf8StringComparison, MalformedTextThrowsInvalidSequence) {
  // The bad bytes are a cut-off sequence, two overlong forms and a byte that UTF-8 does not use.
  // They appear on either side of the comparison and also behind an operator.
  const std::function<void()> comparisons[] = {
      [] { (void)Utf8String("\xC3").Compare(Utf8String("a")); },
      [] { (void)Utf8String("a").Compare(Utf8String("\xC0\x80")); },
      [] { (void)Utf8String("\xE0\x80\x80").CompareNoCase("a"); },
      [] { (void)(Utf8String("\xFF") == Utf8String("x")); },
  };
  for (const auto& comparison : comparisons) {
    try {
      comparison();
      ADD_FAILURE() << "nothing thrown";
    } catch (const exception::InvalidSequence& e) {
      EXPECT_STREQ(e.what(), "Invalid UTF8 encoding sequence");
    }
  }
}

// Builds an expected record. The length is passed apart from the bytes so that a test can make the
// two disagree; memcpy gives it the machine's byte order, as the strings do.
std::vector<uint8_t> Serialized(uint32_t field, std::vector<uint8_t> bytes) {
  uint8_t fieldBytes[4];
  std::memcpy(fieldBytes, &field, 4);
  std::vector<uint8_t> out(fieldBytes, fieldBytes + 4);
  for (uint8_t byte : bytes) out.push_back(byte);
  return out;
}

template <typename S>
std::vector<uint8_t> Serialize(const S& s) {
  std::vector<uint8_t> out(s.SerializedSize());
  uint8_t* cursor = out.data();
  s.Serialize(cursor, out.data() + out.size());
  // The buffer has exactly SerializedSize bytes, so a cursor at its end shows that the announced
  // size and the written size agree.
  EXPECT_EQ(cursor, out.data() + out.size());
  return out;
}

TEST(StringSerialisation, WideAndUtf8RecordsHoldUtf8Bytes) {
  // 4 bytes for the length field, 1 for 'A' and 2 for U+00E9.
  EXPECT_EQ(WideString(L"A\u00e9").SerializedSize(), 7u);
  EXPECT_EQ(Serialize(WideString(L"A\u00e9")), Serialized(3, {'A', 0xC3, 0xA9}));
  const wchar_t unencodable[] = {static_cast<wchar_t>(0x80000000u), 0};
  EXPECT_EQ(Serialize(WideString(unencodable)), Serialized(1, {'?'}));
  EXPECT_EQ(Serialize(WideString()), Serialized(0, {}));
  EXPECT_EQ(Serialize(Utf8String("ab")), Serialized(2, {'a', 'b'}));

  // The field says 3, so the trailing 0x55 lies after the record: it must stay unread, and the
  // cursor must stop at 4 + 3 = 7.
  std::vector<uint8_t> record = Serialized(3, {'A', 0xC3, 0xA9, 0x55});
  const uint8_t* cursor = record.data();
  WideString w;
  w.Deserialize(cursor, record.data() + record.size());
  Expect(w, {'A', 0xE9}, 2);
  EXPECT_EQ(cursor, record.data() + 7);

  cursor = record.data();
  Utf8String u;
  u.Deserialize(cursor, record.data() + 7);
  Expect(u, {'A', 0xC3, 0xA9}, 3);
}

TEST(StringSerialisation, BadWideRecordsThrow) {
  const struct {
    std::vector<uint8_t> record;
    // Comparing type_index values demands the exact exception class; a derived one would not
    // match.
    std::type_index type;
  } cases[] = {
      {Serialized(2, {0xC3, 'a'}), typeid(exception::InvalidSequence)},
      {Serialized(1, {0xC3}), typeid(exception::InvalidSequence)},
      {Serialized(3, {'a', 'b'}), typeid(exception::DeserializationError)},
      {{1, 0}, typeid(exception::DeserializationError)},
  };
  for (const auto& c : cases) {
    WideString w(L"keep");
    const uint8_t* cursor = c.record.data();
    try {
      w.Deserialize(cursor, c.record.data() + c.record.size());
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::type_index(typeid(e)), c.type);
    }
    // Neither the caller's position nor the old text may change when a record is rejected.
    EXPECT_EQ(cursor, c.record.data());
    Expect(w, {'k', 'e', 'e', 'p'}, 4);
  }
  // The record needs 7 bytes, so 6 is one too few, and the output cursor must stay put.
  uint8_t small[6];
  uint8_t* out = small;
  EXPECT_THROW(WideString(L"A\u00e9").Serialize(out, small + 6), exception::BufferOverflow);
  EXPECT_EQ(out, small);
}

}  // namespace
}  // namespace ka::tav
