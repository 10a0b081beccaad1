/*
 * Runs a ChangeWatch against real directories in a temporary store and compares its answers after
 * files, links and renames are made there. One table of changes drives the test of Quiet and works
 * on the second directory, another drives the test of ChangedSince and works on the first. The
 * first Quiet call starts the watch and is expected to answer false, so the tests make it before
 * the change they judge. A reader of the log also needs one ChangedSince call that fails but fills
 * in its mark; only later calls with that mark can vouch.
 */
#include "store/change_watch.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ka::credbox {
namespace {

// One change in the second directory after a watch has started.
struct WatchCase {
  const char* label;
  // Gets the directory with its closing '/', so names are appended directly. The lambdas return
  // void because ASSERT macros need that; a failed ASSERT leaves only the lambda, and the test
  // goes on to its comparison.
  void (*change)(const std::string& directory);
  // The answer expected from the Quiet call right after the change.
  bool quiet;
};

void WriteNamed(const std::string& directory, const char* name) { test::WriteFile(directory + name, "x"); }

// The two directories of a store, watched.
class WatchedDirectories {
public:
  // The paths are built from root_, which is declared before them and so already exists. A
  // constructor cannot use ASSERT, hence EXPECT for the two mkdir calls.
  WatchedDirectories() : first_(root_.Path() + "/trusted/"), second_(root_.Path() + "/client/") {
    EXPECT_EQ(mkdir(first_.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(second_.c_str(), 0700), 0);
  }
  const std::string& First() const { return first_; }
  const std::string& Second() const { return second_; }
  // Hands over the same two paths every time, because other directories would start a new watch
  // and lose the marks taken so far.
  bool Quiet() { return watch_.Quiet(tav::NarrowString(first_.c_str()), tav::NarrowString(second_.c_str())); }
  ChangeWatch& Watch() { return watch_; }

  // Starts the watch and gives a mark of the first directory's log.
  ChangeWatch::Mark StartAndMarkFirst() {
    // The watch must run before a mark can be had. The ChangedSince below is given an empty mark,
    // so its answer is false and is ignored; only the mark it fills in matters.
    Quiet();
    ChangeWatch::Mark mark;
    std::vector<std::string> names;
    watch_.ChangedSince(tav::NarrowString(first_.c_str()), mark, names);
    return mark;
  }

private:
  // Declared first and therefore destroyed last: the watch is gone before its directories are
  // removed.
  test::TempDir root_;
  std::string first_;
  std::string second_;
  ChangeWatch watch_;
};

// Links and dot names keep the quiet, regular files under stored names break it. Where a change
// takes two steps, the row shows which one counts.
const WatchCase kCases[] = {
    {"nothing", [](const std::string&) {}, true},
    {"hash link created",
     [](const std::string& d) { ASSERT_EQ(symlink("/nowhere", (d + "0badcafe.0").c_str()), 0); }, true},
    {"pending link renamed over a hash link",
     [](const std::string& d) {
       ASSERT_EQ(symlink("/a", (d + ".0badcafe.1.pending").c_str()), 0);
       ASSERT_EQ(rename((d + ".0badcafe.1.pending").c_str(), (d + "0badcafe.1").c_str()), 0);
     },
     true},
    {"hidden partial file written", [](const std::string& d) { WriteNamed(d, ".{X}.ca.pem.partial"); }, true},
    {"trusted certificate written", [](const std::string& d) { WriteNamed(d, "{X}.ca.pem"); }, false},
    {"client certificate written", [](const std::string& d) { WriteNamed(d, "{X}.client.pem"); }, false},
    {"key written", [](const std::string& d) { WriteNamed(d, "{X}.key.pem"); }, false},
    {"password written", [](const std::string& d) { WriteNamed(d, "{X}.password"); }, false},
    {"partial file published",
     [](const std::string& d) {
       // The row for a hidden partial file shows that this write alone stays quiet, so here it is
       // the rename to {X}.ca.pem that must break it.
       WriteNamed(d, ".{X}.ca.pem.partial");
       ASSERT_EQ(rename((d + ".{X}.ca.pem.partial").c_str(), (d + "{X}.ca.pem").c_str()), 0);
     },
     false},
    {"certificate renamed to a link's name",
     [](const std::string& d) {
       // Ends with a name like a hash link's, yet must break the quiet: {Y}.ca.pem was written and
       // taken away on the way there.
       WriteNamed(d, "{Y}.ca.pem");
       ASSERT_EQ(rename((d + "{Y}.ca.pem").c_str(), (d + "0badcafe.2").c_str()), 0);
     },
     false},
};

TEST(ChangeWatchTest, OnlyChangesToFilesAPopulationReadsBreakTheQuiet) {
  for (const WatchCase& c : kCases) {
    // A new store for each row, so that reports of one change cannot spill into the next.
    WatchedDirectories store;
    EXPECT_FALSE(store.Quiet()) << "a new watch has seen nothing yet";
    // Shows that the watch is quiet before the change, so a false answer below can only come from
    // the change itself.
    EXPECT_TRUE(store.Quiet()) << c.label;
    c.change(store.Second());
    EXPECT_EQ(store.Quiet(), c.quiet) << c.label;
  }
}

TEST(ChangeWatchTest, AnExpectedFileKeepsTheQuietForOneCall) {
  WatchedDirectories store;
  store.Quiet();
  tav::NarrowString written((store.First() + "{X}.ca.pem").c_str());
  // Announced before the write, so that the watch knows the name by the time Quiet meets the
  // report.
  store.Watch().Expect(written);
  WriteNamed(store.First(), "{X}.ca.pem");
  EXPECT_TRUE(store.Quiet());
  // Asked after Quiet has used the expectation: the watch must still be able to tell that this
  // path was expected.
  EXPECT_TRUE(store.Watch().WasExpected(written));
  WriteNamed(store.First(), "{X}.ca.pem");
  EXPECT_FALSE(store.Quiet()) << "the expectation holds for one call only";
}


// ---------------------------------------------------------------------------
// The log of other names

// Changes between two looks at the log of the first directory, and what the
// second look answers.
struct LogCase {
  const char* label;
  void (*change)(const std::string& directory);
  bool vouched;
  // Compared as a whole, so order and repeats count. Rows that are not vouched for expect it
  // empty.
  std::vector<std::string> names;
};

const LogCase kLogCases[] = {
    {"nothing", [](const std::string&) {}, true, {}},
    {"hash link created, removed and made again",
     [](const std::string& d) {
       // Three reports about one name; the expected list holds it once.
       ASSERT_EQ(symlink("/a", (d + "0badcafe.0").c_str()), 0);
       ASSERT_EQ(unlink((d + "0badcafe.0").c_str()), 0);
       ASSERT_EQ(symlink("/b", (d + "0badcafe.0").c_str()), 0);
     },
     true,
     {"0badcafe.0"}},
    {"partial file published",
     [](const std::string& d) {
       // Only the hidden source name is expected in the log. The published {X}.ca.pem is a stored
       // file's name, which the log leaves out, as in the next row.
       WriteNamed(d, ".{X}.ca.pem.partial");
       ASSERT_EQ(rename((d + ".{X}.ca.pem.partial").c_str(), (d + "{X}.ca.pem").c_str()), 0);
     },
     true,
     {".{X}.ca.pem.partial"}},
    {"stored certificate written", [](const std::string& d) { WriteNamed(d, "{X}.ca.pem"); }, true, {}},
    {"directory's own mode changed", [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0750), 0); }, false, {}},
    {"more names than the log keeps",
     [](const std::string& d) {
       for (int i = 0; i < 300; ++i) ASSERT_EQ(symlink("/a", (d + "0badcafe." + std::to_string(i)).c_str()), 0);
     },
     false,
     {}},
};

TEST(ChangeWatchTest, LogNamesEveryOtherNameReportedSinceTheMark) {
  for (const LogCase& c : kLogCases) {
    WatchedDirectories store;
    tav::NarrowString first(store.First().c_str());
    ChangeWatch::Mark mark;
    std::vector<std::string> names;
    EXPECT_FALSE(store.Watch().ChangedSince(first, mark, names)) << "not watching yet: " << c.label;
    store.Quiet();
    // Still refused, but this call fills in the mark, which is why the same call succeeds on the
    // next line.
    EXPECT_FALSE(store.Watch().ChangedSince(first, mark, names)) << "no mark yet: " << c.label;
    EXPECT_TRUE(store.Watch().ChangedSince(first, mark, names)) << c.label;
    EXPECT_TRUE(names.empty()) << c.label;
    c.change(store.First());
    // A refusal must renew the mark too: after the mode change and the 300 links, the look that
    // follows is expected to vouch again with no names.
    EXPECT_EQ(store.Watch().ChangedSince(first, mark, names), c.vouched) << c.label;
    EXPECT_EQ(names, c.names) << c.label;
    // The mark has moved on: the next look starts from here.
    EXPECT_TRUE(store.Watch().ChangedSince(first, mark, names)) << c.label;
    EXPECT_TRUE(names.empty()) << c.label;
  }
}

// Each directory has its log, each caller its mark; a Quiet in between
// takes no name from a log.
TEST(ChangeWatchTest, MarksOfOneDirectoryAreIndependent) {
  WatchedDirectories store;
  tav::NarrowString first(store.First().c_str());
  tav::NarrowString second(store.Second().c_str());
  store.Quiet();
  ChangeWatch::Mark early, late, other;
  std::vector<std::string> names;
  store.Watch().ChangedSince(first, early, names);
  store.Watch().ChangedSince(second, other, names);
  ASSERT_EQ(symlink("/a", (store.First() + "0badcafe.0").c_str()), 0);
  // Taken between the two links, so late may see only 0badcafe.1, while early, taken before both,
  // must see the two in order.
  store.Watch().ChangedSince(first, late, names);
  ASSERT_EQ(symlink("/a", (store.First() + "0badcafe.1").c_str()), 0);
  EXPECT_TRUE(store.Quiet());

  ASSERT_TRUE(store.Watch().ChangedSince(first, late, names));
  EXPECT_EQ(names, std::vector<std::string>({"0badcafe.1"}));
  // names still holds 0badcafe.1 from the look above; the exact comparison shows that each call
  // replaces the contents and does not append.
  ASSERT_TRUE(store.Watch().ChangedSince(first, early, names));
  EXPECT_EQ(names, std::vector<std::string>({"0badcafe.0", "0badcafe.1"}));
  ASSERT_TRUE(store.Watch().ChangedSince(second, other, names));
  EXPECT_TRUE(names.empty());
}

TEST(ChangeWatchTest, LogVouchesForNothingAfterTheWatchBroke) {
  WatchedDirectories store;
  tav::NarrowString first(store.First().c_str());
  ChangeWatch::Mark mark = store.StartAndMarkFirst();
  std::vector<std::string> names;
  ChangeWatch::Mark unwatched;
  EXPECT_FALSE(store.Watch().ChangedSince(tav::NarrowString("/elsewhere/"), unwatched, names));
  EXPECT_EQ(unwatched.epoch, 0u) << "a path that is not watched gives no mark";

  // The directories given to Quiet are other ones: a new watch.
  std::string moved = store.First() + "sub/";
  ASSERT_EQ(mkdir(moved.c_str(), 0700), 0);
  store.Watch().Quiet(tav::NarrowString(moved.c_str()), tav::NarrowString(store.Second().c_str()));
  EXPECT_FALSE(store.Watch().ChangedSince(first, mark, names));
}

// A forked child shares its parent's inotify descriptor and has a copy of
// its log: reports the parent drained after the fork are in neither, so
// the child must vouch for nothing. Here the child removes a link, the
// parent drains that report, then the child looks.
TEST(ChangeWatchTest, ForkedChildVouchesForNothing) {
  WatchedDirectories store;
  tav::NarrowString first(store.First().c_str());
  ChangeWatch::Mark mark = store.StartAndMarkFirst();
  std::vector<std::string> names;
  ASSERT_EQ(symlink("/a", (store.First() + "0badcafe.0").c_str()), 0);
  // The mark is good before the fork, so a refusal in the child can only come from the fork.
  ASSERT_TRUE(store.Watch().ChangedSince(first, mark, names));

  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    bool removed = unlink((store.First() + "0badcafe.0").c_str()) == 0;
    // The write tells the parent that the link is gone, and the read blocks until the parent has
    // drained the report. Looking earlier, the child could still find the report itself.
    bool synchronised = write(toParent[1], "x", 1) == 1 && read(toChild[0], &byte, 1) == 1;
    std::vector<std::string> seen;
    bool vouched = store.Watch().ChangedSince(first, mark, seen);
    // _exit skips the destructors and exit handlers the child inherited, among them the removal of
    // the parent's temporary directory. 2 means the steps failed, 1 that the child vouched, 0 that
    // it refused as it should.
    _exit(!removed || !synchronised ? 2 : vouched ? 1 : 0);
  }
  char byte = 0;
  ASSERT_EQ(read(toParent[0], &byte, 1), 1);
  // A separate mark, so that mark keeps its place before the child's unlink for the last check.
  ChangeWatch::Mark parentMark;
  store.Watch().ChangedSince(first, parentMark, names);  // drains the child's report
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(test::ExitCode(status), 0) << "1: the child vouched with its parent's log";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
  // The parent saw the change.
  ASSERT_TRUE(store.Watch().ChangedSince(first, mark, names));
  EXPECT_EQ(names, std::vector<std::string>({"0badcafe.0"}));
}

}  // namespace
}  // namespace ka::credbox
