// The child-process helpers hand every failure of a child to the parent and
// never wait for one without end.
#include "tests/support/child_process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ka::test {
namespace {

TEST(ChildProcessTest, TheExitCodeTellsHowTheBodyEnded) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int exitCode;
  } cases[] = {
      {"returns 0", [] { return 0; }, 0},
      {"returns 7", [] { return 7; }, 7},
      {"throws", []() -> int { throw std::runtime_error("in the child"); }, kChildThrew},
      // The message below is printed by the child on purpose.
      {"records a failure and returns 0",
       [] {
         ADD_FAILURE() << "a failure recorded in a child, expected by the test";
         return 0;
       },
       kChildRecordedFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExitCode(RunInChild(c.body)), c.exitCode);
    ChildProcess child(c.body);
    EXPECT_EQ(ExitCode(child.Wait()), c.exitCode);
  }
}

// A child that never ends is killed once the patience is spent, and its
// status shows the kill.
TEST(ChildProcessTest, AHungChildIsKilledAfterThePatience) {
  auto hang = [] {
    for (;;) pause();
    return 0;
  };
  int status = RunInChild(hang, 50);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(ExitCode(status), -1);

  ChildProcess child(hang);
  status = child.Wait(50);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ChildProcessTest, SignalWaitsAreBounded) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(10));
  signal.Notify();
  EXPECT_TRUE(signal.WaitFor(10));
  EXPECT_FALSE(signal.WaitFor(0));  // one byte, one wake-up
}

}  // namespace
}  // namespace ka::test
