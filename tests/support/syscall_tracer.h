// Stopping a child process at each of its system calls (ptrace), for tests
// that act at every moment of an operation: kill it there, or copy the disk
// under it.
//
// The child runs `body`, which calls the function it is given at the point
// where tracing is to start (everything before it, such as opening a
// repository, is not counted); its result is the child's exit code. The
// parent then stops the child at the entry of every system call and calls
// `atEntry(n)` for the n-th one (from 0) while the child is stopped; when
// that returns false, the child is killed there. Not available under
// qemu-user, which offers no ptrace to its guest: `traced` is false then.
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ka::test {

struct TraceResult {
  bool traced;      // false when the child could not be traced
  bool killed;      // atEntry asked for the kill
  long syscalls;    // system call entries seen
  int waitStatus;   // of the ended child
};

inline TraceResult TraceEachSystemCall(const std::function<int(const std::function<void()>&)>& body,
                                       const std::function<bool(long)>& atEntry) {
  constexpr int kNoTracing = 78;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTracing);
    _exit(body([] { raise(SIGSTOP); }));
  }
  int waitStatus = 0;
  if (waitpid(pid, &waitStatus, 0) < 0) throw std::runtime_error("waitpid failed");
  if (!WIFSTOPPED(waitStatus)) {
    bool traced = !(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kNoTracing);
    return {traced, false, 0, waitStatus};
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  long entered = 0;
  bool inSyscall = false;
  long deliver = 0;  // the SIGSTOP that started tracing is swallowed
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver));
    deliver = 0;
    if (waitpid(pid, &waitStatus, 0) < 0) throw std::runtime_error("waitpid failed");
    if (WIFEXITED(waitStatus) || WIFSIGNALED(waitStatus)) return {true, false, entered, waitStatus};
    if (WSTOPSIG(waitStatus) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(waitStatus);  // a signal for the child: pass it on
      continue;
    }
    if (!inSyscall) {
      if (!atEntry(entered)) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
        return {true, true, entered, waitStatus};
      }
      ++entered;
    }
    inSyscall = !inSyscall;
  }
}

}  // namespace ka::test
