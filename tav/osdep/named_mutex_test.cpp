#include "tav/osdep/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tav/osdep/os_exception.h"
#include "tav/osdep/sleep.h"
#include "tests/support/child_process.h"
#include "tests/support/file_checks.h"
#include "tests/support/flock_waits.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using test::ModeOf;

using test::ChildProcess;
using test::Signal;

// Bounds every wait for another process, so that a broken lock fails the
// test in seconds instead of hanging it. Far above any real latency, also
// under emulation and the sanitizers.
constexpr int kPatienceMs = 15000;

const WideString kName(L"CertificateRepositoryMutex");


::testing::AssertionResult WaitUntilBlockedInFlock(pid_t pid, const std::string& path) {
  return test::WaitUntilBlockedInFlock(pid, path, kPatienceMs);
}

// True when the file lock on `path` is free: a new open file description
// conflicts with any other holder's, also within this process.
bool FileLockIsFree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);  // also gives back the lock just taken
  return free;
}

class NamedMutexTest : public ::testing::Test {
protected:
  std::string MutexDir() const { return env_.SharedDir() + "/mutex"; }
  std::string BackingFile() const { return MutexDir() + "/CertificateRepositoryMutex"; }

  // True when a process that holds nothing of the name could take it now:
  // a child (forked while this process holds nothing) tries a Mutex of its
  // own.
  bool FreeForOtherProcesses() {
    int status = test::RunInChild([] {
      Mutex m(kName);
      if (!m.TryLock()) return 1;
      m.Unlock();
      return 0;
    });
    EXPECT_NE(test::ExitCode(status), -1);
    return test::ExitCode(status) == 0;
  }

  test::IsolatedStoreEnv env_;
};

TEST_F(NamedMutexTest, ConstructionMakesTheSharedDirectoryAndBackingFile) {
  mode_t old = umask(077);
  { Mutex m(kName); }
  umask(old);
  EXPECT_EQ(ModeOf(env_.SharedDir()), 01777u);  // missing parents as well
  EXPECT_EQ(ModeOf(MutexDir()), 01777u);
  EXPECT_EQ(ModeOf(BackingFile()), 0666u);
  EXPECT_EQ(test::ReadFile(BackingFile()), "");  // empty, and it stays
}

TEST_F(NamedMutexTest, AnExistingMutexDirectoryIsWidened) {
  ASSERT_EQ(mkdir(env_.SharedDir().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(MutexDir().c_str(), 0700), 0);
  Mutex m(kName);
  EXPECT_EQ(ModeOf(MutexDir()), 01777u);
  EXPECT_EQ(ModeOf(env_.SharedDir()), 0700u);  // only the mutex directory itself
}

TEST_F(NamedMutexTest, TheDescriptorIsCloseOnExec) {
  Mutex m(kName);
  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (BackingFile() != target) continue;
    ++found;
    EXPECT_TRUE(fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC);
  }
  closedir(fds);
  EXPECT_EQ(found, 1);
}

// Another user may have put a link where the backing file goes.
TEST_F(NamedMutexTest, APlantedLinkFailsConstructionAndLeavesItsTargetAlone) {
  const std::string victim = env_.Dir().Join("victim");
  test::WriteFile(victim, "secret");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  { Mutex m(WideString(L"other")); }  // makes the directory
  ASSERT_EQ(symlink(victim.c_str(), BackingFile().c_str()), 0);

  try {
    Mutex m(kName);
    FAIL() << "constructed through a link";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.OSErrorCode(), ELOOP);
  }
  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_EQ(test::ReadFile(victim), "secret");

  // A dangling link must not create its target either.
  ASSERT_EQ(unlink(BackingFile().c_str()), 0);
  ASSERT_EQ(symlink(env_.Dir().Join("created").c_str(), BackingFile().c_str()), 0);
  EXPECT_THROW(Mutex m(kName), PosixError);
  EXPECT_NE(access(env_.Dir().Join("created").c_str(), F_OK), 0);
}

TEST_F(NamedMutexTest, ABackingFileNotWritableForUsFailsWithEacces) {
  ASSERT_EQ(chmod(env_.Dir().Path().c_str(), 0755), 0);
  { Mutex m(kName); }
  ASSERT_EQ(chmod(BackingFile().c_str(), 0644), 0);  // as if root's umask had won
  int status = test::RunAsNobody([] {
    try {
      Mutex m(kName);
      return 1;
    } catch (const PosixError& e) {
      return e.OSErrorCode() == EACCES ? 0 : 2;
    }
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

// Anyone may hard-link the world-writable backing file, and the sticky
// directory keeps that link from being removed by anyone else.
TEST_F(NamedMutexTest, AHardLinkByAnotherUserLocksNobodyOut) {
  ASSERT_EQ(chmod(env_.Dir().Path().c_str(), 0755), 0);
  { Mutex m(kName); }
  const std::string file = BackingFile();
  const std::string pinned = MutexDir() + "/pinned";
  ASSERT_EQ(test::ExitCode(test::RunAsNobody([&] { return link(file.c_str(), pinned.c_str()) == 0 ? 0 : 1; })), 0);

  // A file with a second name keeps its mode: it may be someone else's file.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  { Mutex m(kName); }
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);

  Mutex here(kName);
  here.Lock();
  auto nobodyTakesIt = [] {
    return test::RunAsNobody([] {
      try {
        Mutex m(kName);
        if (!m.TryLock()) return 3;
        m.Unlock();
        return 0;
      } catch (const PosixError&) {
        return 2;
      }
    });
  };
  EXPECT_EQ(test::ExitCode(nobodyTakesIt()), 3) << "the lock excludes other users";
  here.Unlock();
  EXPECT_EQ(test::ExitCode(nobodyTakesIt()), 0);
  EXPECT_TRUE(FreeForOtherProcesses());
}

// nobody was first on a fresh /var/tmp (a tmpfs of a private mount
// namespace here) and made the default shared directory its own, or a link
// from it to a directory of root's. root's first Mutex must refuse it and
// leave root's directory as it was: not made 01777, no 0666 file in it.
TEST_F(NamedMutexTest, TheDefaultSharedDirectoryOfAnotherUserIsRefused) {
  struct Case {
    const char* what;
    const char* link;  // made by nobody: /var/tmp/vantree/shared -> /var/tmp/root-owned
    int error;
  } cases[] = {{"nobody's directories", nullptr, EPERM},
               {"a link to root's directory", "/var/tmp/root-owned", EPERM}};  // refused at vantree, nobody's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = test::RunInChild([&] {
      if (!test::EnterPrivateMountNamespace()) return 77;
      if (mount("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return 77;
      unsetenv("KATAVTMPSHAREDFILEDIR");
      if (mkdir("/var/tmp/root-owned", 0700) != 0 || mkdir("/var/tmp/root-owned/mutex", 0700) != 0) return 2;
      int planted = test::RunAsNobody([&] {
        if (mkdir("/var/tmp/vantree", 0777) != 0) return 1;
        if (c.link != nullptr) return symlink(c.link, "/var/tmp/vantree/shared") == 0 ? 0 : 2;
        return mkdir("/var/tmp/vantree/shared", 0777) == 0 && mkdir("/var/tmp/vantree/shared/mutex", 0777) == 0 ? 0 : 3;
      });
      if (test::ExitCode(planted) != 0) return 4;
      EXPECT_EQ(test::PosixErrnoOf([] { Mutex m(kName); }), c.error);
      EXPECT_EQ(ModeOf("/var/tmp/root-owned/mutex"), 0700u);
      EXPECT_FALSE(test::PathExists("/var/tmp/root-owned/mutex/CertificateRepositoryMutex"));
      return 0;
    });
    if (test::ExitCode(status) == 77) KA_SKIP_WITHOUT_PRIVILEGE("no private mount namespace with a tmpfs here");
    EXPECT_EQ(test::ExitCode(status), 0);
  }
}

// A directory that another user owns cannot be a private lock: its owner
// could replace what we lock. root's own, and the effective user's, can.
TEST_F(NamedMutexTest, APrivateLockDirectoryOfAnotherUserIsRefused) {
  const std::string mine = env_.Dir().Join("mine");
  const std::string theirs = env_.Dir().Join("theirs");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(test::PosixErrnoOf([&] { Mutex m(kName, NarrowString(theirs.c_str())); }), EPERM);

  Mutex m(kName, NarrowString(mine.c_str()));
  m.Lock();
  EXPECT_FALSE(FileLockIsFree(mine));  // the directory itself is the lock
  m.Unlock();
  EXPECT_TRUE(FileLockIsFree(mine));
  DIR* listing = opendir(mine.c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (readdir(listing) != nullptr) ++entries;
  closedir(listing);
  EXPECT_EQ(entries, 2) << "a private lock creates nothing";
}

TEST_F(NamedMutexTest, AHolderMakesOtherProcessesWaitUntilItUnlocks) {
  Signal locked, release, acquired;
  ChildProcess holder([&] {
    Mutex m(kName);
    m.Lock();
    locked.Notify();
    if (!release.WaitFor(kPatienceMs)) return 1;
    m.Unlock();
    return 0;
  });
  ASSERT_TRUE(locked.WaitFor(kPatienceMs));

  Mutex here(kName);
  EXPECT_FALSE(here.TryLock());

  ChildProcess waiter([&] {
    Mutex m(kName);
    if (m.TryLock()) return 1;
    m.Lock();
    acquired.Notify();
    m.Unlock();
    return 0;
  });
  ASSERT_TRUE(WaitUntilBlockedInFlock(waiter.Pid(), BackingFile()));
  EXPECT_FALSE(acquired.WaitFor(0));

  release.Notify();
  EXPECT_TRUE(acquired.WaitFor(kPatienceMs));
  EXPECT_EQ(test::ExitCode(waiter.Wait(kPatienceMs)), 0);
  EXPECT_EQ(test::ExitCode(holder.Wait(kPatienceMs)), 0);
  EXPECT_TRUE(here.TryLock());
  here.Unlock();
}

TEST_F(NamedMutexTest, AWaiterProceedsWhenTheHolderIsKilled) {
  Signal locked, acquired;
  ChildProcess holder([&] {
    Mutex m(kName);
    m.Lock();
    locked.Notify();
    for (;;) pause();
    return 0;
  });
  ASSERT_TRUE(locked.WaitFor(kPatienceMs));
  ChildProcess waiter([&] {
    Mutex m(kName);
    m.Lock();
    acquired.Notify();
    m.Unlock();
    return 0;
  });
  ASSERT_TRUE(WaitUntilBlockedInFlock(waiter.Pid(), BackingFile()));
  EXPECT_FALSE(acquired.WaitFor(0));

  holder.Kill(SIGKILL);
  int status = holder.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(acquired.WaitFor(kPatienceMs));
  EXPECT_EQ(test::ExitCode(waiter.Wait(kPatienceMs)), 0);
}

// A holder that starts a program (fork and exec) and then dies must not
// leave its lock behind in that program.
TEST_F(NamedMutexTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  const std::string pidFile = env_.Dir().Join("program-pid");
  Signal started;
  ChildProcess holder([&] {
    Mutex m(kName);
    m.Lock();
    int execDone[2];
    if (pipe2(execDone, O_CLOEXEC) != 0) return 1;
    pid_t program = fork();
    if (program == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(execDone[1]);
    char byte;
    while (read(execDone[0], &byte, 1) < 0 && errno == EINTR) {
    }  // end of file: the exec closed the other end
    test::WriteFile(pidFile, std::to_string(program));
    started.Notify();
    for (;;) pause();
    return 0;
  });
  ASSERT_TRUE(started.WaitFor(kPatienceMs));
  pid_t program = std::stoi(test::ReadFile(pidFile));
  EXPECT_FALSE(FileLockIsFree(BackingFile()));

  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(kill(program, 0), 0);  // still running
  EXPECT_TRUE(FileLockIsFree(BackingFile()));
  kill(program, SIGKILL);
}

// The other holder is a bare pthread whose state lies on the test's stack: the
// heap state of a std::thread would be lost in the child, which has no such
// thread, and the leak check of the child would report it.
struct OtherHolder {
  Mutex& mutex;
  Signal& held;
  Signal& release;

  static void* Run(void* self) {
    auto& holder = *static_cast<OtherHolder*>(self);
    holder.mutex.Lock();
    holder.held.Notify();
    holder.release.WaitFor(kPatienceMs);
    holder.mutex.Unlock();
    return nullptr;
  }
};

// A child forked while its parent holds the name, by the forking thread or
// by another one: the child's Mutex is not the parent's hold (TryLock fails,
// a stray Unlock frees nothing), and its Lock waits for the parent instead
// of deadlocking on a thread lock held by a thread it does not have.
TEST_F(NamedMutexTest, AForkedChildNeverSharesItsParentsLock) {
  for (bool heldByAnotherThread : {false, true}) {
    SCOPED_TRACE(heldByAnotherThread ? "held by another thread" : "held by the forking thread");
    Mutex m(kName);
    Signal held, release, acquired;
    OtherHolder other{m, held, release};
    pthread_t holder;
    if (heldByAnotherThread) {
      ASSERT_EQ(pthread_create(&holder, nullptr, OtherHolder::Run, &other), 0);
      ASSERT_TRUE(held.WaitFor(kPatienceMs));
    } else {
      m.Lock();
    }
    ChildProcess child([&] {
      if (m.TryLock()) return 1;
      if (m.IsHeldByCurrentThread()) return 2;
      m.Unlock();
      m.Lock();
      acquired.Notify();
      m.Unlock();
      return 0;
    });
    EXPECT_TRUE(WaitUntilBlockedInFlock(child.Pid(), BackingFile()));
    EXPECT_FALSE(FileLockIsFree(BackingFile())) << "the child's Unlock freed the parent's lock";
    EXPECT_FALSE(acquired.WaitFor(0));
    if (heldByAnotherThread) {
      release.Notify();
      pthread_join(holder, nullptr);
    } else {
      m.Unlock();
    }
    EXPECT_TRUE(acquired.WaitFor(kPatienceMs));
    EXPECT_EQ(test::ExitCode(child.Wait(kPatienceMs)), 0);
    EXPECT_TRUE(FileLockIsFree(BackingFile()));
  }
}

TEST_F(NamedMutexTest, NestedHoldsKeepTheFileLockedUntilTheLastUnlock) {
  Signal step, next;
  ChildProcess holder([&] {
    Mutex m(kName);
    m.Lock();
    m.Lock();
    if (!m.TryLock()) return 1;  // the holder may take it once more
    m.Unlock();
    m.Unlock();
    step.Notify();  // one hold left
    if (!next.WaitFor(kPatienceMs)) return 2;
    m.Unlock();
    step.Notify();  // free
    return next.WaitFor(kPatienceMs) ? 0 : 3;
  });
  ASSERT_TRUE(step.WaitFor(kPatienceMs));
  EXPECT_FALSE(FreeForOtherProcesses());
  next.Notify();
  ASSERT_TRUE(step.WaitFor(kPatienceMs));
  EXPECT_TRUE(FreeForOtherProcesses());
  next.Notify();
  EXPECT_EQ(test::ExitCode(holder.Wait(kPatienceMs)), 0);
}

TEST_F(NamedMutexTest, AnUnlockByAThreadThatHoldsNothingChangesNothing) {
  Mutex m(kName);
  m.Unlock();  // nothing held: no effect
  m.Lock();
  std::thread([&] { m.Unlock(); }).join();  // not the holder
  EXPECT_FALSE(FileLockIsFree(BackingFile()));
  m.Unlock();
  EXPECT_TRUE(FileLockIsFree(BackingFile()));
  m.Lock();  // the count did not go wrong: one Unlock frees it again
  m.Unlock();
  EXPECT_TRUE(FileLockIsFree(BackingFile()));
  EXPECT_TRUE(FreeForOtherProcesses());
}

// Whether the calling thread holds the name, through every way of taking
// and giving it back; never for another thread.
TEST_F(NamedMutexTest, TellsWhetherTheCallingThreadHoldsTheName) {
  Mutex m(kName);
  Mutex other(kName);
  auto heldElsewhere = [&] {
    bool held = true;
    std::thread([&] { held = m.IsHeldByCurrentThread(); }).join();
    return held;
  };
  EXPECT_FALSE(m.IsHeldByCurrentThread());
  m.Lock();
  EXPECT_TRUE(m.IsHeldByCurrentThread());
  EXPECT_TRUE(other.IsHeldByCurrentThread());  // the name, not the object
  EXPECT_FALSE(heldElsewhere());
  m.Lock();
  m.Unlock();
  EXPECT_TRUE(m.IsHeldByCurrentThread());  // one hold left
  m.Unlock();
  EXPECT_FALSE(m.IsHeldByCurrentThread());
  ASSERT_TRUE(m.TryLock());
  EXPECT_TRUE(m.IsHeldByCurrentThread());
  std::thread([&] { m.Unlock(); }).join();  // not the holder: still held
  EXPECT_TRUE(m.IsHeldByCurrentThread());
  m.Unlock();
  EXPECT_FALSE(m.IsHeldByCurrentThread());
}

TEST_F(NamedMutexTest, ThreadsWithSeparateObjectsOfOneNameQueue) {
  Mutex first(kName);
  Mutex second(kName);
  first.Lock();
  first.Lock();
  first.Unlock();
  bool triedWhileHeld = true;
  std::thread([&] { triedWhileHeld = second.TryLock(); }).join();
  EXPECT_FALSE(triedWhileHeld);
  // The holding thread itself cannot take the name through a second object.
  EXPECT_FALSE(second.TryLock());

  bool firstDone = false;  // written by this thread just before its last Unlock
  bool sawFirstDone = false;
  std::thread waiter([&] {
    second.Lock();
    sawFirstDone = firstDone;
    second.Unlock();
  });
  SleepMilliseconds(20);  // give the waiter time to block (it is correct either way)
  firstDone = true;
  first.Unlock();
  waiter.join();
  EXPECT_TRUE(sawFirstDone);
}

TEST_F(NamedMutexTest, ThreadsExcludeEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  int counter = 0;  // plain: a sanitizer sees any unguarded access
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Mutex m(kName);  // each thread its own object and descriptor
      for (int i = 0; i < kRounds; ++i) {
        MutexLock hold(m);
        if (inside.exchange(true)) ++overlaps;
        int seen = counter;
        sched_yield();
        counter = seen + 1;
        inside = false;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(NamedMutexTest, NamesDifferingInCaseShareTheThreadLockButNotTheFile) {
  Mutex lower(WideString(L"casename"));
  Mutex upper(WideString(L"CASENAME"));
  lower.Lock();
  bool upperTaken = true;
  std::thread([&] { upperTaken = upper.TryLock(); }).join();
  EXPECT_FALSE(upperTaken);  // one entry in this process
  // Different files: the lock on one leaves the other free.
  EXPECT_FALSE(FileLockIsFree(MutexDir() + "/casename"));
  EXPECT_TRUE(FileLockIsFree(MutexDir() + "/CASENAME"));
  lower.Unlock();
}

TEST_F(NamedMutexTest, EightProcessesCountToExactlySixteenHundred) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  const std::string counterPath = env_.Dir().Join("counter");
  test::WriteFile(counterPath, std::string(sizeof(int32_t), '\0'));

  Signal start;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>([&] {
      int fd = open(counterPath.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 1;
      Mutex m(kName);
      if (!start.WaitFor(kPatienceMs)) return 2;
      start.Notify();  // pass the start on to the next process
      for (int i = 0; i < kRounds; ++i) {
        MutexLock hold(m);
        int32_t value;
        if (pread(fd, &value, sizeof value, 0) != sizeof value) return 3;
        sched_yield();
        ++value;
        if (pwrite(fd, &value, sizeof value, 0) != sizeof value) return 4;
      }
      close(fd);
      return 0;
    }));
  }
  start.Notify();
  for (auto& child : children) EXPECT_EQ(test::ExitCode(child->Wait()), 0);

  std::string bytes = test::ReadFile(counterPath);
  ASSERT_EQ(bytes.size(), sizeof(int32_t));
  int32_t total;
  memcpy(&total, bytes.data(), sizeof total);
  EXPECT_EQ(total, kProcesses * kRounds);
}

}  // namespace
}  // namespace ka::tav::osdep
