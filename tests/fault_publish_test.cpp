// File systems that lack what publishing a file relies on, and flushes that
// fail. This program replaces the C library's renameat2, link and fsync with
// versions that fail on demand (a definition in the program takes
// precedence over the shared C library's) and otherwise make the system
// call itself:
//  - without the exclusive rename and without hard links (as on some FUSE
//    and network file systems), an import checks the name and renames;
//  - an fsync that fails (EIO) is a failure status, never 0.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "store/certificate_repository.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"

namespace {

// What the replaced calls refuse.
bool gNoExclusiveRename = false;
bool gNoHardLinks = false;
bool gFailFileSync = false;
bool gFailDirectorySync = false;

bool IsDirectory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  if (gNoExclusiveRename && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" int link(const char* from, const char* to) noexcept {
  if (gNoHardLinks) {
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int fsync(int fd) {
  if (IsDirectory(fd) ? gFailDirectorySync : gFailFileSync) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

enum class ImportKind { kCaPem, kCaDer, kClientPem, kClientDer };

struct Outcome {
  int32_t status;
  Guid id;
  std::string printed;
};

class PublishFaultTest : public StoreTest {
protected:
  void TearDown() override { gNoExclusiveRename = gNoHardLinks = gFailFileSync = gFailDirectorySync = false; }

  static Outcome Import(ICertificateRepository& repository, ImportKind source) {
    const test::TestCertificateSet& set = Set();
    test::CaptureStdout capture;
    Outcome outcome{};
    switch (source) {
      case ImportKind::kCaPem:
        outcome.status = repository.AddTrustedCertificate(N(set.rootCaPem), outcome.id);
        break;
      case ImportKind::kCaDer:
        outcome.status = repository.AddTrustedCertificate(N(set.derCaDer), outcome.id);
        break;
      case ImportKind::kClientPem:
        outcome.status = repository.AddClientCertificate(N(set.clientEcFiles.certificate), N(set.clientEcFiles.key),
                                                         N(""), outcome.id);
        break;
      case ImportKind::kClientDer:
        outcome.status = repository.AddClientCertificate(N(set.clientDerFiles.certificate),
                                                         N(set.clientDerFiles.key), N("pw"), outcome.id);
        break;
    }
    outcome.printed = capture.Finish();
    return outcome;
  }

  static bool IsTrusted(ImportKind source) { return source == ImportKind::kCaPem || source == ImportKind::kCaDer; }
};

const ImportKind kSources[] = {ImportKind::kCaPem, ImportKind::kCaDer, ImportKind::kClientPem, ImportKind::kClientDer};

// Every import publishes through whatever the file system offers, and
// leaves no hidden file behind.
TEST_F(PublishFaultTest, ImportsPublishWithoutExclusiveRenameAndWithoutHardLinks) {
  struct Mode {
    const char* what;
    bool noExclusiveRename;
    bool noHardLinks;
  };
  const Mode modes[] = {
      {"everything", false, false},
      {"hard links, no exclusive rename", true, false},
      {"neither", true, true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    ProcessStore::Instance().Clear();
    gNoExclusiveRename = mode.noExclusiveRename;
    gNoHardLinks = mode.noHardLinks;
    Repository repository = OpenRepository();
    for (ImportKind source : kSources) {
      Outcome outcome = Import(*repository, source);
      EXPECT_EQ(kStatusOk, outcome.status) << outcome.printed;
      EXPECT_EQ("", outcome.printed);
      EXPECT_TRUE(repository->FindCertificate(outcome.id));
    }
    gNoExclusiveRename = gNoHardLinks = false;
    for (const std::string* directory : {&Trusted(), &Client()})
      for (const std::string& name : ListNames(*directory)) EXPECT_NE('.', name[0]) << "left behind: " << name;
    EXPECT_EQ(4u, Certificates(*OpenRepository()).size());
  }
}

// The fallback never replaces a file that holds the name already.
TEST_F(PublishFaultTest, FallbackRefusesAnExistingName) {
  gNoExclusiveRename = gNoHardLinks = true;
  std::string destination = Trusted() + "taken.ca.pem";
  test::WriteFile(destination, "held");
  test::WriteFile(S(PartialPath(N(destination))), "new");
  test::CaptureStdout capture;
  EXPECT_EQ(kStatusCopyFailed, PublishPartialFile(kFileFormatPem, N(destination)));
  EXPECT_EQ(kStatusBadCertificate, PublishPartialFile(kFileFormatDer, N(destination)));
  EXPECT_EQ("Failed to open PEM file for write at '" + destination + "'\n", capture.Finish());
  EXPECT_EQ("held", test::ReadFile(destination));
}

// A flush that fails fails the import. A file that cannot be flushed is
// removed with the step's write-failure status; a directory that cannot be
// flushed says so. The client import then removes its files; the trusted
// one keeps the certificate, as after any failure of its link rebuild.
TEST_F(PublishFaultTest, FailingFlushIsAFailureStatus) {
  struct Case {
    ImportKind source;
    bool directory;  // the directory's flush fails, else the files'
    int32_t status;
    const char* message;  // with %s for the named file or directory
    bool stored;
  };
  const Case cases[] = {
      {ImportKind::kCaPem, false, kStatusCopyFailed, "", false},
      {ImportKind::kCaDer, false, kStatusPemWriteFailed, "Failed to write trusted/ca pem file at '%s'\n", false},
      {ImportKind::kClientPem, false, kStatusCopyFailed, "", false},
      {ImportKind::kClientDer, false, kStatusPemWriteFailed, "Failed to write client pem file at '%s'\n", false},
      {ImportKind::kCaPem, true, kStatusGeneralFailure, "Failed to flush directory %s: Input/output error\n", true},
      {ImportKind::kCaDer, true, kStatusGeneralFailure, "Failed to flush directory %s: Input/output error\n", true},
      {ImportKind::kClientPem, true, kStatusGeneralFailure, "Failed to flush directory %s: Input/output error\n", false},
      {ImportKind::kClientDer, true, kStatusGeneralFailure, "Failed to flush directory %s: Input/output error\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(IsTrusted(c.source) ? "CA" : "client") + (c.directory ? ", directory" : ", file") +
                 " flush, source " + std::to_string(static_cast<int>(c.source)));
    ProcessStore::Instance().Clear();
    Repository repository = OpenRepository();
    gFailDirectorySync = c.directory;
    gFailFileSync = !c.directory;
    Outcome outcome = Import(*repository, c.source);
    gFailDirectorySync = gFailFileSync = false;
    EXPECT_EQ(c.status, outcome.status);
    const std::string& directory = IsTrusted(c.source) ? Trusted() : Client();
    std::string named = c.directory ? directory
                                    : directory + IdText(outcome.id) + (IsTrusted(c.source) ? kTrustedSuffix : kClientSuffix);
    std::vector<char> expected(std::strlen(c.message) + named.size() + 1);
    std::snprintf(expected.data(), expected.size(), c.message, named.c_str());
    EXPECT_EQ(std::string(expected.data()), outcome.printed);
    EXPECT_EQ(c.stored, static_cast<bool>(repository->FindCertificate(outcome.id)));
    size_t left = 0;
    for (const std::string& name : ListNames(directory)) left += name.find(IdText(outcome.id)) != std::string::npos;
    EXPECT_EQ(c.stored ? 1u : 0u, left) << "files of the import left in the directory";
  }
}

// A removal whose directory cannot be flushed reports it.
TEST_F(PublishFaultTest, RemovalWhoseDirectoryCannotBeFlushedFails) {
  for (ImportKind source : {ImportKind::kCaPem, ImportKind::kClientPem}) {
    ProcessStore::Instance().Clear();
    Repository repository = OpenRepository();
    Outcome outcome = Import(*repository, source);
    ASSERT_EQ(kStatusOk, outcome.status);
    gFailDirectorySync = true;
    test::CaptureStdout capture;
    EXPECT_EQ(kStatusGeneralFailure, repository->RemoveCertificate(outcome.id));
    gFailDirectorySync = false;
    const std::string& directory = IsTrusted(source) ? Trusted() : Client();
    EXPECT_EQ("Failed to flush directory " + directory + ": Input/output error\n", capture.Finish());
    EXPECT_FALSE(repository->FindCertificate(outcome.id));
  }
}

}  // namespace
}  // namespace ka::credbox
