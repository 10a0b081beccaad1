/*
 * Exercises one string template in its narrow, wide and ASCII forms and pins down exact contents,
 * capacities, search results and exceptions. Most tests build their input from plain ASCII with
 * one helper, apply an operation and pass the result to a second helper that checks text, length,
 * capacity and terminator together. Larger groups of cases sit in tables that a loop walks. The
 * last part replaces realloc for the whole process with a version steered by a counter; a scope
 * guard sets and clears that counter, so forced failures stay within the guarded block.
 */
#include "tav/string_base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace ka::tav {
namespace {

// One constant serves the three instantiations. In Str it also marks a length that was not given.
constexpr uint32_t npos = NarrowString::npos;

// Builds a string of either width from ASCII text, with capacity = length.
template <typename S>
S Str(const char* ascii, uint32_t length = npos) {
  // strlen stops at the first 0, so text with a 0 inside needs an explicit length, as in
  // Str<S>("a\0b", 3).
  if (length == npos) length = static_cast<uint32_t>(std::strlen(ascii));
  // Copying through the iterator pair converts char by char to the element type, so wide input is
  // made without the class's own converters. For empty text data() may be null, which means the
  // constructor must accept a null pointer with count 0.
  std::vector<typename S::ElementType> elements(ascii, ascii + length);
  return S(elements.data(), length);
}

// The string's elements as ASCII text (non-ASCII elements as '#').
template <typename S>
std::string Text(const S& s) {
  std::string text;
  // Where char is signed, a byte such as 0xE9 becomes 0xFFFFFFE9 in the cast, still above 0x7F, so
  // it prints as '#'. A 0 element is kept and counts towards the text's size.
  for (auto e : s) text += static_cast<uint32_t>(e) < 0x80 ? static_cast<char>(e) : '#';
  return text;
}

// Contents, capacity and terminator together.
template <typename S>
void ExpectString(const S& s, const std::string& text, uint32_t capacity) {
  EXPECT_EQ(Text(s), text);
  EXPECT_EQ(s.Length(), text.size());
  // Capacity counts elements without the terminator, so a full string of ten reports 10.
  EXPECT_EQ(s.Capacity(), capacity);
  // Reads one element past the contents, which has to exist even when length and capacity are both
  // 0.
  EXPECT_EQ(s.CStr()[s.Length()], 0) << "not terminated";
  EXPECT_EQ(s.End(), s.Begin() + s.Length());
}

// The fixture holds no state; it only gives the typed tests a template to hang on, and TypeParam
// supplies the string type.
template <typename S>
class StringBaseTest : public ::testing::Test {};
using Instantiations = ::testing::Types<NarrowString, WideString, AsciiString>;
TYPED_TEST_SUITE(StringBaseTest, Instantiations);

TYPED_TEST(StringBaseTest, DefaultIsEmptyTerminatedAndFindsNothing) {
  using S = TypeParam;
  S s;
  // Capacity 0 must still come with a readable terminator, so CStr() can be used on a string that
  // never had any text.
  ExpectString(s, "", 0);
  EXPECT_TRUE(s.IsEmpty());
  ASSERT_NE(s.CStr(), nullptr);
  S x = Str<S>("x");
  S empty;
  // Even the empty string is not found here: a forward search needs a start below the length, and
  // 0 is not below 0. The char arguments convert to the wide element type where needed.
  for (uint32_t found : {s.Find(x), s.Find(empty), s.Find('x'), s.ReverseFind('x'),
                         s.ReverseFind(x), s.FindFirstOf(x), s.FindFirstNotOf(x),
                         s.FindLastOf(x), s.FindLastNotOf(x), s.FindFirstOf('x'),
                         s.FindLastNotOf('x')}) {
    EXPECT_EQ(found, npos);
  }
}

// Capacity after each kind of operation: constructors and Assign allocate
// exactly, appends that do not fit double the needed length, shrinking
// operations fit the buffer when it is more than twice the length.
TYPED_TEST(StringBaseTest, CapacityAfterEachOperation) {
  using S = TypeParam;
  using E = typename S::ElementType;
  // Worked numbers: one element onto a full 10 needs 11, doubled to 22, while "ab" plus three
  // needs 5 and gets 10. Adding two strings gives exactly 5, but adding an element to "abc" goes
  // the appending way, 4 doubled to 8. For shrinking, 10 elements cut to 2 are refitted because 10
  // > 4; cut to 5 they stay, since 10 is not more than 10.
  const struct {
    const char* name;
    // Capacity is checked after the lambda returns, so the result has to arrive by elision or
    // move. A copy on the way would trim it to the length, turning an expected 22 into 11.
    std::function<S()> make;
    const char* text;
    uint32_t capacity;
  } cases[] = {
      {"count and element", [] { return S(10, E('a')); }, "aaaaaaaaaa", 10},
      {"one element onto a full 10", [] { S s(10, E('a')); s += E('b'); return s; },
       "aaaaaaaaaab", 22},
      {"Append(1, e) onto a full 10", [] { S s(10, E('a')); s.Append(1, E('b')); return s; },
       "aaaaaaaaaab", 22},
      {"append that fits",
       [] { S s(10, E('a')); s += E('b'); s.Append(Str<S>("cd")); return s; },
       "aaaaaaaaaabcd", 22},
      {"append text to 'ab'", [] { S s = Str<S>("ab"); s.Append(Str<S>("xyz")); return s; },
       "abxyz", 10},
      {"C string", [] { const E text[] = {'h', 'i', 0}; return S(text); }, "hi", 2},
      {"copy keeps only the length", [] { S s(10, E('a')); s += E('b'); return S(s); },
       "aaaaaaaaaab", 11},
      {"first and last", [] { S s = Str<S>("abcdef"); return S(s.Begin() + 1, s.Begin() + 4); },
       "bcd", 3},
      {"string, position, count", [] { return S(Str<S>("abcdef"), 2, 3); }, "cde", 3},
      {"string, position, npos", [] { return S(Str<S>("abcdef"), 4); }, "ef", 2},
      {"string, position at the end", [] { return S(Str<S>("abc"), 3); }, "", 0},
      {"operator + of two strings", [] { return Str<S>("abc") + Str<S>("de"); }, "abcde", 5},
      {"operator + element", [] { return Str<S>("abc") + E('d'); }, "abcd", 8},
      {"Assign shrinks a big buffer",
       [] { S s(20, E('a')); s.Assign(Str<S>("abc")); return s; }, "abc", 3},
      {"Assign keeps a buffer up to twice the length",
       [] { S s(10, E('a')); s.Assign(Str<S>("abcde")); return s; }, "abcde", 10},
      {"Assign grows exactly", [] { S s = Str<S>("ab"); s = Str<S>("abcdefg"); return s; },
       "abcdefg", 7},
      {"Erase shrinks", [] { S s(10, E('a')); s.Erase(1, 8); return s; }, "aa", 2},
      {"Erase without shrink", [] { S s(10, E('a')); s.Erase(1, 8, false); return s; }, "aa",
       10},
      {"Erase keeps twice", [] { S s(10, E('a')); s.Erase(0, 5); return s; }, "aaaaa", 10},
      {"Clear", [] { S s = Str<S>("abc"); s.Clear(); return s; }, "", 0},
      {"Clear without shrink", [] { S s = Str<S>("abc"); s.Clear(false); return s; }, "", 3},
      {"Resize up", [] { S s = Str<S>("ab"); s.Resize(5, E('x')); return s; }, "abxxx", 10},
      {"Resize up then down",
       [] { S s = Str<S>("ab"); s.Resize(5, E('x')); s.Resize(1, E('x')); return s; }, "a", 1},
      {"Resize down without shrink",
       [] { S s = Str<S>("abcd"); s.Resize(1, E('x'), false); return s; }, "a", 4},
      {"Reserve grows exactly", [] { S s = Str<S>("ab"); s.Reserve(5); return s; }, "ab", 5},
      {"Reserve never shrinks", [] { S s(10, E('a')); s.Reserve(3); return s; }, "aaaaaaaaaa", 10},
      {"Replace grows exactly",
       [] { S s = Str<S>("abc"); s.Replace(1, 1, Str<S>("xyz")); return s; }, "axyzc", 5},
      {"Replace shrinks",
       [] { S s(10, E('a')); s.Replace(0, 9, Str<S>("b")); return s; }, "ba", 2},
      {"Replace at the end", [] { S s = Str<S>("abc"); s.Replace(3, 5, Str<S>("de")); return s; },
       "abcde", 5},
      {"Replace with a source run",
       [] { S s = Str<S>("abc"); s.Replace(0, 2, Str<S>("wxyz"), 1, 2); return s; }, "xyc", 3},
      {"Replace with itself", [] { S s = Str<S>("abc"); s.Replace(1, 1, s); return s; }, "aabcc",
       5},
      {"Substring", [] { return Str<S>("abcdef").Substring(1, 3); }, "bcd", 3},
      {"Substring past the end", [] { return Str<S>("abcdef").Substring(4, 10); }, "ef", 2},
      {"Substring npos", [] { return Str<S>("abcdef").Substring(2); }, "cdef", 4},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures reported inside ExpectString, whose own line numbers are the
    // same for the whole table.
    SCOPED_TRACE(c.name);
    ExpectString(c.make(), c.text, c.capacity);
  }
}

TYPED_TEST(StringBaseTest, SourcesInsideTheOwnBuffer) {
  using S = TypeParam;
  S s = Str<S>("ab");
  // Needs 2 + 2 = 4 elements, doubled to 8. The source is the buffer being reallocated, so its
  // position has to survive the move.
  s.Append(s);
  ExpectString(s, "abab", 8);

  // Appending a part of itself that forces a reallocation.
  S t = Str<S>("abcdef");
  // 6 + 3 = 9 does not fit, so the buffer grows to 18 and may move. The pointer passed in is then
  // stale; the right text appears only if the source is located again in the new block.
  t.Append(t.CStr() + 2, 3);
  ExpectString(t, "abcdefcde", 18);

  // Assign from its own begin does nothing, even with another count.
  S u = Str<S>("abc");
  // Taken literally this would leave "a"; the expected result is the full "abc" with its capacity
  // unchanged.
  u.Assign(u.CStr(), 1);
  ExpectString(u, "abc", 3);

  // Assign from further inside, with a shrinking reallocation.
  S v = Str<S>("aaaaaaaaaaaaaaaxyz");
  // The buffer holds 18 elements and only 3 remain, so it is refitted. The text starts at offset
  // 15 and has to reach the front before the block shrinks, or it would be cut off.
  v.Assign(v.CStr() + 15, 3);
  ExpectString(v, "xyz", 3);

  S w = Str<S>("abc");
  // The reference gives self-assignment without a literal w = w, which some compilers warn about.
  const S& alias = w;
  w = alias;
  ExpectString(w, "abc", 3);
}

TYPED_TEST(StringBaseTest, NullTextIsEmpty) {
  using S = TypeParam;
  using E = typename S::ElementType;
  // A typed variable picks the overload for the string's own element width. A bare nullptr would
  // also match the overloads that convert from the other width.
  const E* null = nullptr;
  ExpectString(S(null), "", 0);
  ExpectString(S(null, 0u), "", 0);
  S s = Str<S>("ab");
  s.Append(null);
  // The count is ignored when the text is null, so nothing is read and the length stays 2.
  s.Append(null, 5);
  ExpectString(s, "ab", 2);
  // Null acts as empty text, and the shrinking rule then releases the old capacity: 2 is more than
  // twice 0.
  s.Assign(null);
  ExpectString(s, "", 0);
  EXPECT_EQ(Str<S>("").Compare(null), 0);
  EXPECT_GT(Str<S>("a").Compare(null), 0);
  EXPECT_TRUE(Str<S>("") == null);
}

TYPED_TEST(StringBaseTest, ZeroElementsInsideSurvive) {
  using S = TypeParam;
  using E = typename S::ElementType;
  // The explicit 3 keeps the elements after the 0; measuring the literal would give a string of
  // length 1.
  S s = Str<S>("a\0b", 3);
  S copy(s);
  EXPECT_EQ(copy.Length(), 3u);
  EXPECT_EQ(copy.Compare(s), 0);
  copy.Append(s);
  EXPECT_EQ(copy.Length(), 6u);
  EXPECT_EQ(copy[4], E(0));
  EXPECT_EQ(copy[5], E('b'));
  // After the append the elements are a, 0, b, a, 0, b. Four from position 1 are 0, b, a, 0, so a
  // 0 stands at both ends of the result.
  S part = copy.Substring(1, 4);
  EXPECT_EQ(part.Compare(Str<S>("\0ba\0", 4)), 0);
  // The C-string forms stop at the 0 element.
  const E upperA[] = {'A', 0};
  // Compare respects case and needs the lower-case text to match, whereas CompareNoCase and ==
  // accept "A" for "a".
  const E lowerA[] = {'a', 0};
  EXPECT_EQ(s.CompareNoCase(upperA), 0);
  EXPECT_TRUE(s == upperA);
  EXPECT_EQ(s.Compare(lowerA), 0);
  // The string forms see all elements.
  EXPECT_GT(s.CompareNoCase(Str<S>("A")), 0);
  // The search runs by length, so it passes the 0 at index 1 and reaches 'b' at index 2.
  EXPECT_EQ(s.Find(E('b')), 2u);
}

TYPED_TEST(StringBaseTest, Searching) {
  using S = TypeParam;
  using E = typename S::ElementType;
  const S abcabc = Str<S>("abcabc");
  const S empty;
  // In "abcabc", a is at 0 and 3, b at 1 and 4, c at 2 and 5. A position is the first start tried
  // going forward and the last start allowed going backward: ReverseFind of "bc" up to 3 rejects
  // the match at 4 and gives 1. Empty text differs by direction: Find at the length gives npos,
  // ReverseFind gives the length, 6. An empty set matches no element, so the "not of" forms stop
  // at once, at 0 or 5.
  const struct {
    const char* name;
    // The searches run while the table is being built; the loop below only compares stored
    // numbers.
    uint32_t result;
    uint32_t expected;
  } cases[] = {
      {"Find empty at 0", Str<S>("abc").Find(empty, 0), 0},
      {"Find empty at 2", Str<S>("abc").Find(empty, 2), 2},
      {"Find empty at the length", Str<S>("abc").Find(empty, 3), npos},
      {"Find string", abcabc.Find(Str<S>("ca")), 2},
      {"Find string from 1", abcabc.Find(Str<S>("ab"), 1), 3},
      {"Find string at the very end", abcabc.Find(Str<S>("bc"), 4), 4},
      {"Find string too long", abcabc.Find(Str<S>("abcabcd")), npos},
      {"Find string absent", abcabc.Find(Str<S>("ac")), npos},
      {"Find string position past the end", abcabc.Find(Str<S>("a"), 7), npos},
      {"Find element", abcabc.Find(E('c')), 2},
      {"Find element from 3", abcabc.Find(E('c'), 3), 5},
      {"Find element absent", abcabc.Find(E('x')), npos},
      {"ReverseFind element", abcabc.ReverseFind(E('a')), 3},
      {"ReverseFind element up to 2", abcabc.ReverseFind(E('a'), 2), 0},
      {"ReverseFind element absent", abcabc.ReverseFind(E('x')), npos},
      {"ReverseFind string", abcabc.ReverseFind(Str<S>("bc")), 4},
      {"ReverseFind string up to 3", abcabc.ReverseFind(Str<S>("bc"), 3), 1},
      {"ReverseFind whole", abcabc.ReverseFind(abcabc), 0},
      {"ReverseFind longer", Str<S>("ab").ReverseFind(abcabc), npos},
      {"ReverseFind empty gives the bound", abcabc.ReverseFind(empty), 6},
      {"ReverseFind empty up to 2", abcabc.ReverseFind(empty, 2), 2},
      {"FindFirstOf", abcabc.FindFirstOf(Str<S>("xc")), 2},
      {"FindFirstOf from 3", abcabc.FindFirstOf(Str<S>("cb"), 3), 4},
      {"FindFirstOf empty set", abcabc.FindFirstOf(empty), npos},
      {"FindFirstOf element", abcabc.FindFirstOf(E('b')), 1},
      {"FindFirstNotOf", abcabc.FindFirstNotOf(Str<S>("ab")), 2},
      {"FindFirstNotOf empty set", abcabc.FindFirstNotOf(empty), 0},
      {"FindFirstNotOf all in set", abcabc.FindFirstNotOf(Str<S>("abc")), npos},
      {"FindFirstNotOf element", abcabc.FindFirstNotOf(E('a')), 1},
      {"FindLastOf", abcabc.FindLastOf(Str<S>("ab")), 4},
      {"FindLastOf up to 2", abcabc.FindLastOf(Str<S>("ab"), 2), 1},
      {"FindLastOf element", abcabc.FindLastOf(E('a')), 3},
      {"FindLastOf empty set", abcabc.FindLastOf(empty), npos},
      {"FindLastNotOf", abcabc.FindLastNotOf(Str<S>("bc")), 3},
      {"FindLastNotOf up to 2", abcabc.FindLastNotOf(Str<S>("c"), 2), 1},
      {"FindLastNotOf element", abcabc.FindLastNotOf(E('c')), 4},
      {"FindLastNotOf empty set", abcabc.FindLastNotOf(empty), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// Reduces a comparison result to -1, 0 or 1, so the table states an order without fixing the size
// of the difference.
int Sign(int32_t value) { return (value > 0) - (value < 0); }

TYPED_TEST(StringBaseTest, ComparisonIgnoresCaseExceptCompare) {
  using S = TypeParam;
  using E = typename S::ElementType;
  // The two columns can disagree. "Zeta" sorts before "alpha" by value, since 'Z' is 90 and 'a' is
  // 97, but after it once case is ignored. "abc" is above "ABD" at the first element, yet below it
  // without case, where c and d decide.
  const struct {
    const char* a;
    const char* b;
    int compare;
    int compareNoCase;
  } cases[] = {
      {"ABC", "abc", -1, 0}, {"abc", "ABD", 1, -1}, {"ab", "abc", -1, -1},
      {"b", "a", 1, 1},      {"", "", 0, 0},        {"a", "", 1, 1},
      {"Zeta", "alpha", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    S a = Str<S>(c.a);
    S b = Str<S>(c.b);
    EXPECT_EQ(Sign(a.Compare(b)), c.compare);
    // The C-string form must agree with the string form here because none of the texts contains a
    // 0 element.
    EXPECT_EQ(Sign(a.Compare(b.CStr())), c.compare);
    EXPECT_EQ(Sign(a.CompareNoCase(b)), c.compareNoCase);
    EXPECT_EQ(Sign(a.CompareNoCase(b.CStr())), c.compareNoCase);
    // The operators follow CompareNoCase, so == holds for "ABC" and "abc" although Compare tells
    // them apart. Use Compare where exact equality matters.
    EXPECT_EQ(a == b, c.compareNoCase == 0);
    EXPECT_EQ(a != b, c.compareNoCase != 0);
    EXPECT_EQ(a < b, c.compareNoCase < 0);
    EXPECT_EQ(a > b, c.compareNoCase > 0);
    EXPECT_EQ(a == b.CStr(), c.compareNoCase == 0);
    EXPECT_EQ(a < b.CStr(), c.compareNoCase < 0);
  }
  // The exact results: length difference for a prefix, element difference.
  EXPECT_EQ(Str<S>("ab").Compare(Str<S>("abc")), -1);
  EXPECT_EQ(Str<S>("abcde").Compare(Str<S>("ab")), 3);
  EXPECT_EQ(Str<S>("ab").CompareNoCase(Str<S>("ABCD")), -2);
  // Exact element differences are pinned only for one-byte elements. For the wide string, a narrow
  // literal such as "\xE9" would also go through the converting constructor and depend on the
  // locale.
  if constexpr (sizeof(E) == 1) {
    EXPECT_EQ(Str<S>("b").Compare(Str<S>("a")), 1);
    EXPECT_EQ(Str<S>("a").Compare(Str<S>("d")), -3);
    // Bytes compare unsigned, whatever the signedness of char.
    EXPECT_GT(S("\xE9").Compare(S("a")), 0);
    // Unsigned bytes give 233 - 1 = 232; signed ones would give -23 - 1 = -24 and reverse the
    // order.
    EXPECT_EQ(S("\xE9").Compare(S("\x01")), 0xE9 - 1);
  }
}

TYPED_TEST(StringBaseTest, CompareNoCaseOfARun) {
  using S = TypeParam;
  // Positions 2 to 6 hold "HeLLo"; the rest of the string must not affect a run of five.
  const S s = Str<S>("xxHeLLo world");
  const S hello = Str<S>("hello");
  EXPECT_EQ(s.CompareNoCase(2, 5, hello.CStr()), 0);
  EXPECT_EQ(s.CompareNoCase(2, 5, hello.CStr(), 5), 0);
  // Only "hel" is taken from the argument. The first three elements match without case, so the
  // result is 5 - 3 = 2.
  EXPECT_EQ(s.CompareNoCase(2, 5, hello.CStr(), 3), 2);  // length difference
  // npos takes the rest of the string, "HeLLo world", which is longer than "hello" and therefore
  // greater.
  EXPECT_GT(s.CompareNoCase(2, npos, hello.CStr()), 0);
  // A position equal to the length is valid and gives an empty run, equal to an argument of count
  // 0.
  EXPECT_EQ(s.CompareNoCase(s.Length(), 1, hello.CStr(), 0), 0);
}

// Every failing operation: its exception class and text, and the string is
// left exactly as it was.
TYPED_TEST(StringBaseTest, FailuresThrowAndLeaveTheStringAlone) {
  using S = TypeParam;
  using E = typename S::ElementType;
  // Reported when a position lies beyond the length. The rows use 4 on "abc" because 3, the length
  // itself, is still accepted.
  const char* const kOffset = "Out of range: String offset out of range";
  // Reported when a size cannot be represented. Substring(2, 0xFFFFFFFE) adds up to 2^32, which
  // wraps to 0 in 32 bits, so it throws, while a merely long count such as Substring(4, 10) is
  // clipped.
  const char* const kRange = "Out of range";
  const struct {
    const char* name;
    // Takes the string by reference, so the loop can inspect the same object after the exception.
    std::function<void(S&)> operation;
    // Stored as type_index because a type_info object cannot be copied into the table.
    std::type_index type;
    const char* what;
  } cases[] = {
      {"Erase(4, 1)", [](S& s) { s.Erase(4, 1); }, typeid(exception::OutOfRange2), kOffset},
      {"Erase pointers past the end", [](S& s) { s.Erase(s.End() + 1, s.End() + 1); },
       typeid(exception::OutOfRange2), kOffset},
      {"Replace(4, 0, x)", [](S& s) { s.Replace(4, 0, Str<S>("x")); },
       typeid(exception::OutOfRange2), kOffset},
      {"Replace source position 2 of 'x'", [](S& s) { s.Replace(0, 0, Str<S>("x"), 2, 1); },
       typeid(exception::OutOfRange2), kOffset},
      {"CopyOut at 4",
       [](S& s) {
         E out[4];
         s.CopyOut(out, 1, 4);
       },
       typeid(exception::OutOfRange2), kOffset},
      {"construct at 4", [](S& s) { S t(s, 4); }, typeid(exception::OutOfRange2), kOffset},
      {"Append at 4", [](S& s) { s.Append(Str<S>("abc"), 4); }, typeid(exception::OutOfRange2),
       kOffset},
      {"CompareNoCase at 4", [](S& s) { (void)s.CompareNoCase(4, 1, s.CStr()); },
       typeid(exception::OutOfRange2), kOffset},
      {"Substring at 4", [](S& s) { (void)s.Substring(4); }, typeid(exception::OutOfRange2),
       kOffset},
      {"Substring position + count overflows", [](S& s) { (void)s.Substring(2, 0xFFFFFFFEu); },
       typeid(exception::OutOfRange), kRange},
      {"Append count overflows the length", [](S& s) { s.Append(0xFFFFFFFFu, E('x')); },
       typeid(exception::OutOfRange), kRange},
      {"Append text overflows the length", [](S& s) { s.Append(s.CStr(), 0xFFFFFFFEu); },
       typeid(exception::OutOfRange), kRange},
      {"Reserve npos", [](S& s) { s.Reserve(0xFFFFFFFFu); }, typeid(exception::OutOfRange),
       kRange},
      {"construct npos elements", [](S&) { S t(0xFFFFFFFFu, E('x')); },
       typeid(exception::OutOfRange), kRange},
      {"Serialize into a short range",
       [](S& s) {
         uint8_t buffer[16] = {};
         uint8_t* cursor = buffer;
         // The limit is one byte short of the size the string itself asks for, the tightest range
         // that must be refused.
         s.Serialize(cursor, buffer + s.SerializedSize() - 1);
       },
       typeid(exception::BufferOverflow), "Buffer overflowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s = Str<S>("abc");
    try {
      c.operation(s);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      // typeid on the reference yields the dynamic type, so the class must match exactly. A plain
      // catch by class would also accept derived ones.
      EXPECT_EQ(std::type_index(typeid(e)), c.type);
      EXPECT_STREQ(e.what(), c.what);
    }
    // Checked after the exception: contents, capacity and terminator must be as before the call,
    // not merely valid.
    ExpectString(s, "abc", 3);
  }
}

// A wide element is four bytes, so these sizes pass the length checks but
// not the byte-size checks; no allocation is attempted.
TEST(WideStringLimits, ByteSizesAreCheckedIn32Bits) {
  // For 0x3FFFFFFF elements plus terminator the byte count is exactly 2^32, which would wrap to 0
  // and give a tiny buffer. Resize to 0x7FFFFFFF doubles to 0xFFFFFFFE, a count that still fits 32
  // bits, so only the check on bytes can stop it.
  const std::function<void(WideString&)> operations[] = {
      [](WideString& s) { s.Reserve(0x3FFFFFFFu); },              // (n + 1) x 4 = 2^32
      [](WideString& s) { s.Append(0x40000000u, L'x'); },         // doubled and exact too large
      [](WideString&) { WideString t(0x3FFFFFFFu, L'x'); },
      [](WideString& s) { s.Resize(0x7FFFFFFFu, L'x'); },
  };
  for (const auto& operation : operations) {
    WideString s(L"abc");
    EXPECT_THROW(operation(s), exception::OutOfRange);
    ExpectString(s, "abc", 3);
  }
}

TYPED_TEST(StringBaseTest, EraseReplaceAndCopyOut) {
  using S = TypeParam;
  using E = typename S::ElementType;
  S s = Str<S>("abc");
  // Position 3 equals the length, so this is a valid erase of nothing, unlike position 4, which
  // throws.
  s.Erase(3, 1);
  ExpectString(s, "abc", 3);
  // The count is clipped to the two elements left. One element in a capacity of 3 is then under
  // half, so the buffer is refitted to 1.
  s.Erase(1, npos);
  ExpectString(s, "a", 1);

  S t = Str<S>("abcdef");
  // Returns where the element after the erased run now lies. Since an erase may shrink and move
  // the buffer, callers should go on from this pointer and not from an earlier one. Here 4 of 6
  // elements remain and the capacity stays.
  E* next = t.Erase(t.Begin() + 1, t.Begin() + 3);
  ExpectString(t, "adef", 6);
  EXPECT_EQ(next, t.Begin() + 1);
  EXPECT_EQ(*next, E('d'));

  S u = Str<S>("abcdef");
  E out[8] = {};
  // The count comes before the position: three elements from index 2 are c, d, e. The return value
  // is the number copied, which matters below, where 10 from index 4 is clipped to 2.
  EXPECT_EQ(u.CopyOut(out, 3, 2), 3u);
  EXPECT_EQ(out[0], E('c'));
  EXPECT_EQ(out[2], E('e'));
  EXPECT_EQ(out[3], E(0));  // no terminator written
  EXPECT_EQ(u.CopyOut(out, 10, 4), 2u);
  EXPECT_EQ(u.CopyOut(out, 10, 6), 0u);

  S v = Str<S>("abc");
  // A count of 100 is clipped to the two elements after position 1, and the empty replacement
  // makes this a plain cut.
  v.Replace(1, 100, Str<S>(""));
  ExpectString(v, "a", 1);

  S w = Str<S>("abc");
  S x = Str<S>("xyz");
  w.Swap(x);
  ExpectString(w, "xyz", 3);
  ExpectString(x, "abc", 3);
}

TYPED_TEST(StringBaseTest, ConcatenationAndAppendForms) {
  using S = TypeParam;
  using E = typename S::ElementType;
  const E tail[] = {'!', 0};
  // Adding a C string appends to a copy, so 3 needed elements become 6, unlike the exact size when
  // both operands are strings.
  S s = Str<S>("ab") + tail;
  ExpectString(s, "ab!", 6);
  s += Str<S>("cd");
  s += tail;
  // Adds "xy" from position 1; the next call takes "z" from position 3 to the end, and the one
  // after starts at the length, 4, and adds nothing.
  s.Append(Str<S>("wxyz"), 1, 2);
  s.Append(Str<S>("wxyz"), 3);
  s.Append(Str<S>("wxyz"), 4);
  EXPECT_EQ(Text(s), "ab!cd!xyz");
  s.Append(3, E('-'));
  EXPECT_EQ(Text(s), "ab!cd!xyz---");
  s.Append(0, E('-'));
  EXPECT_EQ(Text(s), "ab!cd!xyz---");
}

// Serialisation records: narrow strings with length + 1 and a 0.
TYPED_TEST(StringBaseTest, SerialisationRoundTrip) {
  using S = TypeParam;
  // The record layout checked here is for one-byte elements, so the wide instantiation runs an
  // empty test.
  if constexpr (sizeof(typename S::ElementType) == 1) {
    const S s = Str<S>("ab");
    // Four bytes for the length field, two for the text and one for the 0 make 7.
    EXPECT_EQ(s.SerializedSize(), 7u);
    uint8_t buffer[16];
    // A non-zero fill shows both that the terminator was really written and that the byte after
    // the record was left alone.
    std::memset(buffer, 0xEE, sizeof buffer);
    uint8_t* cursor = buffer;
    s.Serialize(cursor, buffer + 7);
    EXPECT_EQ(cursor, buffer + 7);
    uint32_t field;
    // memcpy reads the field in the machine's own byte order and without needing the buffer to be
    // aligned.
    std::memcpy(&field, buffer, 4);
    EXPECT_EQ(field, 3u);
    // Three bytes are compared, so the literal's own 0 checks the record's terminator.
    EXPECT_EQ(std::memcmp(buffer + 4, "ab", 3), 0);
    EXPECT_EQ(buffer[7], 0xEE);

    S back = Str<S>("old");
    const uint8_t* reader = buffer;
    back.Deserialize(reader, buffer + 7);
    EXPECT_EQ(reader, buffer + 7);
    // Capacity 3 remains from "old": 3 is not more than twice 2, so the buffer is kept.
    ExpectString(back, "ab", 3);
  }
}

TEST(NarrowDeserialize, MalformedRecordsThrowAndChangeNothing) {
  // Puts a length field in machine byte order before raw bytes, so the field can disagree with
  // what follows it.
  auto record = [](uint32_t field, std::vector<uint8_t> bytes) {
    uint8_t fieldBytes[4];
    std::memcpy(fieldBytes, &field, 4);
    std::vector<uint8_t> out(fieldBytes, fieldBytes + 4);
    for (uint8_t byte : bytes) out.push_back(byte);
    return out;
  };
  // The field counts the 0 as well, so an empty string would store 1 and a field of 0 is
  // malformed. With field 3, "ab" alone is one byte short, and "abc" fills the length but ends
  // without a 0.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than the length field", {3, 0, 0}},
      {"length 0", record(0, {})},
      {"text shorter than the length", record(3, {'a', 'b'})},
      {"no terminating 0", record(3, {'a', 'b', 'c'})},
      {"huge length", record(0xFFFFFFFF, {'a', 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NarrowString s("keep");
    const uint8_t* cursor = c.bytes.data();
    try {
      s.Deserialize(cursor, c.bytes.data() + c.bytes.size());
      ADD_FAILURE() << "nothing thrown";
    } catch (const exception::DeserializationError& e) {
      EXPECT_STREQ(e.what(), "Failed to deserialize");
    }
    // The cursor must not move on failure, so the caller still knows where the bad record starts.
    EXPECT_EQ(cursor, c.bytes.data());
    ExpectString(s, "keep", 4);
  }
}

// ---------------------------------------------------------------------------
// Allocation failure. The test binary replaces realloc so that chosen calls
// fail; AddressSanitizer brings its own allocator, so this part is left out
// under it.
// ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define KA_REPLACES_REALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KA_REPLACES_REALLOC 0
#endif
#endif
#ifndef KA_REPLACES_REALLOC
// Reached when neither test above found AddressSanitizer; the allocation tests are then compiled
// in.
#define KA_REPLACES_REALLOC 1
#endif

#if KA_REPLACES_REALLOC
int failingReallocs = 0;  // the next this many realloc calls fail
int reallocCalls = 0;
}  // namespace
}  // namespace ka::tav

// glibc's own name for its allocator entry. The replacement has to forward to it, since calling
// realloc there would recurse.
extern "C" void* __libc_realloc(void* p, size_t size);
// A definition in the executable takes the place of the C library's for the whole process, so code
// outside the string class passes through it too. With the counter at 0 it only forwards.
extern "C" void* realloc(void* p, size_t size) {
  ++ka::tav::reallocCalls;
  if (ka::tav::failingReallocs > 0) {
    --ka::tav::failingReallocs;
    // Null without touching p is what a real failure looks like: the old block stays allocated and
    // unchanged, and the string must keep using it.
    return nullptr;
  }
  return __libc_realloc(p, size);
}

namespace ka::tav {
namespace {

// Arms the counter for one scope. The destructor clears failures not used up, so they cannot hit a
// later allocation; guards must not be nested, because the inner one would disarm the outer.
struct FailingRealloc {
  explicit FailingRealloc(int count) { failingReallocs = count; }
  ~FailingRealloc() { failingReallocs = 0; }
};

TEST(StringAllocation, GrowFallsBackToTheExactSizeWhenDoublingFails) {
  NarrowString s(10, 'a');
  {
    // With a single failure, the request for 22 elements is refused and the second one, for
    // exactly 11, succeeds.
    FailingRealloc fail(1);
    s += 'b';
  }
  ExpectString(s, "aaaaaaaaaab", 11);
  WideString w(L"abc");
  {
    FailingRealloc fail(1);
    // The doubled 12 is refused and the exact 6 granted. The source is the string itself, so it
    // must still be found after the failed attempt and the retry.
    w.Append(w);
  }
  ExpectString(w, "abcabc", 6);
}

TEST(StringAllocation, FailedReallocThrowsBadAllocAndKeepsTheString) {
  const std::function<void(NarrowString&)> operations[] = {
      [](NarrowString& s) { s += 'd'; },
      [](NarrowString& s) { s.Append("defgh"); },
      [](NarrowString& s) { s.Reserve(100); },
      [](NarrowString& s) { s.Assign("a longer text"); },
      [](NarrowString& s) { s.Replace(0, 1, NarrowString("a longer text")); },
      [](NarrowString& s) { s.Resize(10, 'x'); },
  };
  for (const auto& operation : operations) {
    NarrowString s("abc");
    {
      // Two failures cover both the doubled and the exact attempt of an append. Operations that
      // ask for an exact size fail at the first, and the guard drops the one left over.
      FailingRealloc fail(2);
      EXPECT_THROW(operation(s), std::bad_alloc);
    }
    ExpectString(s, "abc", 3);
    s += 'd';  // still usable
    // With the guard gone, growth works normally again: 3 + 1 = 4, doubled to 8, which shows that
    // the failed attempts left no damaged bookkeeping.
    ExpectString(s, "abcd", 8);
  }
}
#endif  // KA_REPLACES_REALLOC

}  // namespace
}  // namespace ka::tav
