/*
 * Checks the uncached probe against files with chosen contents, then the cached answer against the
 * probe's result for the real kernel file. The expected value is therefore taken from the running
 * machine, and the tests pass on either kind of kernel.
 */
#include "tav/osdep/real_time.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

TEST(ProbeRealTimeFileTest, OnlyALeadingOneMeansRealTime) {
  struct Case {
    const char* contents;
    bool realTime;
  };
  const Case cases[] = {
      {"1", true}, {"1\n", true}, {"10", true},  // only the first byte counts
      {"0\n", false}, {"", false}, {"2", false}, {" 1", false}, {"Y", false},
  };
  ka::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("contents '") + c.contents + "'");
    std::string path = dir.Join("realtime");
    ka::test::WriteFile(path, c.contents);
    EXPECT_EQ(internal::ProbeRealTimeFile(path.c_str()), c.realTime);
  }
}

// The missing file fails at open; the directory opens read-only, but its read returns -1 instead
// of one byte.
TEST(ProbeRealTimeFileTest, UnreadableProbeMeansNotRealTime) {
  ka::test::TempDir dir;
  EXPECT_FALSE(internal::ProbeRealTimeFile(dir.Join("missing").c_str()));
  EXPECT_FALSE(internal::ProbeRealTimeFile(dir.Path().c_str()));  // read fails: a directory
}

TEST(IsRealTimeSystemTest, AnswersWhatTheKernelFileSaysAndKeepsIt) {
  bool expected = internal::ProbeRealTimeFile("/sys/kernel/realtime");
  EXPECT_EQ(IsRealTimeSystem(), expected);
  EXPECT_EQ(IsRealTimeSystem(), expected);
  struct stat info {};
  // Without the kernel file the answer is known independently of the probe that supplied the
  // expected value.
  if (stat("/sys/kernel/realtime", &info) != 0) {
    EXPECT_FALSE(IsRealTimeSystem());
  }
}

}  // namespace
}  // namespace ka::tav::osdep
