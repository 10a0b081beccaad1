/*
 * Forks children that run a piece of a test and turns how each one ended into a wait status. Both
 * RunInChild and ChildProcess fork through ForkOrThrow, and the child goes into RunBodyAndExit and
 * never returns to the caller's code. The parent polls in WaitForPidWithin, which kills a child
 * that outlasts its patience. Signal must be constructed before the fork, so that both processes
 * share its pipe.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ka::test {
namespace {

[[noreturn]] void RunBodyAndExit(const std::function<int()>& body) {
  int code = kChildThrew;
  try {
    code = body();
  } catch (...) {
    code = kChildThrew;
  }
  // A failure recorded in the child is in the child's copy of the test
  // result only; the exit code carries it to the parent.
  if (::testing::Test::HasFailure()) code = kChildRecordedFailure;
  std::fflush(nullptr);
  // _exit skips the atexit handlers and static destructors inherited from the parent, and does not
  // flush stdio, hence the fflush before it.
  _exit(code);
}

pid_t ForkOrThrow() {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int WaitForPid(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

// KA_TEST_TIMEOUT_SCALE when it is a whole number from 1 on, otherwise 1.
long PatienceScale() {
  const char* text = std::getenv("KA_TEST_TIMEOUT_SCALE");
  if (!text) return 1;
  char* end = nullptr;
  long scale = std::strtol(text, &end, 10);
  // "20" gives 20, while "", "2x", "0" and "1001" all give 1.
  return end != text && *end == '\0' && scale >= 1 && scale <= 1000 ? scale : 1;
}

// waitpid has no time-out: poll it, and kill the child once the patience
// is spent.
int WaitForPidWithin(pid_t pid, int patienceMs) {
  const long scaledMs = patienceMs * PatienceScale();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs);
  const timespec pause{0, 1000000};  // 1 ms
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child runs. Checking this before the deadline lets
    // a child that has already ended keep its own status.
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "child %d still running after %ld ms: killed\n", static_cast<int>(pid), scaledMs);
      kill(pid, SIGKILL);
      return WaitForPid(pid);
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int RunInChild(const std::function<int()>& body, int patienceMs) {
  pid_t pid = ForkOrThrow();
  if (pid == 0) RunBodyAndExit(body);
  return WaitForPidWithin(pid, patienceMs);
}

bool DropToNobody() {
  const passwd* nobody = getpwnam("nobody");
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  gid_t gid = nobody ? nobody->pw_gid : 65534;
  // The order matters: setgroups and setgid need the privileges that setuid gives up, so setuid
  // comes last.
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

int RunAsNobody(const std::function<int()>& body, int patienceMs) {
  return RunInChild([&body] { return DropToNobody() ? body() : kChildCannotDrop; }, patienceMs);
}

int ExitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

ChildProcess::ChildProcess(const std::function<int()>& body) : pid_(ForkOrThrow()) {
  if (pid_ == 0) RunBodyAndExit(body);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    WaitForPid(pid_);
  }
}

void ChildProcess::Kill(int signal) { kill(pid_, signal); }

int ChildProcess::Wait(int patienceMs) {
  int status = WaitForPidWithin(pid_, patienceMs);
  reaped_ = true;
  return status;
}

Signal::Signal() {
  if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

Signal::~Signal() {
  close(fds_[0]);
  close(fds_[1]);
}

void Signal::Notify() {
  char byte = 1;
  while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool Signal::WaitFor(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  // poll returns 0 on a time-out. The parent's own write end stays open, so a child that dies
  // without notifying shows up as a time-out, not as end of file.
  if (r <= 0) return false;
  char byte;
  return read(fds_[0], &byte, 1) == 1;
}

}  // namespace ka::test
