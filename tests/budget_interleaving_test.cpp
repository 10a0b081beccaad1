// The budget against a second importer at the worst moment. The store has
// room for one more client certificate; importer A is stopped (ptrace) at
// the entry of each of its system calls, and at the first stop where the
// store mutex is free after A has taken it, importer B runs to its end
// while A stays stopped. Then A goes on.
//
// A store that judges the budget and writes under one hold of the mutex
// can let B in only once A's import is over, so B is refused. One that lets
// go of the mutex between judgement and writes lets B in right there, and
// then A must be refused. Either way exactly one import succeeds, and the
// store ends within its budget. Tracing is not available under qemu-user;
// the test is skipped there.
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "store/certificate_repository.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_tracer.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

// Exit codes of an importer.
constexpr int kImported = 0;
constexpr int kRefused = 1;  // -225791 with the budget's message

class BudgetInterleavingTest : public StoreTest {
protected:
  static const test::ClientFiles& Files() { return Set().clientEcFiles; }

  static uint32_t ImportSize() {
    return static_cast<uint32_t>(test::ReadFile(Files().certificate).size() + test::ReadFile(Files().key).size() +
                                 Files().password.size());
  }

  // Imports the client certificate; `startTracing`, when given, once the
  // store is open.
  static int Import(const std::function<void()>& startTracing) {
    const std::string refusal = "Can't fit certificate+key+password on disk!  We'd be at " +
                                std::to_string(kStoreBudgetBytes + ImportSize()) + " / 512000 bytes used!\n";
    test::CaptureStdout capture;
    Repository repository = OpenRepository();
    if (startTracing) startTracing();
    Guid id;
    int32_t status =
        repository->AddClientCertificate(N(Files().certificate), N(Files().key), N(Files().password), id);
    std::string printed = capture.Finish();
    if (status == kStatusOk && printed.empty()) return kImported;
    if (status == kStatusOverBudget && printed == refusal) return kRefused;
    return 2;
  }
};

TEST_F(BudgetInterleavingTest, AnImporterLetInWhileAnotherIsStoppedNeverTakesTheSameRoom) {
  WritePaddedCertificate(Set().rootCa, kStoreBudgetBytes - ImportSize(),
                         Trusted() + "{11111111-2222-1333-8444-555555555501}.ca.pem");

  // At each stop of A: whether A has held the store mutex yet, and the
  // first stop after that where it is free, where B runs; whether A had
  // stored its certificate by then.
  bool heldByA = false;
  long stoppedAt = -1;
  bool storedByA = false;
  int codeB = -1;
  auto atStop = [&](long call) {
    if (stoppedAt >= 0) return true;
    bool free = StoreMutexIsFree();
    heldByA |= !free;
    if (free && heldByA) {
      stoppedAt = call;
      for (const std::string& name : ListNames(Client())) storedByA |= EndsWith(N(name), kClientSuffix);
      codeB = test::ExitCode(test::RunInChild([] { return Import(nullptr); }));
    }
    return true;
  };
  test::TraceResult run = test::TraceEachSystemCall(
      [](const std::function<void()>& startTracing) { return Import(startTracing); }, atStop);
  if (!run.traced) GTEST_SKIP() << "ptrace(PTRACE_TRACEME) is not available here (qemu-user does not offer it)";
  int codeA = test::ExitCode(run.waitStatus);
  ASSERT_GE(stoppedAt, 0) << "importer A never let go of the store mutex";
  std::printf("importer B ran while A was stopped before its system call %ld of %ld\n", stoppedAt, run.syscalls);

  // B finds the room taken, or takes it, and A is refused after all.
  EXPECT_EQ(codeB, storedByA ? kRefused : kImported) << "A had " << (storedByA ? "" : "not ") << "stored its certificate";
  EXPECT_EQ(codeA, storedByA ? kImported : kRefused) << "A had " << (storedByA ? "" : "not ") << "stored its certificate";
  int status = test::RunInChild([] {
    test::CaptureStdout quiet;
    Repository repository = OpenRepository();
    EXPECT_LE(repository->GetUsedBytes(), kStoreBudgetBytes);
    EXPECT_EQ(Certificates(*repository).size(), 2u);
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0) << "the store did not end within its budget with one import";
}

}  // namespace
}  // namespace ka::credbox
