/*
 * Runs both FindFiles forms and EscapeFindPattern on a small real directory holding plain, hidden
 * and linked entries. The fixture's Find helpers convert patterns and results, so that the tests
 * compare whole vectors of narrow strings, order included. Unreadable directories are tested as an
 * unprivileged user, because root's reads would not be refused.
 */
#include "tav/osdep/find_files.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tav/osdep/os_exception.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

WideString W(const std::string& s) { return WideString(s.c_str()); }

// Narrow text lets gtest compare the lists and print them readably when they differ.
std::vector<std::string> Texts(const std::vector<WideString>& paths) {
  std::vector<std::string> texts;
  for (const WideString& p : paths) texts.emplace_back(NarrowString(p).CStr());
  return texts;
}

// /d holds: a, b.txt, .h, .hidden-dir/, sub/, sub/inner, link-sub -> sub,
// link-file -> a.
class FindFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(D().c_str(), 0755), 0);
    // Created out of order, so that a sorted result cannot come from the order of creation.
    for (const char* file : {"b.txt", "a", ".h"}) test::WriteFile(In(file), file);
    ASSERT_EQ(mkdir(In("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(In(".hidden-dir").c_str(), 0755), 0);
    test::WriteFile(In("sub/inner"), "");
    ASSERT_EQ(symlink("sub", In("link-sub").c_str()), 0);
    ASSERT_EQ(symlink("a", In("link-file").c_str()), 0);
  }
  std::string D() const { return dir_.Join("d"); }
  std::string In(const std::string& name) const { return D() + "/" + name; }
  std::vector<std::string> Find(const std::string& pattern) { return Texts(FindFiles(W(pattern))); }
  std::vector<std::string> Find(const std::string& pattern, uint32_t options) {
    return Texts(FindFiles(W(pattern), options));
  }

  test::TempDir dir_;
};

TEST_F(FindFilesTest, SortedAndWithoutHiddenNames) {
  std::vector<std::string> expected = {In("a"), In("b.txt"), In("link-file"), In("link-sub"), In("sub")};
  EXPECT_EQ(Find(D() + "/*"), expected);
  // Zero options still select the form that fails on unreadable directories; with everything
  // readable both forms agree.
  EXPECT_EQ(Find(D() + "/*", 0), expected);
  EXPECT_EQ(Find(D() + "/*.txt"), std::vector<std::string>{In("b.txt")});
  EXPECT_EQ(Find(D() + "/nothing*"), std::vector<std::string>{});
  // A wildcard also works in a middle component; "link-sub" does not begin with "s", so "inner" is
  // found once.
  EXPECT_EQ(Find(D() + "/s*/*"), std::vector<std::string>{In("sub/inner")});
}

TEST_F(FindFilesTest, IncludeHiddenNeverListsDotEntries) {
  std::vector<std::string> expected = {In(".h"), In(".hidden-dir"), In("a"), In("b.txt"),
                                       In("link-file"), In("link-sub"), In("sub")};
  EXPECT_EQ(Find(D() + "/*", FindIncludeHidden), expected);
  // The pattern's own leading dot matches "." and ".." as well, and these have to be filtered out.
  EXPECT_EQ(Find(D() + "/.*", FindIncludeHidden), (std::vector<std::string>{In(".h"), In(".hidden-dir")}));
}

TEST_F(FindFilesTest, EmptyDirectory) {
  ASSERT_EQ(mkdir(In("empty").c_str(), 0755), 0);
  EXPECT_TRUE(Find(In("empty/*")).empty());
  // Without a match there is nothing to take the directory from, so no dot entries are added.
  EXPECT_TRUE(Find(In("empty/*"), FindAddDotEntries).empty());
  // With hidden names glob matches "." and "..": they are not listed as
  // matches, but they name the directory whose dot entries follow.
  EXPECT_EQ(Find(In("empty/*"), FindIncludeHidden | FindAddDotEntries),
            (std::vector<std::string>{In("empty/."), In("empty/..")}));
}

TEST_F(FindFilesTest, DirectoriesOnlyInDirectoryForm) {
  // A link to a directory counts as one, while "link-file" is dropped because it leads to a file.
  EXPECT_EQ(Find(D() + "/*", FindDirectoriesOnly), (std::vector<std::string>{In("link-sub/"), In("sub/")}));
  EXPECT_EQ(Find(D() + "/*", FindDirectoriesOnly | FindIncludeHidden),
            (std::vector<std::string>{In(".hidden-dir/"), In("link-sub/"), In("sub/")}));
}

TEST_F(FindFilesTest, ResolveLinksGivesTheTargetText) {
  // Targets stand where their links were sorted, so the list is no longer in order and "a" appears
  // both as a path and as a bare target.
  EXPECT_EQ(Find(D() + "/*", FindResolveLinks), (std::vector<std::string>{In("a"), In("b.txt"), "a", "sub", In("sub")}));
}

TEST_F(FindFilesTest, AddDotEntriesOfTheListedDirectory) {
  EXPECT_EQ(Find(D() + "/*.txt", FindAddDotEntries), (std::vector<std::string>{In("b.txt"), In("."), In("..")}));
  // Also when the first match is a directory in directory form.
  EXPECT_EQ(Find(D() + "/s*", FindDirectoriesOnly | FindAddDotEntries),
            (std::vector<std::string>{In("sub/"), In("."), In("..")}));
}

TEST_F(FindFilesTest, EscapedDirectoryPartMatchesLiterally) {
  // "wx" is the decoy that "w*", "w?" and "w[x]" would match if they were not escaped.
  for (const char* name : {"w*", "wx", "w?", "w[x]", "w\\"}) {
    ASSERT_EQ(mkdir(In(name).c_str(), 0755), 0);
    test::WriteFile(In(std::string(name) + "/f"), "");
  }
  for (const std::string name : {"w*", "w?", "w[x]", "w\\"}) {
    // Only the directory part is escaped; the "*" appended afterwards stays a wildcard.
    WideString pattern = EscapeFindPattern(W(In(name))) + WideString(L"/*");
    EXPECT_EQ(Texts(FindFiles(pattern)), std::vector<std::string>{In(name + "/f")}) << name;
  }
  EXPECT_EQ(EscapeFindPattern(WideString(L"/a*b?c[d]e\\f")).Compare(L"/a\\*b\\?c\\[d]e\\\\f"), 0);
}

TEST_F(FindFilesTest, UnreadableDirectoriesAreSkippedOrFail) {
  // Nobody must be able to reach "d"; otherwise the first search would be empty for the wrong
  // reason.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(In("sub").c_str(), 0700), 0);  // root's; nobody cannot list it
  // The first "*" matches "sub" and "link-sub", which both lead to the closed directory.
  const WideString pattern = W(D() + "/*/*");
  // Exit codes tell the failures apart: 1 for unexpected matches, 2 for no exception, 3 for
  // another errno than EACCES.
  int status = test::RunAsNobody([&] {
    if (!Texts(FindFiles(pattern)).empty()) return 1;  // skipped without an error
    try {
      FindFiles(pattern, 0);
      return 2;
    } catch (const PosixError& e) {
      return e.OSErrorCode() == EACCES ? 0 : 3;
    }
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

}  // namespace
}  // namespace ka::tav::osdep
