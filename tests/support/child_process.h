// Running a piece of a test in a forked child process.
//
// Tests run as root in CI, and root passes every permission check, so a test
// of an access failure runs its case in a child that first drops to the
// unprivileged user nobody. Tests of cross-process behaviour (locks, crashes)
// use plain children.
//
// Failures reach the parent: a child whose body records a googletest
// failure (an EXPECT inside the body) exits with 252 whatever the body
// returned, and every wait for a child is bounded: a child still running
// after the patience is killed with SIGKILL and reaped, so its status shows
// the kill and a hung child costs the test seconds, not the run's timeout.
// Under a slow wrapper (valgrind) the run sets KA_TEST_TIMEOUT_SCALE, a
// whole number by which every patience here is multiplied.
#pragma once

#include <functional>
#include <sys/types.h>

namespace ka::test {

// How long a wait for a child lasts at most, unless the caller gives its own.
constexpr int kChildPatienceMs = 60000;

// Exit codes of a child beside its body's own results.
constexpr int kChildThrew = 250;
constexpr int kChildCannotDrop = 251;
constexpr int kChildRecordedFailure = 252;

// Forks; the child runs body and exits with its result (0 to 255), with 250
// when body throws, or with 252 when it recorded a test failure. Returns the
// child's wait status as waitpid gave it, after at most `patienceMs`.
int RunInChild(const std::function<int()>& body, int patienceMs = kChildPatienceMs);

// Like RunInChild, but the child first drops its supplementary groups and
// becomes nobody (setgid, then setuid). Exits with 251 when it cannot.
int RunAsNobody(const std::function<int()>& body, int patienceMs = kChildPatienceMs);

// Drops the supplementary groups and becomes nobody (setgid, then setuid),
// for a child that must run as nobody longer than RunAsNobody waits; false
// when that fails.
bool DropToNobody();

// The exit code of a status from RunInChild, or -1 when the child did not
// exit normally (killed by a signal, for example).
int ExitCode(int waitStatus);

// A child that keeps running until Kill or Wait; for holders of locks.
class ChildProcess {
public:
  explicit ChildProcess(const std::function<int()>& body);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Kill(int signal);
  int Wait(int patienceMs = kChildPatienceMs);  // wait status

private:
  pid_t pid_;
  bool reaped_ = false;
};

// A one-byte pipe for a child to tell its parent that it reached a point.
class Signal {
public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Notify();                   // writes one byte
  bool WaitFor(int timeoutMs);     // true when a byte arrived in time

private:
  int fds_[2];
};

}  // namespace ka::test
