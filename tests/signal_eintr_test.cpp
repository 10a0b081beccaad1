// The store's operations while signals keep arriving: a timer sends SIGALRM
// every millisecond to a handler installed without SA_RESTART, so that a
// system call that blocks (the store mutex's flock while another process
// holds it, a sleep) returns EINTR, and one that the library does not repeat
// would show as a failed operation or an exception. Imports, removals and
// lock waits must complete exactly as without the signals.
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "store/certificate_repository.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/osdep/named_mutex.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

std::atomic<long> g_alarms{0};

void CountAlarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every millisecond while it exists, to a handler without
// SA_RESTART, so that interrupted system calls fail with EINTR. The handler
// stays installed afterwards: a signal still pending when the timer stops
// (valgrind, for one, delivers them late) must not end the process.
class AlarmStorm {
public:
  AlarmStorm() {
    struct sigaction action {};
    action.sa_handler = CountAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~AlarmStorm() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  AlarmStorm(const AlarmStorm&) = delete;
  AlarmStorm& operator=(const AlarmStorm&) = delete;
};

using SignalTest = StoreTest;

// A child that holds the store mutex from `locked` until it has written
// `marker`, about `holdMs` later.
int HoldStoreMutex(test::Signal& locked, const std::string& marker, int holdMs) {
  Repository repository = OpenRepository();
  repository->Lock();
  locked.Notify();
  usleep(static_cast<useconds_t>(holdMs) * 1000);
  test::WriteFile(marker, "released");
  repository->Unlock();
  return 0;
}

TEST_F(SignalTest, ImportsAndRemovalsCompleteWhileSignalsArrive) {
  Repository repository = OpenRepository();
  std::set<std::string> imported;
  long before = g_alarms.load();
  {
    AlarmStorm storm;
    test::CaptureStdout quiet;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Guid ids[4];
      EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().rootCaPem), ids[0]));
      EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().derCaDer), ids[1]));
      const test::ClientFiles& encrypted = Set().clientEncryptedFiles;
      EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(encrypted.certificate), N(encrypted.key),
                                                            N(encrypted.password), ids[2]));
      const test::ClientFiles& der = Set().clientDerFiles;
      EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(der.certificate), N(der.key), N(""), ids[3]));
      for (const Guid& id : ids) EXPECT_TRUE(repository->FindCertificate(id)) << IdText(id);
      // The first two stay, the others go again.
      imported.insert(IdText(ids[0]));
      imported.insert(IdText(ids[2]));
      EXPECT_EQ(kStatusOk, repository->RemoveCertificate(ids[1]));
      EXPECT_EQ(kStatusOk, repository->RemoveCertificate(ids[3]));
    }
    EXPECT_EQ("", quiet.Finish());
  }
  EXPECT_GT(g_alarms.load() - before, 0) << "no signal arrived during the operations";

  // A new repository sees exactly what is left, each CA with one link.
  Repository fresh = OpenRepository();
  std::set<std::string> loaded;
  for (const auto& certificate : Certificates(*fresh)) loaded.insert(IdText(certificate->GetId()));
  EXPECT_EQ(imported, loaded);
  size_t links = 0;
  for (const std::string& name : ListNames(ProcessStore::Instance().Trusted()))
    links += !LinkTarget(ProcessStore::Instance().Trusted() + name).empty();
  EXPECT_EQ(3u, links);
}

// Lock waits in flock while another process holds the mutex; each signal
// interrupts that wait, and Lock must go on waiting until the holder lets go.
TEST_F(SignalTest, LockWaitsThroughSignalsUntilTheOtherProcessUnlocks) {
  Repository repository = OpenRepository();
  std::string marker = Sources().Join("lock-released");
  test::Signal locked;
  test::ChildProcess holder([&] { return HoldStoreMutex(locked, marker, 300); });
  ASSERT_TRUE(locked.WaitFor(60000));

  long before = g_alarms.load();
  {
    AlarmStorm storm;
    EXPECT_NO_THROW(repository->Lock());
  }
  long interruptions = g_alarms.load() - before;
  EXPECT_TRUE(PathExists(marker)) << "Lock returned while the other process still held the mutex";
  EXPECT_GT(interruptions, 0) << "no signal arrived during the wait";
  repository->Unlock();
  EXPECT_EQ(0, test::ExitCode(holder.Wait()));
  std::printf("Lock waited through %ld signals\n", interruptions);
}

// The same for the waits inside the store's own operations: opening the
// store, an import and a removal, each while another process holds the
// mutex.
TEST_F(SignalTest, OperationsWaitThroughSignalsForTheStoreMutex) {
  Guid id;
  for (const char* operation : {"open", "import", "remove"}) {
    SCOPED_TRACE(operation);
    Repository repository;
    if (std::strcmp(operation, "open") != 0) repository = OpenRepository();
    std::string marker = Sources().Join(std::string("released-") + operation);
    test::Signal locked;
    test::ChildProcess holder([&] { return HoldStoreMutex(locked, marker, 200); });
    ASSERT_TRUE(locked.WaitFor(60000));
    {
      AlarmStorm storm;
      test::CaptureStdout quiet;
      if (std::strcmp(operation, "open") == 0) {
        EXPECT_NO_THROW(repository = OpenRepository());
      } else if (std::strcmp(operation, "import") == 0) {
        EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().twinCaFirstPem), id));
      } else {
        EXPECT_EQ(kStatusOk, repository->RemoveCertificate(id));
      }
    }
    EXPECT_TRUE(PathExists(marker)) << "the operation ran while the other process held the mutex";
    EXPECT_EQ(0, test::ExitCode(holder.Wait()));
    ASSERT_TRUE(repository);
    EXPECT_EQ(std::strcmp(operation, "import") == 0, static_cast<bool>(repository->FindCertificate(id)));
  }
  EXPECT_TRUE(StoreMutexIsFree());
}

// Another thread of this process holds the store (its thread lock, then the
// file lock) while the signals arrive; the waiting import completes after it.
TEST_F(SignalTest, ImportWaitsThroughSignalsForAnotherThread) {
  Repository repository = OpenRepository();
  std::atomic<bool> released{false};
  test::Signal locked;
  std::thread holder([&] {
    // The signals go to the waiting thread.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    repository->Lock();
    locked.Notify();
    usleep(200000);
    released = true;
    repository->Unlock();
  });
  ASSERT_TRUE(locked.WaitFor(60000));
  Guid id;
  {
    AlarmStorm storm;
    test::CaptureStdout quiet;
    EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(Set().clientEcFiles.certificate),
                                                          N(Set().clientEcFiles.key), N(""), id));
    EXPECT_TRUE(released.load());
  }
  holder.join();
  EXPECT_TRUE(repository->FindCertificate(id));
}

// A backing file that the user may not open is tried three times with a
// one-millisecond sleep between the tries; the signals cut the sleeps short,
// which must neither end the retries early nor turn into an error of their
// own: the result stays EACCES.
TEST_F(SignalTest, BackingFileRetriesSleepThroughSignals) {
  test::TempDir shared;
  ASSERT_EQ(0, chmod(shared.Path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(shared.Join("mutex").c_str(), 0777));
  ASSERT_EQ(0, chmod(shared.Join("mutex").c_str(), 0777));
  test::WriteFile(shared.Join("mutex/SignalTestMutex"), "");
  ASSERT_EQ(0, chmod(shared.Join("mutex/SignalTestMutex").c_str(), 0600));

  std::string directory = shared.Path();
  int status = test::RunAsNobody([&directory] {
    setenv("KATAVTMPSHAREDFILEDIR", directory.c_str(), 1);
    AlarmStorm storm;
    try {
      tav::osdep::Mutex mutex(tav::WideString(L"SignalTestMutex"));
    } catch (const tav::osdep::PosixError& error) {
      return error.OSErrorCode() == EACCES ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(0, test::ExitCode(status)) << "1: another error than EACCES, 2: no error";
}

}  // namespace
}  // namespace ka::credbox
