// Load: 8 processes with 4 threads each import and remove certificates in
// one store for a bounded time (and a bounded number of operations), then a
// process that took no part checks the store: every import reported as done
// and not removed is there, nothing else is, no file is left without its
// certificate, and the trusted directory's links are exactly those of a
// fresh rebuild. The figures (operations, time, anything lost) are printed.

// GCC 12 with -fsanitize=thread speculatively devirtualises the last
// Release of a repository to the counting base's own destructor and then
// warns that the base subobject (16 bytes into the malloc'ed object) is
// freed. That path is never taken: the object is always destroyed through
// its complete type. The warning is reported where the inlined code comes
// from (the headers), so it is turned off before them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"


namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;
using Clock = std::chrono::steady_clock;

constexpr int kProcesses = 8;
constexpr int kThreadsPerProcess = 4;
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr int kMaxOperationsPerThread = 30;
// Each thread keeps at most this many of its imports; the next operation
// removes the oldest. Bounds the store (and so each population) well below
// the disk budget.
constexpr size_t kKeptPerThread = 1;

// One operation as a worker reports it: 'I' import or 'R' removal, the
// identifier, the status.
struct Operation {
  char kind;
  std::string id;
  int32_t status;
};

class Sources {
public:
  explicit Sources(const test::TestCertificateSet& set) : set_(set) {}

  // Imports the n-th source of a rotation of CAs (PEM and DER, two with
  // the same subject) and client certificates (EC, DER, RSA 1024).
  int32_t Import(ICertificateRepository& repository, int n, Guid& id) const {
    switch (n % 6) {
      case 0: return repository.AddTrustedCertificate(N(set_.rootCaPem), id);
      case 1: return Client(repository, set_.clientEcFiles, id);
      case 2: return repository.AddTrustedCertificate(N(set_.derCaDer), id);
      case 3: return Client(repository, set_.clientDerFiles, id);
      case 4: return repository.AddTrustedCertificate(N(set_.twinCaFirstPem), id);
      default: return Client(repository, set_.clientRsa1024Files, id);
    }
  }

private:
  static int32_t Client(ICertificateRepository& repository, const test::ClientFiles& files, Guid& id) {
    return repository.AddClientCertificate(N(files.certificate), N(files.key), N(files.password), id);
  }
  const test::TestCertificateSet& set_;
};

// One thread's work until the deadline or its operation limit.
std::vector<Operation> RunThread(ICertificateRepository& repository, const Sources& sources, int seed,
                                 Clock::time_point deadline) {
  std::vector<Operation> done;
  std::vector<Guid> kept;
  for (int n = 0; n < kMaxOperationsPerThread && Clock::now() < deadline; ++n) {
    if (kept.size() >= kKeptPerThread) {
      Guid gone = kept.front();
      kept.erase(kept.begin());
      done.push_back({'R', IdText(gone), repository.RemoveCertificate(gone)});
    } else {
      Guid id;
      int32_t status = sources.Import(repository, seed + n, id);
      done.push_back({'I', IdText(id), status});
      if (status == kStatusOk) kept.push_back(id);
    }
  }
  return done;
}

// A worker process: its threads share the process's repository. Writes one line per
// operation ("I <id> <status>", "R <id> <status>") and "E <text>" for an
// exception or anything printed.
int RunWorker(int worker, const Sources& sources, test::Signal& start, const std::string& logPath) {
  std::ofstream log(logPath);
  if (!start.WaitFor(120000)) return 2;
  Clock::time_point deadline = Clock::now() + kRunTime;
  test::CaptureStdout quiet;  // the store prints nothing on success
  std::vector<std::vector<Operation>> results(kThreadsPerProcess);
  std::vector<std::string> errors(kThreadsPerProcess);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerProcess; ++t)
    threads.emplace_back([&, t] {
      try {
        // As a program would: each thread asks the entry point for the
        // process-wide repository.
        tav::RefCountedPtr<ICertificateRepository> repository = AcquireCertificateRepo();
        if (!repository) throw std::runtime_error("no repository");
        results[t] = RunThread(*repository, sources, worker * kThreadsPerProcess + t, deadline);
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::string printed = quiet.Finish();
  for (const std::vector<Operation>& operations : results)
    for (const Operation& operation : operations)
      log << operation.kind << ' ' << operation.id << ' ' << operation.status << '\n';
  for (const std::string& error : errors)
    if (!error.empty()) log << "E exception " << error << '\n';
  if (!printed.empty()) log << "E printed " << printed << '\n';
  return 0;
}

struct Figures {
  long imports = 0;
  long removals = 0;
  std::map<int32_t, long> failures;  // by status
  std::vector<std::string> errors;
};

void ReadLog(const std::string& path, Figures& figures, std::set<std::string>& present) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    char kind = 0;
    std::string id;
    int32_t status = 0;
    fields >> kind;
    if (kind == 'E') {
      figures.errors.push_back(line);
      continue;
    }
    fields >> id >> status;
    if (status != kStatusOk) {
      ++figures.failures[status];
      continue;
    }
    if (kind == 'I') {
      ++figures.imports;
      present.insert(id);
    } else {
      ++figures.removals;
      present.erase(id);
    }
  }
}

// The links a rebuild makes for the list: per subject hash, "%08x.n" for
// n = 0, 1, ... in list order, each pointing at its certificate's file.
std::map<std::string, std::string> ExpectedLinks(const ICertificateRepository& repository) {
  std::map<std::string, std::string> links;
  std::map<uint32_t, unsigned> next;
  for (const auto& certificate : Certificates(repository)) {
    if (certificate->GetType() != kCertificateTypeTrusted) continue;
    char name[20];
    std::snprintf(name, sizeof name, "%08x.%u", certificate->GetSubjectNameHash(),
                  next[certificate->GetSubjectNameHash()]++);
    links[name] = S(certificate->GetCertificatePath());
  }
  return links;
}

class LoadConcurrentTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ProcessStore::Instance();
    work_ = new test::TempDir();
    set_ = new test::TestCertificateSet(work_->Path());
  }
  static void TearDownTestSuite() {
    delete set_;
    delete work_;
  }
  void SetUp() override { ProcessStore::Instance().Clear(); }

  static test::TempDir* work_;
  static test::TestCertificateSet* set_;
};

test::TempDir* LoadConcurrentTest::work_ = nullptr;
test::TestCertificateSet* LoadConcurrentTest::set_ = nullptr;

// The budget check of an import reads the total of the last population
// before it takes the store mutex, while another thread's import may be
// populating. Each population publishes its total once it is complete, so
// a reader (the budget check, or here a third thread) sees a whole
// population's total, never a sum in progress: with imports only, the
// totals it sees never go down, and the last one is what a fresh load
// counts. ThreadSanitizer checks that the reads are no data race.
TEST_F(LoadConcurrentTest, TwoThreadsImportingAtOnceSeeOnlyCompletePopulationTotals) {
  Repository repository = OpenRepository();
  std::atomic<int> failed{0};
  std::atomic<int> importing{2};
  auto importSome = [&] {
    for (int i = 0; i < 5; ++i) {
      Guid id;
      if (repository->AddTrustedCertificate(N(set_->rootCaPem), id) != kStatusOk) ++failed;
    }
    --importing;
  };
  uint32_t decreasedFrom = 0;
  uint32_t decreasedTo = 0;
  std::thread reader([&] {
    uint32_t last = repository->GetUsedBytes();
    while (importing > 0 && decreasedFrom == 0) {
      uint32_t now = repository->GetUsedBytes();
      if (now < last) {
        decreasedFrom = last;
        decreasedTo = now;
      }
      last = now;
      std::this_thread::yield();
    }
  });
  std::thread first(importSome);
  std::thread second(importSome);
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(decreasedFrom, 0u) << "a reader saw the total go down to " << decreasedTo;
  ASSERT_EQ(10u, Certificates(*repository).size());
  const uint32_t stored = 10u * static_cast<uint32_t>(test::ReadFile(set_->rootCaPem).size());
  EXPECT_EQ(repository->GetUsedBytes(), stored);
  EXPECT_EQ(OpenRepository()->GetUsedBytes(), stored);
}

TEST_F(LoadConcurrentTest, ProcessesAndThreadsImportAndRemoveWithoutLosingAnything) {
  const ProcessStore& store = ProcessStore::Instance();
  test::TempDir& work = *work_;
  Sources sources(*set_);

  test::Signal start;
  std::vector<std::unique_ptr<test::ChildProcess>> workers;
  for (int w = 0; w < kProcesses; ++w) {
    std::string log = work.Join("worker-" + std::to_string(w) + ".log");
    workers.push_back(std::make_unique<test::ChildProcess>(
        [w, &sources, &start, log] { return RunWorker(w, sources, start, log); }));
  }
  Clock::time_point begin = Clock::now();
  for (int w = 0; w < kProcesses; ++w) start.Notify();
  for (int w = 0; w < kProcesses; ++w)
    EXPECT_EQ(0, test::ExitCode(workers[w]->Wait())) << "worker " << w;
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  Figures figures;
  std::set<std::string> expected;
  for (int w = 0; w < kProcesses; ++w) ReadLog(work.Join("worker-" + std::to_string(w) + ".log"), figures, expected);

  // The check, from a process that took no part.
  Repository repository = OpenRepository();
  std::set<std::string> loaded;
  std::set<std::string> expectedFiles;
  for (const auto& certificate : Certificates(*repository)) {
    std::string id = IdText(certificate->GetId());
    loaded.insert(id);
    if (certificate->GetType() == kCertificateTypeTrusted) {
      expectedFiles.insert(store.Trusted() + id + kTrustedSuffix);
    } else {
      for (const char* suffix : {kClientSuffix, kKeySuffix, kPasswordSuffix})
        expectedFiles.insert(store.Client() + id + suffix);
    }
  }
  std::vector<std::string> lost;
  std::set_difference(expected.begin(), expected.end(), loaded.begin(), loaded.end(), std::back_inserter(lost));
  std::vector<std::string> unexpected;
  std::set_difference(loaded.begin(), loaded.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));

  std::map<std::string, std::string> links;
  std::set<std::string> files;
  for (const std::string* directory : {&store.Trusted(), &store.Client()})
    for (const std::string& name : ListNames(*directory)) {
      std::string target = LinkTarget(*directory + name);
      if (!target.empty() && directory == &store.Trusted())
        links[name] = target;
      else
        files.insert(*directory + name);
    }
  std::vector<std::string> orphans;
  std::set_difference(files.begin(), files.end(), expectedFiles.begin(), expectedFiles.end(),
                      std::back_inserter(orphans));

  long failed = 0;
  for (const auto& [status, count] : figures.failures) failed += count;
  std::printf("load: %d processes x %d threads, %.2f s: %ld imports and %ld removals done (%.1f per second), "
              "%ld failed; %zu certificates at the end; %zu lost, %zu unexpected, %zu orphaned files\n",
              kProcesses, kThreadsPerProcess, seconds, figures.imports, figures.removals,
              static_cast<double>(figures.imports + figures.removals) / seconds, failed, loaded.size(),
              lost.size(), unexpected.size(), orphans.size());

  EXPECT_TRUE(figures.failures.empty()) << "operations failed, the first status is " << figures.failures.begin()->first;
  EXPECT_TRUE(figures.errors.empty()) << figures.errors.front();
  EXPECT_GT(figures.imports, 0);
  EXPECT_TRUE(lost.empty()) << "reported imported, not removed, but missing: " << lost.front();
  EXPECT_TRUE(unexpected.empty()) << "present without a reported import: " << unexpected.front();
  EXPECT_TRUE(orphans.empty()) << "file without its certificate: " << orphans.front();
  EXPECT_EQ(ExpectedLinks(*repository), links);
}

}  // namespace
}  // namespace ka::credbox
