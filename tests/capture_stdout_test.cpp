// The stdout capture of the tests: what it returns, and that a capture that
// cannot start leaves no descriptor behind.
#include "tests/support/capture_stdout.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

namespace ka::test {
namespace {

int LowestFreeDescriptor() {
  int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

TEST(CaptureStdoutTest, ReturnsWhatWasPrintedAndRestoresStdout) {
  int lowest = LowestFreeDescriptor();
  {
    CaptureStdout capture;
    std::printf("one line\n");
    std::puts("another");
    EXPECT_EQ(capture.Finish(), "one line\nanother\n");
    EXPECT_EQ(capture.Finish(), "one line\nanother\n");  // a second call keeps the text
  }
  EXPECT_EQ(LowestFreeDescriptor(), lowest);
}

// With room for one more descriptor only, the capture's second descriptor
// cannot be had: it throws, and gives back the one it took.
TEST(CaptureStdoutTest, AFailedStartLeavesNoDescriptorOpen) {
  int lowest = LowestFreeDescriptor();
  ASSERT_GE(lowest, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    CaptureStdout capture;
  } catch (const std::runtime_error&) {
    threw = true;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(threw);
  EXPECT_EQ(LowestFreeDescriptor(), lowest);
}

}  // namespace
}  // namespace ka::test
