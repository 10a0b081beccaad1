/*
 * Table-driven checks of the path helpers, which work on the text of a path and need no file on
 * disk. Each table pairs an input with the exact string expected, and the loops turn results into
 * standard strings through Text so that they can be compared and printed. The input is streamed
 * into the failure message, which tells the rows of a table apart.
 */
#include "tav/osdep/path.h"

#include <gtest/gtest.h>
#include <string>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

// Built from pointer and length, so a result whose length disagrees with its terminator fails the
// comparison with the literal.
std::wstring Text(const WideString& s) { return std::wstring(s.CStr(), s.Length()); }
std::string Text(const NarrowString& s) { return std::string(s.CStr(), s.Length()); }

struct TwoPaths {
  const wchar_t* a;
  const wchar_t* b;
  const wchar_t* expected;
};

TEST(CombinePathsTest, JoinsWithExactlyTheSeparatorsGiven) {
  const TwoPaths cases[] = {
      {L"/a", L"b", L"/a/b"},
      {L"/a/", L"b", L"/a/b"},
      {L"/a", L"/b", L"/b"},        // an absolute tail wins
      {L"", L"b", L"b"},
      {L"", L"", L""},
      {L"/a", L"", L"/a/"},         // empty tail: the base in directory form
      {L"/a/", L"", L"/a/"},
      {L"/a//", L"b//c", L"/a//b//c"},  // nothing normalised
      {L"a", L"b", L"a/b"},
      {L"/", L"b", L"/b"},
  };
  for (const TwoPaths& c : cases) {
    EXPECT_EQ(Text(CombinePaths(WideString(c.a), WideString(c.b))), c.expected) << c.a << " + " << c.b;
    // The narrow overload follows the same rule.
    NarrowString narrow = CombinePaths(NarrowString(WideString(c.a)), NarrowString(WideString(c.b)));
    // Widened again so that both overloads are held to the same literal; these inputs are ASCII,
    // which survives the two conversions.
    EXPECT_EQ(Text(WideString(narrow)), c.expected) << c.a << " + " << c.b;
  }
}

struct OnePath {
  const wchar_t* path;
  const wchar_t* expected;
};

// A path that ends in a separator has an empty file name, and one without a separator is all file
// name.
TEST(GetFileNameTest, TakesWhatFollowsTheLastSeparator) {
  const OnePath cases[] = {
      {L"/a/b", L"b"}, {L"/a/b/", L""}, {L"b", L"b"}, {L"", L""},
      {L"/", L""},     {L"a//b", L"b"}, {L"/.hidden", L".hidden"},
  };
  for (const OnePath& c : cases) EXPECT_EQ(Text(GetFileName(WideString(c.path))), c.expected) << c.path;
}

// Trailing separators count as an empty final component: "/a/b//" loses only them and gives
// "/a/b", while "/a//b" loses the name and both separators. A leading run that is all that remains
// is kept whole, so "//a" gives "//".
TEST(GetDirectoryPartTest, DropsTheFinalComponentAndItsSeparators) {
  const OnePath cases[] = {
      {L"", L""},          {L"/", L"/"},        {L"///", L"///"},   // unchanged
      {L"/a/b/", L"/a/b"}, {L"a//", L"a"},      {L"/a/b//", L"/a/b"},
      {L"/a//b", L"/a"},   {L"a/b", L"a"},      {L"/a/b/c", L"/a/b"},
      {L"/a", L"/"},       {L"//a", L"//"},     {L"a", L""},
  };
  for (const OnePath& c : cases) EXPECT_EQ(Text(GetDirectoryPart(WideString(c.path))), c.expected) << c.path;
}

TEST(EnsureTrailingSeparatorTest, AppendsOnlyWhenMissing) {
  const OnePath cases[] = {{L"/a", L"/a/"}, {L"/a/", L"/a/"}, {L"a", L"a/"}, {L"/", L"/"}, {L"/a//", L"/a//"}};
  for (const OnePath& c : cases) {
    // The function edits its argument in place, so each row needs a fresh copy.
    WideString path(c.path);
    EnsureTrailingSeparator(path);
    EXPECT_EQ(Text(path), c.expected) << c.path;
  }
}

TEST(EnsureTrailingSeparatorTest, RefusesTheEmptyPath) {
  WideString empty;
  EXPECT_THROW(EnsureTrailingSeparator(empty), exception::InvalidArgument);
  // The refused argument must stay empty: an appended separator would have turned "no path" into
  // the root.
  EXPECT_TRUE(empty.IsEmpty());
}

// An empty result is the refusal, shared by relative paths, paths that climb above the root and
// the "..." component. In "/a/b/../" the ".." takes "b" and the final separator stays, giving
// "/a/".
TEST(NormalizePathTest, ResolvesDotsByTextAlone) {
  const OnePath cases[] = {
      {L"/a/./b/../c", L"/a/c"},
      {L"/a/b/../", L"/a/"},
      {L"/.", L"/"},
      {L"/./", L"/"},
      {L"/../a", L""},          // above the root
      {L"/a/../..", L""},
      {L"/a/.../b", L""},       // "..." is refused
      {L"/a//b/.", L"/a//b"},   // empty components stay
      {L"/a//../b", L"/a/b"},   // ".." takes the empty component
      {L"/a/b/c/../../d/", L"/a/d/"},
      {L"/a/.hidden/x", L"/a/.hidden/x"},
      {L"/a/b..c/./d", L"/a/b..c/d"},
      {L"/a/b", L"/a/b"},       // no '.' at all: untouched
      {L"/a//b", L"/a//b"},
      {L"a/./b", L""},          // relative
      {L".", L""},
      {L"", L""},
  };
  for (const OnePath& c : cases) EXPECT_EQ(Text(NormalizePath(WideString(c.path))), c.expected) << c.path;
}

TEST(PathPredicatesTest, SeparatorAndAbsoluteness) {
  EXPECT_TRUE(IsPathSeparator(L'/'));
  // A backslash is an ordinary character of a name here.
  EXPECT_FALSE(IsPathSeparator(L'\\'));
  EXPECT_EQ(GetPathSeparator(), L'/');
  EXPECT_TRUE(IsAbsolutePath(WideString(L"/")));
  EXPECT_TRUE(IsAbsolutePath(WideString(L"/a")));
  EXPECT_FALSE(IsAbsolutePath(WideString(L"a/b")));
  EXPECT_FALSE(IsAbsolutePath(WideString(L"")));
}

TEST(SystemPathTest, AsciiPathsConvertBackUnchanged) {
  WideString path(L"/var/local/vantree/credboxes/x y.ca.pem");
  NarrowString system = ToSystemPath(path);
  EXPECT_EQ(Text(system), "/var/local/vantree/credboxes/x y.ca.pem");
  EXPECT_EQ(Text(FromSystemPath(system.CStr())), Text(path));
}

}  // namespace
}  // namespace ka::tav::osdep
