// Processes that die at a bad moment: killed with SIGKILL while they hold
// the store mutex, and killed in the middle of an import, a removal or a
// link rebuild. After every kill, each listed CA must still verify a leaf
// through the trusted directory's hash links, and once the next process has
// opened the store, no key or password is left without its certificate.
//
// An operation is killed before each of its system calls in turn: the child is
// traced (ptrace) from the start of the import and stopped at the entry of
// its n-th system call, where SIGKILL ends it, for n = 0, 1, ... until the
// import completes untouched. After each kill a new repository is opened
// over what the child left, and the files it left are classified and printed
// at the end, so that the test output says which files an interrupted
// import can leave. Tracing is not available under qemu-user; the test is
// skipped there.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/ca_path_check.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_tracer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

// What a directory holds: each name with its bytes, or "-> target" for a
// symbolic link.
using Snapshot = std::map<std::string, std::string>;

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Snapshot TakeSnapshot(const std::string& directory) {
  Snapshot snapshot;
  for (const std::string& name : ListNames(directory)) {
    std::string path = directory + name;
    snapshot[name] = IsLink(path) ? "-> " + LinkTarget(path) : test::ReadFile(path);
  }
  return snapshot;
}

Snapshot WithoutLinks(const Snapshot& snapshot) {
  Snapshot files;
  for (const auto& [name, content] : snapshot)
    if (content.compare(0, 3, "-> ") != 0) files[name] = content;
  return files;
}

std::set<std::string> LoadedPaths(const ICertificateRepository& repository) {
  std::set<std::string> paths;
  for (const auto& certificate : Certificates(repository)) paths.insert(S(certificate->GetCertificatePath()));
  return paths;
}

// Waits up to `seconds` for the child to end, without reaping it.
bool EndsWithin(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    usleep(10000);
  }
  return false;
}

class KilledProcessTest : public StoreTest {
protected:
  // Knows every CA that the tests store (of this suite's certificate set).
  const test::CaPathCheck& CaCheck() const { return caCheck_; }

private:
  test::CaPathCheck caCheck_{{&Set().rootCa, &Set().derCa, &Set().twinCaFirst, &Set().twinCaSecond}};

protected:

  // One CA and one client certificate, imported by this process.
  static void ImportBaseline() {
    Repository repository = OpenRepository();
    Guid id;
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().rootCaPem), id));
    EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(Set().clientEcFiles.certificate),
                                                          N(Set().clientEcFiles.key), N(""), id));
  }
};

// ---------------------------------------------------------------------------
// Killed while holding the store mutex

TEST_F(KilledProcessTest, HolderKilledWhileHoldingTheStoreMutexLetsTheNextProcessProceed) {
  ImportBaseline();
  Snapshot trustedBefore = TakeSnapshot(Trusted());
  Snapshot clientBefore = TakeSnapshot(Client());
  std::string idFile = Sources().Join("imported-id");

  test::Signal locked;
  test::ChildProcess holder([&locked] {
    Repository repository = OpenRepository();
    repository->Lock();
    locked.Notify();
    for (;;) pause();
    return 0;
  });
  ASSERT_TRUE(locked.WaitFor(60000));
  EXPECT_FALSE(StoreMutexIsFree());

  // The next process opens the store (which takes the mutex) and imports.
  test::Signal started;
  test::ChildProcess next([&started, &idFile] {
    started.Notify();
    Repository repository = OpenRepository();
    Guid id;
    test::CaptureStdout quiet;
    if (repository->AddTrustedCertificate(N(Set().derCaDer), id) != kStatusOk) return 1;
    test::WriteFile(idFile, IdText(id));
    return 0;
  });
  ASSERT_TRUE(started.WaitFor(60000));
  EXPECT_FALSE(EndsWithin(next.Pid(), 1)) << "the next process ran while the mutex was held";

  holder.Kill(SIGKILL);
  int holderStatus = holder.Wait();
  EXPECT_TRUE(WIFSIGNALED(holderStatus) && WTERMSIG(holderStatus) == SIGKILL);
  ASSERT_TRUE(EndsWithin(next.Pid(), 120)) << "the next process is still waiting after the holder died";
  EXPECT_EQ(0, test::ExitCode(next.Wait()));

  Repository repository = OpenRepository();
  Guid imported = Guid::FromString(tav::WideString(N(test::ReadFile(idFile))));
  EXPECT_TRUE(repository->FindCertificate(imported));
  EXPECT_EQ(3u, Certificates(*repository).size());
  // The stored files are untouched; the trusted directory gained the new CA
  // and its link.
  Snapshot trustedAfter = TakeSnapshot(Trusted());
  for (const auto& [name, content] : WithoutLinks(trustedBefore)) EXPECT_EQ(content, trustedAfter[name]) << name;
  EXPECT_EQ(clientBefore, TakeSnapshot(Client()));
  EXPECT_TRUE(StoreMutexIsFree());
}

// ---------------------------------------------------------------------------
// Killed in the middle of an import

// Forks a child that opens a repository and runs `import` under tracing;
// SIGKILL ends it at the entry of its system call number `killAt` (counted
// from 0 once the repository is open). A negative `killAt` lets it finish.
test::TraceResult RunTracedImport(const std::function<int32_t(ICertificateRepository&)>& import, long killAt) {
  return test::TraceEachSystemCall(
      [&import](const std::function<void()>& startTracing) {
        int32_t status = -1;
        {
          Repository repository = OpenRepository();
          startTracing();
          status = import(*repository);
        }
        return status == kStatusOk ? 0 : 1;
      },
      [killAt](long call) { return call != killAt; });
}

enum class ImportKind { kTrustedPem, kTrustedDer, kClientPem, kClientDer };

struct KilledImportCase {
  const char* name;
  ImportKind kind;
};

const KilledImportCase kKilledImportCases[] = {
    {"TrustedPem", ImportKind::kTrustedPem},
    {"TrustedDer", ImportKind::kTrustedDer},
    {"ClientPem", ImportKind::kClientPem},
    {"ClientDer", ImportKind::kClientDer},
};

void PrintTo(const KilledImportCase& c, std::ostream* out) { *out << c.name; }

class KilledImportTest : public KilledProcessTest, public ::testing::WithParamInterface<KilledImportCase> {
protected:
  static int32_t Import(ImportKind kind, ICertificateRepository& repository) {
    Guid id;
    const test::TestCertificateSet& set = Set();
    switch (kind) {
      case ImportKind::kTrustedPem:
        return repository.AddTrustedCertificate(N(set.twinCaFirstPem), id);
      case ImportKind::kTrustedDer:
        return repository.AddTrustedCertificate(N(set.derCaDer), id);
      case ImportKind::kClientPem:
        return repository.AddClientCertificate(N(set.clientEncryptedFiles.certificate),
                                               N(set.clientEncryptedFiles.key),
                                               N(set.clientEncryptedFiles.password), id);
      case ImportKind::kClientDer:
        return repository.AddClientCertificate(N(set.clientDerFiles.certificate), N(set.clientDerFiles.key),
                                               N("pw"), id);
    }
    return -1;
  }
};

// Names that `after` has and `before` lacks, links left out.
std::vector<std::string> NewFiles(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> names;
  for (const auto& [name, content] : WithoutLinks(after))
    if (before.count(name) == 0) names.push_back(name);
  return names;
}

// The kind of a store file: its suffix, with "hidden " before it for a
// file that no listing shows (a name beginning with '.').
std::string Suffix(const std::string& name) {
  std::string hidden = name[0] == '.' ? "hidden " : "";
  std::string stem = name;
  if (!hidden.empty()) {
    size_t extra = stem.rfind('.');
    if (extra > 0) stem = stem.substr(0, extra);  // ".<name>.partial" and the like
  }
  for (const char* suffix : {kTrustedSuffix, kClientSuffix, kKeySuffix, kPasswordSuffix})
    if (EndsWith(N(stem), N(suffix))) return hidden + suffix;
  return hidden + "other file";
}

// "<suffix> empty|partial|whole" for each file the import left, sorted.
std::string DescribeLeftovers(const Snapshot& after, const std::vector<std::string>& names,
                              const std::map<std::string, size_t>& finalSizes) {
  std::set<std::string> parts;
  for (const std::string& name : names) {
    std::string suffix = Suffix(name);
    size_t size = after.at(name).size();
    auto final = finalSizes.find(suffix.compare(0, 7, "hidden ") == 0 ? suffix.substr(7) : suffix);
    const char* state = size == 0 ? "empty" : final != finalSizes.end() && size == final->second ? "whole" : "partial";
    parts.insert(suffix + " " + state);
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text.empty() ? "nothing" : text;
}

// Whatever the moment of the kill, the next process opens the store, every
// certificate file in it loads (nothing that it lists fails or raises), and
// the certificates stored before keep their bytes. The new certificate is
// there completely or not at all.
//
// A file that a population lists must never be seen incomplete: an empty
// or partial ".ca.pem" fails to load (and counts in the budget) at every
// population, and a ".client.pem" without its ".key.pem" or ".password"
// makes every population raise PosixError, so that the store can no longer
// be opened.
TEST_P(KilledImportTest, LeavesACompleteCertificateOrNothingPopulateTripsOver) {
  ImportKind kind = GetParam().kind;
  ImportBaseline();
  Snapshot trustedBefore = TakeSnapshot(Trusted());
  Snapshot clientBefore = TakeSnapshot(Client());
  const std::string& directory =
      kind == ImportKind::kTrustedPem || kind == ImportKind::kTrustedDer ? Trusted() : Client();
  const Snapshot& directoryBefore = &directory == &Trusted() ? trustedBefore : clientBefore;
  auto removeNewFiles = [&] {
    for (const std::string& name : NewFiles(directoryBefore, TakeSnapshot(directory)))
      unlink((directory + name).c_str());
    // Links as the baseline has them.
    Repository repository = OpenRepository();
    repository->Lock();
    repository->Populate();
    repository->RebuildTrustedLinks();
    repository->Unlock();
  };

  // An untouched run gives the number of system calls and the files'
  // final sizes.
  auto runImport = [kind](ICertificateRepository& repository) { return Import(kind, repository); };
  test::TraceResult whole = RunTracedImport(runImport, -1);
  if (!whole.traced)
    GTEST_SKIP() << "ptrace(PTRACE_TRACEME) is not available here (qemu-user does not offer it)";
  ASSERT_EQ(0, test::ExitCode(whole.waitStatus)) << "the untraced import failed";
  std::map<std::string, size_t> finalSizes;
  Snapshot completed = TakeSnapshot(directory);
  for (const std::string& name : NewFiles(directoryBefore, completed))
    finalSizes[Suffix(name)] = completed[name].size();
  removeNewFiles();

  std::map<std::string, long> shapes;  // what was left, and how often
  long failures = 0;
  // The count varies a little between runs (the adapter cache, the clock),
  // so the kills go on until an import ends before its kill point.
  long killAt = 0;
  for (;; ++killAt) {
    ASSERT_LT(killAt, 2 * whole.syscalls + 100) << "the import never ends";
    test::TraceResult run = RunTracedImport(runImport, killAt);
    if (!run.killed) {
      EXPECT_EQ(0, test::ExitCode(run.waitStatus)) << "the traced import failed";
      removeNewFiles();
      break;
    }

    Snapshot trustedAfter = TakeSnapshot(Trusted());
    Snapshot clientAfter = TakeSnapshot(Client());
    const Snapshot& after = &directory == &Trusted() ? trustedAfter : clientAfter;
    std::vector<std::string> left = NewFiles(directoryBefore, after);
    std::string shape = DescribeLeftovers(after, left, finalSizes);
    for (const auto& [name, content] : trustedBefore)
      if (content.compare(0, 3, "-> ") == 0 && trustedAfter[name] != content) {
        shape += "; a stored CA has lost its link";
        break;
      }
    for (const std::string& name : left)
      if (Suffix(name) == kTrustedSuffix && after.at(name).size() == finalSizes[kTrustedSuffix]) {
        bool linked = false;
        for (const auto& [link, content] : trustedAfter) linked |= content == "-> " + directory + name;
        if (!linked) shape += "; the new CA has no link yet";
      }
    ++shapes[shape];

    // Only the first few failures are spelled out; the count follows.
    std::vector<std::string> problems;
    for (const Snapshot* pair : {&trustedBefore, &clientBefore}) {
      const Snapshot& now = pair == &trustedBefore ? trustedAfter : clientAfter;
      for (const auto& [name, content] : WithoutLinks(*pair)) {
        auto found = now.find(name);
        if (found == now.end() || found->second != content) problems.push_back("stored file " + name + " lost or changed");
      }
    }
    // A companion that a listing shows, but shorter than it ends up.
    bool visibleIncomplete = false;
    for (const std::string& name : left)
      visibleIncomplete |= name[0] != '.' && after.at(name).size() != finalSizes[Suffix(name)];
    try {
      test::CaptureStdout quiet;
      Repository repository = OpenRepository();
      std::string unverified = CaCheck().Failures(Trusted(), repository->CertificatesBegin(),
                                                  repository->CertificatesEnd());
      if (!unverified.empty()) problems.push_back("a listed CA has no working link: " + unverified);
      std::string secrets = SecretsLeftBehind(Client());
      if (!secrets.empty()) problems.push_back("the client directory holds" + secrets);
      std::set<std::string> loaded = LoadedPaths(*repository);
      for (const std::string& name : left) {
        std::string suffix = Suffix(name);
        if (suffix != kTrustedSuffix && suffix != kClientSuffix) continue;
        if (loaded.count(directory + name) == 0)
          problems.push_back(name + " is listed but does not load");
        else if (visibleIncomplete)
          problems.push_back(name + " loads, but a file of it is incomplete");
      }
    } catch (const tav::osdep::PosixError& error) {
      problems.push_back(std::string("opening the store raises PosixError: ") + error.what());
    }
    bool failed = !problems.empty();
    if (failed && failures < 3)
      for (const std::string& problem : problems)
        ADD_FAILURE() << "killed before system call " << killAt << ", left " << shape << ": " << problem;
    failures += failed;
    removeNewFiles();
  }

  std::printf("%s import: killed before each of its %ld system calls; %ld kills broke the store\n",
              GetParam().name, killAt, failures);
  for (const auto& [shape, count] : shapes) std::printf("  left %s: %ld times\n", shape.c_str(), count);
  EXPECT_EQ(0, failures) << "kills after which the store was broken (the first ones are above)";
}

INSTANTIATE_TEST_SUITE_P(Imports, KilledImportTest, ::testing::ValuesIn(kKilledImportCases),
                         [](const ::testing::TestParamInfo<KilledImportCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ka::credbox

namespace ka::credbox {
namespace {

// ---------------------------------------------------------------------------
// Killed in the middle of a removal or a link rebuild

enum class ChangeKind { kRemoveTrusted, kRemoveClient, kRebuildLinks };

struct KilledChangeCase {
  const char* name;
  ChangeKind kind;
};

const KilledChangeCase kKilledChangeCases[] = {
    {"RemoveTrusted", ChangeKind::kRemoveTrusted},
    {"RemoveClient", ChangeKind::kRemoveClient},
    {"RebuildLinks", ChangeKind::kRebuildLinks},
};

void PrintTo(const KilledChangeCase& c, std::ostream* out) { *out << c.name; }

// The store each kill starts from: three CAs, two of them with one subject
// hash, and a client certificate. The removal takes the twin that holds
// "<hash>.0", so that the other is renumbered and, while the removed one's
// link is left dangling, hidden behind it.
struct ChangeBaseline {
  Guid firstLinkedTwin;
  Guid client;
  std::set<std::string> paths;  // the certificate files, all loaded
};

class KilledChangeTest : public KilledProcessTest, public ::testing::WithParamInterface<KilledChangeCase> {
protected:
  static ChangeBaseline MakeBaseline(ChangeKind kind) {
    ProcessStore::Instance().Clear();
    ChangeBaseline baseline;
    Repository repository = OpenRepository();
    Guid id;
    test::CaptureStdout quiet;
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().rootCaPem), id));
    Guid twin;
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().twinCaFirstPem), twin));
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().twinCaSecondPem), id));
    EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(Set().clientEcFiles.certificate),
                                                          N(Set().clientEcFiles.key), N(""), baseline.client));
    baseline.firstLinkedTwin = HolderOfFirstLink(Trusted(), Set().twinCaFirst.SubjectHash(), twin, id);
    baseline.paths = LoadedPaths(*repository);
    if (kind == ChangeKind::kRebuildLinks) SwapHashLinks(Trusted(), Set().twinCaFirst.SubjectHash());
    return baseline;
  }

  static int32_t Change(ChangeKind kind, const ChangeBaseline& baseline, ICertificateRepository& repository) {
    test::CaptureStdout quiet;
    switch (kind) {
      case ChangeKind::kRemoveTrusted:
        return repository.RemoveCertificate(baseline.firstLinkedTwin);
      case ChangeKind::kRemoveClient:
        return repository.RemoveCertificate(baseline.client);
      case ChangeKind::kRebuildLinks:
        // The runner hands over the repository that OpenRepository made.
        return PopulateAndRebuildLinks(static_cast<tCertificateRepository&>(repository));
    }
    return -1;
  }

  // The certificate the change may take away, or "" for none.
  static std::string Removed(ChangeKind kind, const ChangeBaseline& baseline) {
    for (const std::string& path : baseline.paths) {
      if (kind == ChangeKind::kRemoveTrusted && path.find(IdText(baseline.firstLinkedTwin)) != std::string::npos) return path;
      if (kind == ChangeKind::kRemoveClient && path.find(IdText(baseline.client)) != std::string::npos) return path;
    }
    return std::string();
  }
};

// Whatever the moment of the kill, the next process opens the store, every
// certificate but the one being removed still loads, and every listed CA
// verifies a leaf through the hash links. A removal that took the key or
// password file before the certificate's own would leave a certificate
// whose population raises; a rebuild that dropped links before making the
// new ones would leave a CA without one.
TEST_P(KilledChangeTest, LeavesEveryOtherCertificateLoadedAndEveryCaLinked) {
  ChangeKind kind = GetParam().kind;
  ChangeBaseline baseline = MakeBaseline(kind);
  auto runChange = [kind, &baseline](ICertificateRepository& repository) {
    return Change(kind, baseline, repository);
  };
  test::TraceResult whole = RunTracedImport(runChange, -1);
  if (!whole.traced)
    GTEST_SKIP() << "ptrace(PTRACE_TRACEME) is not available here (qemu-user does not offer it)";
  ASSERT_EQ(0, test::ExitCode(whole.waitStatus)) << "the untraced change failed";

  long failures = 0;
  long killAt = 0;
  for (;; ++killAt) {
    ASSERT_LT(killAt, 2 * whole.syscalls + 100) << "the change never ends";
    baseline = MakeBaseline(kind);
    std::string removed = Removed(kind, baseline);
    test::TraceResult run = RunTracedImport(runChange, killAt);
    if (!run.killed) {
      EXPECT_EQ(0, test::ExitCode(run.waitStatus)) << "the traced change failed";
      break;
    }
    std::vector<std::string> problems;
    try {
      test::CaptureStdout quiet;
      Repository repository = OpenRepository();
      std::set<std::string> loaded = LoadedPaths(*repository);
      for (const std::string& path : baseline.paths)
        if (path != removed && loaded.count(path) == 0) problems.push_back(path + " no longer loads");
      std::string unverified = CaCheck().Failures(Trusted(), repository->CertificatesBegin(),
                                                  repository->CertificatesEnd());
      if (!unverified.empty()) problems.push_back("a listed CA has no working link: " + unverified);
      std::string secrets = SecretsLeftBehind(Client());
      if (!secrets.empty()) problems.push_back("the client directory holds" + secrets);
    } catch (const tav::osdep::PosixError& error) {
      problems.push_back(std::string("opening the store raises PosixError: ") + error.what());
    }
    if (!problems.empty() && failures < 3)
      for (const std::string& problem : problems)
        ADD_FAILURE() << "killed before system call " << killAt << ": " << problem;
    failures += !problems.empty();
  }
  std::printf("%s: killed before each of its %ld system calls; %ld kills broke the store\n", GetParam().name,
              killAt, failures);
  EXPECT_EQ(0, failures) << "kills after which the store was broken (the first ones are above)";
}

INSTANTIATE_TEST_SUITE_P(Changes, KilledChangeTest, ::testing::ValuesIn(kKilledChangeCases),
                         [](const ::testing::TestParamInfo<KilledChangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ka::credbox
