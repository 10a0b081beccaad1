// Power cuts. The store lives on a small ext4 file system in an image file,
// mounted through a loop device in a private mount namespace. A power cut is
// a copy of the image file taken while that file system is mounted: it holds
// exactly what ext4 had written to its device at that moment. The copy is
// then mounted over the store's directories in a new process (ext4 replays
// its journal, as after a real cut) and the store is opened there afresh.
//
// On ext4 a file written without fsync is missing from such a copy for
// seconds (the first test shows that the harness sees this), so the copies
// show whether the store flushes what it acknowledges.
//
//  - After each acknowledged operation (CA import in PEM and DER, client
//    import in PEM and DER, each removal), its result is in the copy:
//    loaded by the new process, and each listed CA verifies a leaf through
//    its hash link.
//  - At every system call of a CA import, a client import, a removal and a
//    link rebuild (the child is stopped there by ptrace while the copy is
//    taken): the store opens, every certificate stored before loads, every
//    listed CA has a working link, no certificate file that a listing
//    shows fails to load (nothing half-written), and once the store is open
//    no key or password is left without its certificate.
//
// Each test prints its points and failure counts. The cases need root for
// mounts and loop devices, and mkfs.ext4 and mount; without them they skip
// (KA_SKIP_WITHOUT_PRIVILEGE, which fails on CI). ptrace is missing under
// qemu-user: the cases at every system call skip there.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/exception.h"
#include "tests/support/ca_path_check.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/ext4_image.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/syscall_tracer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

// Exit codes of a child that cannot set up its file system.
constexpr int kNoMount = 77;
constexpr int kNoTracing = 78;

bool CopyWholeFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool copied = out >= 0;
  std::vector<char> buffer(1 << 16);
  while (copied) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    copied = write(out, buffer.data(), static_cast<size_t>(got)) == got;
  }
  if (out >= 0) close(out);
  close(in);
  return copied;
}

// The store's ext4 file system and the copies of its image.
class PowerCutDisk {
public:
  // Prints why and returns false when the file system cannot be made.
  bool Mount() {
    // A long commit interval: nothing reaches the device unless the store
    // flushes it, so that a missing fsync shows in every copy.
    if (!test::MountExt4Image(image_, WirelessDirectory(), "-N 256", "commit=60")) return false;
    return mkdir((WirelessDirectory() + "trusted").c_str(), 0700) == 0 &&
           mkdir((WirelessDirectory() + "client").c_str(), 0700) == 0;
  }

  // The power cut: the image as the device holds it now.
  std::string Cut() {
    if (!CopyWholeFile(image_, copy_)) throw std::runtime_error("copying the image failed");
    return copy_;
  }

private:
  test::TempDir dir_;
  std::string image_ = dir_.Join("store.img");
  std::string copy_ = dir_.Join("cut.img");
};

// What a copy must show.
struct Expectation {
  std::set<std::string> mustLoad;  // certificate files stored before
  std::string added;               // an acknowledged import's file, or ""
  std::string removed;             // an acknowledged removal's file, or ""
};

enum FailureBit {
  kNotOpened = 1,
  kCertificateLost = 2,
  kCaUnlinked = 4,
  kAcknowledgedMissing = 8,
  kHalfWrittenListed = 16,
  kCopyNotMounted = 32,
  kSecretLeft = 64,
};

struct Tally {
  long points = 0;
  long notOpened = 0;
  long lost = 0;
  long unlinked = 0;
  long missing = 0;
  long halfWritten = 0;
  long unmounted = 0;
  long secrets = 0;

  void Add(int bits) {
    ++points;
    notOpened += (bits & kNotOpened) != 0;
    lost += (bits & kCertificateLost) != 0;
    unlinked += (bits & kCaUnlinked) != 0;
    missing += (bits & kAcknowledgedMissing) != 0;
    halfWritten += (bits & kHalfWrittenListed) != 0;
    unmounted += (bits & kCopyNotMounted) != 0;
    secrets += (bits & kSecretLeft) != 0;
  }
  long Failures() const { return notOpened + lost + unlinked + missing + halfWritten + unmounted + secrets; }

  void Print(const char* what) const {
    std::printf("%s: %ld power-cut points; store not opened %ld, certificate lost %ld, CA without link %ld, "
                "acknowledged operation missing %ld, half-written file listed %ld, copy not mounted %ld, "
                "key or password left without its certificate %ld\n",
                what, points, notOpened, lost, unlinked, missing, halfWritten, unmounted, secrets);
  }
};

std::set<std::string> LoadedPaths(const ICertificateRepository& repository) {
  std::set<std::string> paths;
  for (const auto& certificate : Certificates(repository)) paths.insert(S(certificate->GetCertificatePath()));
  return paths;
}

// The certificate files that a population lists.
std::vector<std::string> ListedFiles() {
  std::vector<std::string> files;
  for (const std::string* directory : {&ProcessStore::Instance().Trusted(), &ProcessStore::Instance().Client()})
    for (const std::string& name : ListNames(*directory))
      if (name[0] != '.' && (EndsWith(N(name), kTrustedSuffix) || EndsWith(N(name), kClientSuffix)))
        files.push_back(*directory + name);
  return files;
}

class PowerCutTest : public StoreTest {
protected:
  // Made for each suite's certificate set (SetUpTestSuite), before any
  // child is forked.
  static void SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    caCheck_ = new test::CaPathCheck({&Set().rootCa, &Set().derCa, &Set().twinCaFirst, &Set().twinCaSecond});
  }
  static void TearDownTestSuite() {
    delete caCheck_;
    caCheck_ = nullptr;
    StoreTest::TearDownTestSuite();
  }
  static const test::CaPathCheck& CaCheck() { return *caCheck_; }
  inline static test::CaPathCheck* caCheck_ = nullptr;

  // Mounts `copy` over the store in a new process, opens the store there
  // and returns the FailureBits of what it finds; the first failures are
  // described on standard error, prefixed with `where`.
  static int JudgeCopy(const std::string& copy, const Expectation& expected, const std::string& where) {
    int status = test::RunInChild([&] {
      // A judge that hangs counts as a store that did not open.
      alarm(120);
      if (!test::EnterPrivateMountNamespace()) return static_cast<int>(kCopyNotMounted);
      // The process being cut may hold the store mutex, which is the
      // wireless directory: the copy mounted there is a lock of its own, as
      // after a reboot.
      if (!test::RunQuietly("mount -o loop " + test::ShellQuoted(copy) + " " + test::ShellQuoted(WirelessDirectory()))) return static_cast<int>(kCopyNotMounted);
      int bits = Judge(expected, where);
      test::RunQuietly("umount " + test::ShellQuoted(WirelessDirectory()));
      return bits;
    });
    int code = test::ExitCode(status);
    return code < 0 || code > 127 ? kNotOpened : code;
  }

  static int Judge(const Expectation& expected, const std::string& where) {
    int bits = 0;
    std::string details;
    try {
      std::set<std::string> loaded;
      std::string unlinked;
      {
        test::CaptureStdout quiet;
        Repository repository = OpenRepository();
        loaded = LoadedPaths(*repository);
        unlinked = CaCheck().Failures(ProcessStore::Instance().Trusted(), repository->CertificatesBegin(),
                                      repository->CertificatesEnd());
      }
      // The construction has completed what the cut operation marked.
      std::string secrets = SecretsLeftBehind(ProcessStore::Instance().Client());
      if (!secrets.empty()) {
        bits |= kSecretLeft;
        details += "the client directory holds" + secrets + "\n";
      }
      for (const std::string& path : expected.mustLoad)
        if (loaded.count(path) == 0) {
          bits |= kCertificateLost;
          details += "lost " + path + "\n";
        }
      if (!unlinked.empty()) {
        bits |= kCaUnlinked;
        details += "without a working link: " + unlinked;
      }
      for (const std::string& path : ListedFiles())
        if (loaded.count(path) == 0) {
          bits |= kHalfWrittenListed;
          details += "listed but not loaded: " + path + "\n";
        }
      if (!expected.added.empty() && loaded.count(expected.added) == 0) {
        bits |= kAcknowledgedMissing;
        details += "acknowledged import missing: " + expected.added + "\n";
      }
      if (!expected.removed.empty() && (loaded.count(expected.removed) != 0 || PathExists(expected.removed))) {
        bits |= kAcknowledgedMissing;
        details += "acknowledged removal undone: " + expected.removed + "\n";
      }
    } catch (const std::exception& error) {
      bits |= kNotOpened;
      details += std::string("opening the store raised: ") + error.what() + "\n";
    }
    if (bits != 0) std::fprintf(stderr, "%s:\n%s", where.c_str(), details.c_str());
    return bits;
  }

  // Runs `body` in a child that has the store on its own ext4 file system.
  // The child's failed expectations fail the test.
  static void RunOnExt4(const std::function<int(PowerCutDisk&)>& body) {
    int status = test::RunInChild([&body] {
      if (!test::EnterPrivateMountNamespace()) return kNoMount;
      PowerCutDisk disk;
      if (!disk.Mount()) return kNoMount;
      int code = body(disk);
      test::RunQuietly("umount " + test::ShellQuoted(WirelessDirectory()));
      if (code != 0) return code;
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    int code = test::ExitCode(status);
    if (code == kNoMount)
      KA_SKIP_WITHOUT_PRIVILEGE("no ext4 file system on a loop device here (mkfs.ext4, mount -o loop and a "
                                "private mount namespace are needed; see the child's message above)");
    if (code == kNoTracing) GTEST_SKIP() << "ptrace(PTRACE_TRACEME) is not available here (qemu-user does not offer it)";
    EXPECT_EQ(0, code) << "the child failed (its messages are above); wait status " << status;
  }
};

// The harness itself: a file written without fsync is not in a copy taken
// at once; flushed together with its directory, it is.
TEST_F(PowerCutTest, CopyHoldsWhatWasFlushedAndLacksWhatWasNot) {
  RunOnExt4([](PowerCutDisk& disk) {
    std::string unflushed = Trusted() + "unflushed";
    std::string flushed = Trusted() + "flushed";
    test::WriteFile(unflushed, "data");
    test::WriteFile(flushed, "data");
    int fd = open(flushed.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(0, fsync(fd));
    close(fd);
    int dir = open(Trusted().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(0, fsync(dir));
    close(dir);
    // fsync committed the journal with both names in it: the next file is
    // the one that must be missing.
    std::string late = Trusted() + "late";
    test::WriteFile(late, "data");
    std::string copy = disk.Cut();
    int status = test::RunInChild([&] {
      if (!test::EnterPrivateMountNamespace()) return 2;
      if (!test::RunQuietly("mount -o loop " + test::ShellQuoted(copy) + " " + test::ShellQuoted(WirelessDirectory()))) return 2;
      bool right = test::ReadFile(flushed) == "data" && !PathExists(late);
      test::RunQuietly("umount " + test::ShellQuoted(WirelessDirectory()));
      return right ? 0 : 1;
    });
    EXPECT_EQ(0, test::ExitCode(status)) << "the copy does not behave like a power cut";
    return 0;
  });
}

TEST_F(PowerCutTest, EveryAcknowledgedOperationIsInTheCopyTakenRightAfterIt) {
  RunOnExt4([](PowerCutDisk& disk) {
    Tally tally;
    Repository repository = OpenRepository();
    Expectation expected;
    struct Import {
      const char* what;
      std::function<int32_t(Guid&)> run;
    };
    const test::TestCertificateSet& set = Set();
    const Import imports[] = {
        {"CA PEM", [&](Guid& id) { return repository->AddTrustedCertificate(N(set.rootCaPem), id); }},
        {"CA DER", [&](Guid& id) { return repository->AddTrustedCertificate(N(set.derCaDer), id); }},
        {"client PEM",
         [&](Guid& id) {
           return repository->AddClientCertificate(N(set.clientEncryptedFiles.certificate),
                                                   N(set.clientEncryptedFiles.key),
                                                   N(set.clientEncryptedFiles.password), id);
         }},
        {"client DER",
         [&](Guid& id) {
           return repository->AddClientCertificate(N(set.clientDerFiles.certificate), N(set.clientDerFiles.key),
                                                   N("pw"), id);
         }},
    };
    std::vector<Guid> ids;
    for (const Import& import : imports) {
      Guid id;
      test::CaptureStdout quiet;
      int32_t status = import.run(id);
      quiet.Finish();
      EXPECT_EQ(kStatusOk, status) << import.what;
      if (status != kStatusOk) continue;
      expected.added = S(repository->FindCertificate(id)->GetCertificatePath());
      tally.Add(JudgeCopy(disk.Cut(), expected, std::string("after the import of a ") + import.what));
      expected.mustLoad.insert(expected.added);
      ids.push_back(id);
    }
    expected.added.clear();
    for (const Guid& id : ids) {
      expected.removed = S(repository->FindCertificate(id)->GetCertificatePath());
      expected.mustLoad.erase(expected.removed);
      test::CaptureStdout quiet;
      int32_t status = repository->RemoveCertificate(id);
      quiet.Finish();
      EXPECT_EQ(kStatusOk, status);
      tally.Add(JudgeCopy(disk.Cut(), expected, "after the removal of " + expected.removed));
    }
    tally.Print("acknowledged operations");
    EXPECT_EQ(0, tally.Failures());
    return 0;
  });
}

// ---------------------------------------------------------------------------
// A power cut at every system call

enum class OperationKind { kCaImport, kClientImport, kRemoveCa, kRemoveClient, kRebuildLinks };

struct OperationCase {
  const char* name;
  OperationKind kind;
};

const OperationCase kOperationCases[] = {
    {"CaImport", OperationKind::kCaImport},         {"ClientImport", OperationKind::kClientImport},
    {"RemoveCa", OperationKind::kRemoveCa},         {"RemoveClient", OperationKind::kRemoveClient},
    {"RebuildLinks", OperationKind::kRebuildLinks},
};

void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

// The store before the operation: one CA of a subject hash for an import
// (which adds its twin), two for a removal or a rebuild, another CA and a
// client certificate. The CA removal takes the twin that holds "<hash>.0",
// so that the other is renumbered.
struct Baseline {
  Guid firstLinkedTwin;
  Guid client;
  std::set<std::string> paths;
};

class PowerCutAtEverySystemCallTest : public PowerCutTest, public ::testing::WithParamInterface<OperationCase> {
protected:
  static Baseline MakeBaseline(OperationKind kind) {
    Baseline baseline;
    Repository repository = OpenRepository();
    test::CaptureStdout quiet;
    Guid id;
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().rootCaPem), id));
    Guid twin;
    EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().twinCaFirstPem), twin));
    baseline.firstLinkedTwin = twin;
    if (kind != OperationKind::kCaImport) {
      EXPECT_EQ(kStatusOk, repository->AddTrustedCertificate(N(Set().twinCaSecondPem), id));
      baseline.firstLinkedTwin = HolderOfFirstLink(Trusted(), Set().twinCaFirst.SubjectHash(), twin, id);
    }
    EXPECT_EQ(kStatusOk, repository->AddClientCertificate(N(Set().clientEcFiles.certificate),
                                                          N(Set().clientEcFiles.key), N(""), baseline.client));
    baseline.paths = LoadedPaths(*repository);
    if (kind == OperationKind::kRebuildLinks) SwapHashLinks(Trusted(), Set().twinCaFirst.SubjectHash());
    sync();
    return baseline;
  }

  static int32_t Operate(OperationKind kind, const Baseline& baseline, tCertificateRepository& repository) {
    Guid id;
    test::CaptureStdout quiet;
    switch (kind) {
      case OperationKind::kCaImport:
        return repository.AddTrustedCertificate(N(Set().twinCaSecondPem), id);
      case OperationKind::kClientImport:
        return repository.AddClientCertificate(N(Set().clientDerFiles.certificate), N(Set().clientDerFiles.key),
                                               N("pw"), id);
      case OperationKind::kRemoveCa:
        return repository.RemoveCertificate(baseline.firstLinkedTwin);
      case OperationKind::kRemoveClient:
        return repository.RemoveCertificate(baseline.client);
      case OperationKind::kRebuildLinks:
        return PopulateAndRebuildLinks(repository);
    }
    return -1;
  }

  static std::string RemovedPath(OperationKind kind, const Baseline& baseline) {
    std::string id = kind == OperationKind::kRemoveCa       ? IdText(baseline.firstLinkedTwin)
                     : kind == OperationKind::kRemoveClient ? IdText(baseline.client)
                                                            : std::string();
    for (const std::string& path : baseline.paths)
      if (!id.empty() && path.find(id) != std::string::npos) return path;
    return std::string();
  }
};

TEST_P(PowerCutAtEverySystemCallTest, StoreOpensWithEverythingStoredBeforeAndEveryCaLinked) {
  OperationKind kind = GetParam().kind;
  const char* name = GetParam().name;
  RunOnExt4([kind, name](PowerCutDisk& disk) {
    Baseline baseline = MakeBaseline(kind);
    Expectation expected;
    expected.mustLoad = baseline.paths;
    expected.mustLoad.erase(RemovedPath(kind, baseline));
    Tally tally;
    test::TraceResult run = test::TraceEachSystemCall(
        [kind, &baseline](const std::function<void()>& startTracing) {
          Repository repository = OpenRepository();
          startTracing();
          return Operate(kind, baseline, *repository) == kStatusOk ? 0 : 1;
        },
        [&](long call) {
          tally.Add(JudgeCopy(disk.Cut(), expected, std::string(name) + ", cut before system call " +
                                                        std::to_string(call)));
          return true;
        });
    if (!run.traced) return kNoTracing;
    EXPECT_EQ(0, test::ExitCode(run.waitStatus)) << "the traced operation failed";
    tally.Print(name);
    EXPECT_EQ(0, tally.Failures());
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCutAtEverySystemCallTest, ::testing::ValuesIn(kOperationCases),
                         [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ka::credbox
