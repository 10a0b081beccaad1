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
//
// KillProgramAtFileChange does the same for a program it starts, counting
// only the system calls that change files.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Whether a system call, with its arguments, may change the file system:
// it creates, writes, flushes, renames, links, removes or changes the mode
// of something. An open counts only when it creates or writes.
inline bool ChangesFiles(const __ptrace_syscall_info& call) {
  const auto number = static_cast<long>(call.entry.nr);
  const auto* args = call.entry.args;
  auto writing = [](unsigned long long flags) { return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0; };
  if (number == SYS_openat) return writing(args[2]);
#ifdef SYS_open
  if (number == SYS_open) return writing(args[1]);
#endif
  static const long kChanging[] = {
      SYS_write, SYS_pwrite64, SYS_fsync, SYS_fdatasync, SYS_mkdirat, SYS_renameat, SYS_renameat2, SYS_unlinkat,
      SYS_linkat, SYS_symlinkat, SYS_fchmod, SYS_fchmodat, SYS_ftruncate,
#ifdef SYS_mkdir
      SYS_mkdir, SYS_rename, SYS_unlink, SYS_rmdir, SYS_link, SYS_symlink, SYS_chmod, SYS_creat,
#endif
  };
  for (long changing : kChanging) {
    if (number == changing) return true;
  }
  return false;
}

// Runs the program `argv` (execv; `environment` set in the child, standard
// input, output and error /dev/null) traced, and kills it at the entry of
// its `killAt`-th system call (from 0) that ChangesFiles, or lets it finish
// when it makes fewer. `syscalls` counts those calls. Not available under
// qemu-user: `traced` is false then.
inline TraceResult KillProgramAtFileChange(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& environment,
                                           long killAt) {
  constexpr int kNoTracing = 78;
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTracing);
    raise(SIGSTOP);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int waitStatus = 0;
  if (waitpid(pid, &waitStatus, 0) < 0) throw std::runtime_error("waitpid failed");
  if (!WIFSTOPPED(waitStatus)) {
    bool traced = !(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kNoTracing);
    return {traced, false, 0, waitStatus};
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
  long changes = 0;
  long deliver = 0;  // the SIGSTOP that started tracing is swallowed
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver));
    deliver = 0;
    if (waitpid(pid, &waitStatus, 0) < 0) throw std::runtime_error("waitpid failed");
    if (WIFEXITED(waitStatus) || WIFSIGNALED(waitStatus)) return {true, false, changes, waitStatus};
    if (WSTOPSIG(waitStatus) == SIGTRAP && (waitStatus >> 16) == PTRACE_EVENT_EXEC) continue;
    if (WSTOPSIG(waitStatus) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(waitStatus);  // a signal for the child: pass it on
      continue;
    }
    __ptrace_syscall_info call{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof call), &call) <= 0) continue;
    if (call.op != PTRACE_SYSCALL_INFO_ENTRY || !ChangesFiles(call)) continue;
    if (changes == killAt) {
      kill(pid, SIGKILL);
      waitpid(pid, &waitStatus, 0);
      return {true, true, changes, waitStatus};
    }
    ++changes;
  }
}

}  // namespace ka::test
