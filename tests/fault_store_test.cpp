// Faults of the file system under the store: it runs full in the middle of
// an import, a store directory is read-only or replaced by a regular file, a
// client certificate has lost a companion file. Each case checks the status
// or exception the store gives and that no stored certificate is lost or
// damaged: the stored files keep their bytes and load again afterwards.
//
// The cases that need a small file system or a read-only mount run in a
// child with a private mount namespace, whose tmpfs or bind mount covers the
// store's directories for that child only; they are skipped, with the
// reason, where the machine does not allow mounting (no CAP_SYS_ADMIN, as
// in an unprivileged container).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "tests/support/ext4_image.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

// A child's exit code for "this machine cannot run the case".
constexpr int kSkipCode = 77;

// What a directory holds: each name with its bytes, or "-> target" for a
// symbolic link.
using Snapshot = std::map<std::string, std::string>;

Snapshot TakeSnapshot(const std::string& directory) {
  Snapshot snapshot;
  for (const std::string& name : ListNames(directory)) {
    std::string path = directory + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      snapshot[name] = "-> " + LinkTarget(path);
    else if (S_ISREG(st.st_mode))
      snapshot[name] = test::ReadFile(path);
    else
      snapshot[name] = "(not a file)";
  }
  return snapshot;
}

struct StoreFiles {
  Snapshot trusted;
  Snapshot client;
  bool operator==(const StoreFiles& other) const { return trusted == other.trusted && client == other.client; }
};

StoreFiles TakeStoreFiles() {
  return {TakeSnapshot(ProcessStore::Instance().Trusted()), TakeSnapshot(ProcessStore::Instance().Client())};
}

std::set<std::string> LoadedIds(const ICertificateRepository& repository) {
  std::set<std::string> ids;
  for (const auto& certificate : Certificates(repository)) ids.insert(IdText(certificate->GetId()));
  return ids;
}

// Hash links in the trusted directory.
size_t CountLinks(const Snapshot& trusted) {
  size_t links = 0;
  for (const auto& [name, content] : trusted) links += content.compare(0, 3, "-> ") == 0;
  return links;
}

// The outcome of one import: its status, the identifier it named and what
// it printed.
struct Import {
  int32_t status;
  Guid id;
  std::string printed;
};

Import ImportTrusted(ICertificateRepository& repository, const std::string& source) {
  test::CaptureStdout capture;
  Import result{};
  result.status = repository.AddTrustedCertificate(N(source), result.id);
  result.printed = capture.Finish();
  return result;
}

Import ImportClient(ICertificateRepository& repository, const test::ClientFiles& files,
                    const std::string& password) {
  test::CaptureStdout capture;
  Import result{};
  result.status = repository.AddClientCertificate(N(files.certificate), N(files.key), N(password), result.id);
  result.printed = capture.Finish();
  return result;
}

int32_t RemoveQuietly(ICertificateRepository& repository, const Guid& id) {
  test::CaptureStdout capture;
  return repository.RemoveCertificate(id);
}

// The certificates every case starts from.
struct Baseline {
  std::set<std::string> ids;
  StoreFiles files;
};

class StoreFaultTest : public StoreTest {
protected:
  // Two CAs and two client certificates (one with an encrypted key and its
  // password), imported through a repository of this process.
  static Baseline ImportBaseline() {
    Repository repository = OpenRepository();
    Baseline baseline;
    for (const std::string* ca : {&Set().rootCaPem, &Set().twinCaFirstPem}) {
      Import import = ImportTrusted(*repository, *ca);
      EXPECT_EQ(kStatusOk, import.status) << *ca;
      baseline.ids.insert(IdText(import.id));
    }
    for (const test::ClientFiles* client : {&Set().clientEncryptedFiles, &Set().clientEcFiles}) {
      Import import = ImportClient(*repository, *client, client->password);
      EXPECT_EQ(kStatusOk, import.status) << client->certificate;
      baseline.ids.insert(IdText(import.id));
    }
    baseline.files = TakeStoreFiles();
    EXPECT_EQ(2u, CountLinks(baseline.files.trusted));
    EXPECT_EQ(6u, baseline.files.client.size());
    return baseline;
  }

  // Every stored file has its bytes, every certificate loads in a new
  // repository and every CA verifies a leaf through its link.
  static void ExpectBaselineIntact(const Baseline& baseline) {
    EXPECT_TRUE(TakeStoreFiles() == baseline.files) << "stored files changed";
    Repository repository = OpenRepository();
    EXPECT_EQ(baseline.ids, LoadedIds(*repository));
    EXPECT_EQ("", UnlinkedCas(*repository));
  }

  // The listed CAs that do not verify a leaf through the trusted directory,
  // one line each.
  static std::string UnlinkedCas(const ICertificateRepository& repository) {
    test::CaPathCheck check({&Set().rootCa, &Set().derCa, &Set().twinCaFirst, &Set().twinCaSecond});
    return check.Failures(ProcessStore::Instance().Trusted(), repository.CertificatesBegin(),
                          repository.CertificatesEnd());
  }

  // Runs `body` in a child; the child's failed expectations fail the test,
  // kSkipCode skips it with the child's reason (printed by the child).
  static void RunCaseInChild(const std::function<int()>& body) {
    int status = test::RunInChild([&body] {
      int code = body();
      if (code != 0) return code;
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    int code = test::ExitCode(status);
    if (code == kSkipCode) KA_SKIP_WITHOUT_PRIVILEGE("mounting is not allowed here (see the child's message above)");
    EXPECT_EQ(0, code) << "the child failed (its messages are above); wait status " << status;
  }
};

// ---------------------------------------------------------------------------
// The file system runs full

// A tmpfs, or an ext4 file system of 1 KiB blocks in an image, whose free
// pages (blocks) and inodes a case sets exactly: a preallocated filler file
// takes every page but the ones left, empty files take the inodes.
class SmallFileSystem {
public:
  enum Kind { kTmpfs, kExt4 };

  explicit SmallFileSystem(std::string root, Kind kind = kTmpfs) : root_(std::move(root)), kind_(kind) {}
  ~SmallFileSystem() {
    if (mounted_ && kind_ == kExt4) test::RunQuietly("umount " + test::ShellQuoted(root_));
  }

  bool Mount() {
    if (kind_ == kExt4) {
      // No blocks reserved for root: every free block is the store's.
      mounted_ = test::MountExt4Image(image_.Join("small.img"), root_, "-N 64 -m 0", "barrier=0");
    } else if (mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,nr_inodes=256,mode=0700") == 0) {
      mounted_ = true;
    } else {
      std::printf("mounting a tmpfs failed: %s\n", std::strerror(errno));
    }
    return mounted_ && mkdir((root_ + "trusted").c_str(), 0700) == 0 &&
           mkdir((root_ + "client").c_str(), 0700) == 0 && mkdir((root_ + "inodes").c_str(), 0700) == 0;
  }

  // Leaves exactly `pages` free pages; false when that cannot be arranged.
  // ext4 spends blocks of its own on a large file's extents, so the filler
  // is measured and mended a few times.
  bool LeavePages(unsigned long pages) {
    Release();
    if (FreePages() < pages) return false;
    int fd = open((root_ + "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    auto page = static_cast<off_t>(PageSize());
    off_t size = 0;
    for (int round = 0; round < 8 && FreePages() != pages; ++round) {
      unsigned long free = FreePages();
      if (free > pages) {
        off_t more = static_cast<off_t>(free - pages) * page;
        if (fallocate(fd, 0, size, more) == 0) size += more;
      } else {
        size = std::max<off_t>(0, size - static_cast<off_t>(pages - free) * page);
        if (ftruncate(fd, size) != 0) break;
      }
    }
    close(fd);
    return FreePages() == pages;
  }

  // Leaves exactly `inodes` free inodes (and plenty of pages).
  bool LeaveInodes(unsigned long inodes) {
    Release();
    unsigned long count = 0;
    while (FreeInodes() > inodes) {
      std::string path = root_ + "inodes/" + std::to_string(count++);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      close(fd);
    }
    return FreeInodes() == inodes;
  }

  void Release() {
    unlink((root_ + "filler").c_str());
    for (const std::string& name : ListNames(root_ + "inodes/")) unlink((root_ + "inodes/" + name).c_str());
  }

  unsigned long FreePages() const { return Stat().f_bavail; }
  unsigned long FreeInodes() const { return Stat().f_favail; }
  unsigned long PageSize() const { return Stat().f_bsize; }

private:
  struct statvfs Stat() const {
    struct statvfs st {};
    statvfs(root_.c_str(), &st);
    return st;
  }

  std::string root_;
  Kind kind_;
  test::TempDir image_;
  bool mounted_ = false;
};

enum class Source { kTrustedPem, kTrustedDer, kClientPem, kClientDer };

struct DiskFullCase {
  const char* what;
  Source source;
  bool inodes;           // limit inodes instead of pages
  unsigned long left;    // pages or inodes left free
  int32_t status;
  const char* message;   // printed, with %s for the file it names; "" for nothing
  const char* suffix;    // the file the message names
};

// Every file of an import takes one page (each is below 4 KiB) and one
// inode; an empty password file takes an inode only. The client PEM import
// copies certificate and key and writes the password "Pa55 word!"; the DER
// import converts certificate and key and writes the password "pw".
const DiskFullCase kDiskFullCases[] = {
    {"PEM CA, no page", Source::kTrustedPem, false, 0, kStatusCopyFailed, "", ""},
    {"DER CA, no page", Source::kTrustedDer, false, 0, kStatusPemWriteFailed,
     "Failed to write trusted/ca pem file at '%s'\n", kTrustedSuffix},
    {"PEM client, no page", Source::kClientPem, false, 0, kStatusCopyFailed, "", ""},
    {"PEM client, full after the certificate", Source::kClientPem, false, 1, kStatusCopyFailed, "", ""},
    {"PEM client, full after the key", Source::kClientPem, false, 2, kStatusGeneralFailure, "", ""},
    {"PEM client, room for all three", Source::kClientPem, false, 3, kStatusOk, "", ""},
    {"DER client, no page", Source::kClientDer, false, 0, kStatusPemWriteFailed,
     "Failed to write client pem file at '%s'\n", kClientSuffix},
    {"DER client, full after the certificate", Source::kClientDer, false, 1, kStatusBadCertificate,
     "Failed to write PEM private key at '%s'\n", kKeySuffix},
    {"DER client, full after the key", Source::kClientDer, false, 2, kStatusGeneralFailure, "", ""},
    {"PEM client, no inode", Source::kClientPem, true, 0, kStatusCopyFailed, "", ""},
    {"DER CA, no inode", Source::kTrustedDer, true, 0, kStatusBadCertificate,
     "Failed to open PEM file for write at '%s'\n", kTrustedSuffix},
    {"DER client, inodes for the certificate only", Source::kClientDer, true, 1, kStatusBadCertificate,
     "Failed to open PEM file for write at '%s'\n", kKeySuffix},
};

std::string Format(const char* pattern, const std::string& path) {
  if (*pattern == '\0') return std::string();
  std::vector<char> buffer(std::strlen(pattern) + path.size() + 1);
  std::snprintf(buffer.data(), buffer.size(), pattern, path.c_str());
  return buffer.data();
}

Import RunImport(ICertificateRepository& repository, const test::TestCertificateSet& set, Source source) {
  switch (source) {
    case Source::kTrustedPem:
      return ImportTrusted(repository, set.rootCaPem);
    case Source::kTrustedDer:
      return ImportTrusted(repository, set.derCaDer);
    case Source::kClientPem:
      return ImportClient(repository, set.clientEncryptedFiles, set.clientEncryptedFiles.password);
    case Source::kClientDer:
      return ImportClient(repository, set.clientDerFiles, "pw");
  }
  return {};
}

TEST_F(StoreFaultTest, FileSystemFullInTheMiddleOfAnImportRemovesWhatItWroteAndKeepsTheStore) {
  RunCaseInChild([] {
    if (!test::EnterPrivateMountNamespace()) return kSkipCode;
    SmallFileSystem disk(WirelessDirectory());
    if (!disk.Mount()) return kSkipCode;
    Baseline baseline = ImportBaseline();

    for (const DiskFullCase& c : kDiskFullCases) {
      SCOPED_TRACE(c.what);
      Repository repository = OpenRepository();
      bool arranged = c.inodes ? disk.LeaveInodes(c.left) : disk.LeavePages(c.left);
      if (!arranged) {
        ADD_FAILURE() << "free pages " << disk.FreePages() << ", inodes " << disk.FreeInodes();
        return 1;
      }

      Import import = RunImport(*repository, Set(), c.source);
      disk.Release();
      EXPECT_EQ(c.status, import.status);
      const std::string& directory = c.source == Source::kTrustedPem || c.source == Source::kTrustedDer
                                         ? ProcessStore::Instance().Trusted()
                                         : ProcessStore::Instance().Client();
      EXPECT_EQ(Format(c.message, directory + IdText(import.id) + c.suffix), import.printed);

      if (import.status == kStatusOk) {
        EXPECT_TRUE(repository->FindCertificate(import.id));
        EXPECT_EQ(kStatusOk, RemoveQuietly(*repository, import.id));
      } else {
        EXPECT_FALSE(repository->FindCertificate(import.id));
      }
      ExpectBaselineIntact(baseline);
    }
    return 0;
  });
}

// A CA is linked before its file takes its name. A file system with an
// inode for the file but none for the link refuses the import with nothing
// stored, and the links of the stored CAs stay as they were.
TEST_F(StoreFaultTest, FileSystemFullBeforeTheNewLinkRefusesTheImportAndKeepsEveryLink) {
  RunCaseInChild([] {
    if (!test::EnterPrivateMountNamespace()) return kSkipCode;
    SmallFileSystem disk(WirelessDirectory());
    if (!disk.Mount()) return kSkipCode;
    Baseline baseline = ImportBaseline();

    Repository repository = OpenRepository();
    EXPECT_TRUE(disk.LeaveInodes(1));
    Import import = ImportTrusted(*repository, Set().twinCaSecondPem);
    disk.Release();
    EXPECT_EQ(kStatusGeneralFailure, import.status);
    EXPECT_EQ("", import.printed);
    EXPECT_FALSE(repository->FindCertificate(import.id));
    ExpectBaselineIntact(baseline);
    return 0;
  });
}

// Removing the CA that holds "<hash>.0" of two with one hash on a file
// system without a free inode: the other takes its number by exchanges
// and renames, which need none, and keeps a working link.
TEST_F(StoreFaultTest, FileSystemFullDuringARemovalKeepsEveryOtherCaLinked) {
  RunCaseInChild([] {
    if (!test::EnterPrivateMountNamespace()) return kSkipCode;
    SmallFileSystem disk(WirelessDirectory());
    if (!disk.Mount()) return kSkipCode;
    Baseline baseline = ImportBaseline();
    Repository repository = OpenRepository();
    Import second = ImportTrusted(*repository, Set().twinCaSecondPem);
    if (second.status != kStatusOk) return 1;
    Guid baselineTwin;
    for (const auto& certificate : Certificates(*repository))
      if (certificate->GetType() == kCertificateTypeTrusted && certificate->GetId() != second.id && certificate->GetSubjectNameHash() == Set().twinCaFirst.SubjectHash())
        baselineTwin = certificate->GetId();
    Guid removed = HolderOfFirstLink(Trusted(), Set().twinCaFirst.SubjectHash(), baselineTwin, second.id);

    EXPECT_TRUE(disk.LeaveInodes(0));
    EXPECT_EQ(kStatusOk, RemoveQuietly(*repository, removed));
    disk.Release();
    EXPECT_FALSE(repository->FindCertificate(removed));
    EXPECT_EQ("", UnlinkedCas(*repository));
    EXPECT_EQ(2u, CountLinks(TakeStoreFiles().trusted));
    return 0;
  });
}

// A CA imported in front of two stored CAs of its subject hash takes their
// first number and shifts theirs up: its link made ahead and their two go
// round. On an ext4 file system with a few blocks, then a few inodes left,
// the import either stores it with its link, every link then in list
// order, or fails and lists nothing; each CA stored before keeps a working
// link whichever way it ends.
TEST_F(StoreFaultTest, FileSystemFullWhileAnImportShiftsTheLinksOfItsHash) {
  test::TestCertificate shifting =
      test::CertificateBuilder().Subject({{"CN", "KA Test Twin CA"}, {"O", "KA Test"}}).Key(test::TestKey::Ec(4)).Ca()
          .Build();
  test::TempDir source;
  std::string shiftingPem = source.Join("shifting.pem");
  shifting.Write(shiftingPem);
  ASSERT_EQ(shifting.SubjectHash(), Set().twinCaFirst.SubjectHash());
  test::CaPathCheck check({&Set().twinCaFirst, &Set().twinCaSecond, &shifting});
  RunCaseInChild([&] {
    if (!test::EnterPrivateMountNamespace()) return kSkipCode;
    SmallFileSystem disk(WirelessDirectory(), SmallFileSystem::kExt4);
    if (!disk.Mount()) return kSkipCode;
    const std::string& trusted = ProcessStore::Instance().Trusted();
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08lx", Set().twinCaFirst.SubjectHash() & 0xFFFFFFFFul);
    auto link = [&](int counter) { return std::string(hash) + "." + std::to_string(counter); };
    std::string first = trusted + "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFF01}.ca.pem";
    std::string second = trusted + "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFF02}.ca.pem";

    std::set<std::string> outcomes;
    for (bool inodes : {false, true}) {
      for (unsigned long left = 0; left <= 8; ++left) {
        SCOPED_TRACE((inodes ? "inodes left: " : "blocks left: ") + std::to_string(left));
        for (const std::string& name : ListNames(trusted)) unlink((trusted + name).c_str());
        Set().twinCaFirst.Write(first);
        Set().twinCaSecond.Write(second);
        EXPECT_EQ(0, symlink(first.c_str(), (trusted + link(0)).c_str()));
        EXPECT_EQ(0, symlink(second.c_str(), (trusted + link(1)).c_str()));
        Repository repository = OpenRepository();
        if (!(inodes ? disk.LeaveInodes(left) : disk.LeavePages(left))) {
          ADD_FAILURE() << "free blocks " << disk.FreePages() << ", inodes " << disk.FreeInodes();
          return 1;
        }
        Import import = ImportTrusted(*repository, shiftingPem);
        disk.Release();

        Repository fresh = OpenRepository();
        EXPECT_EQ("", check.Failures(trusted, fresh->CertificatesBegin(), fresh->CertificatesEnd()));
        std::set<std::string> paths;
        for (const auto& certificate : Certificates(*fresh)) paths.insert(S(certificate->GetCertificatePath()));
        std::string stored = trusted + IdText(import.id) + kTrustedSuffix;
        EXPECT_LT(stored, first) << "the new CA must come first in the list";
        if (import.status == kStatusOk) {
          outcomes.insert("stored");
          EXPECT_EQ((std::set<std::string>{stored, first, second}), paths);
          Snapshot links;
          for (const auto& [name, content] : TakeSnapshot(trusted))
            if (content.compare(0, 3, "-> ") == 0) links[name] = content;
          EXPECT_EQ((Snapshot{{link(0), "-> " + stored}, {link(1), "-> " + first}, {link(2), "-> " + second}}), links);
        } else {
          outcomes.insert("refused");
          EXPECT_EQ((std::set<std::string>{first, second}), paths);
          EXPECT_FALSE(PathExists(stored));
        }
      }
    }
    EXPECT_EQ((std::set<std::string>{"refused", "stored"}), outcomes) << "both ends of the range";
    return 0;
  });
}

// ---------------------------------------------------------------------------
// A read-only store directory

// Statuses of imports into a store whose directories refuse new files.
void ExpectImportsRefused(ICertificateRepository& repository, const test::TestCertificateSet& set) {
  Import pem = ImportTrusted(repository, set.rootCaPem);
  EXPECT_EQ(kStatusCopyFailed, pem.status);
  EXPECT_EQ("", pem.printed);

  Import der = ImportTrusted(repository, set.derCaDer);
  EXPECT_EQ(kStatusBadCertificate, der.status);
  EXPECT_EQ(Format("Failed to open PEM file for write at '%s'\n",
                   ProcessStore::Instance().Trusted() + IdText(der.id) + kTrustedSuffix),
            der.printed);

  Import clientPem = ImportClient(repository, set.clientEcFiles, "");
  EXPECT_EQ(kStatusCopyFailed, clientPem.status);

  Import clientDer = ImportClient(repository, set.clientDerFiles, "");
  EXPECT_EQ(kStatusBadCertificate, clientDer.status);
  EXPECT_EQ(Format("Failed to open PEM file for write at '%s'\n",
                   ProcessStore::Instance().Client() + IdText(clientDer.id) + kClientSuffix),
            clientDer.printed);

  for (const Import* import : {&pem, &der, &clientPem, &clientDer})
    EXPECT_FALSE(repository.FindCertificate(import->id));
}

// Removals in a read-only store: the certificate's file cannot go, which
// the removal reports with the system's reason, and it touches none of the
// companions; the certificate stays listed.
void ExpectRemovalsRefused(ICertificateRepository& repository, const char* reason) {
  std::vector<tav::RefCountedPtr<ICertificateInfo>> certificates = Certificates(repository);
  for (const auto& certificate : certificates) {
    Guid id = certificate->GetId();
    test::CaptureStdout capture;
    int32_t status = repository.RemoveCertificate(id);
    EXPECT_EQ("Failed to remove certificate file at '" + S(certificate->GetCertificatePath()) + "': " + reason +
                  "\n",
              capture.Finish());
    EXPECT_EQ(kStatusGeneralFailure, status);
    EXPECT_TRUE(repository.FindCertificate(id)) << IdText(id);
  }
}

void ChangeOwnerTree(const std::string& directory, uid_t uid, gid_t gid) {
  EXPECT_EQ(0, lchown(directory.c_str(), uid, gid));
  for (const std::string& name : ListNames(directory)) EXPECT_EQ(0, lchown((directory + name).c_str(), uid, gid));
}

// Every directory on the way to `directory` gets the search bit for group
// and others where it lacks it (the temporary directories are 0700), so
// that nobody can reach the store.
void OpenPathForOthers(const std::string& directory) {
  for (size_t slash = directory.find('/', 1); slash != std::string::npos; slash = directory.find('/', slash + 1)) {
    std::string prefix = directory.substr(0, slash);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0 && (st.st_mode & 0011) != 0011)
      chmod(prefix.c_str(), (st.st_mode & 07777) | 0011);
  }
}

TEST_F(StoreFaultTest, ReadOnlyStoreDirectoriesRefuseImportsAndKeepEveryCertificate) {
  Baseline baseline = ImportBaseline();
  OpenPathForOthers(Trusted());
  OpenPathForOthers(Client());
  OpenPathForOthers(Sources().Path() + "/");
  // A user of the store may list the directory that is its lock.
  const std::string lock = S(GetStoreLockDirectory());
  ASSERT_EQ(0, chmod(lock.c_str(), 0755));
  for (const std::string& name : ListNames(Sources().Path() + "/"))
    chmod(Sources().Join(name).c_str(), 0644);

  // The store belongs to nobody, whose directories lack their write bits.
  const passwd* nobody = getpwnam("nobody");
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  gid_t gid = nobody ? nobody->pw_gid : 65534;
  for (const std::string* directory : {&Trusted(), &Client()}) {
    ChangeOwnerTree(*directory, uid, gid);
    ASSERT_EQ(0, chmod(directory->c_str(), 0500));
  }

  int status = test::RunAsNobody([] {
    Repository repository = OpenRepository();
    ExpectImportsRefused(*repository, Set());
    ExpectRemovalsRefused(*repository, std::strerror(EACCES));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, test::ExitCode(status)) << "the child's failures are above";

  for (const std::string* directory : {&Trusted(), &Client()}) {
    chmod(directory->c_str(), 0700);
    ChangeOwnerTree(*directory, 0, 0);
  }
  chmod(lock.c_str(), 0700);
  ExpectBaselineIntact(baseline);
}

// The same for root, which passes every permission check: a read-only bind
// mount of the store refuses with EROFS.
TEST_F(StoreFaultTest, ReadOnlyMountedStoreRefusesImportsAndKeepsEveryCertificate) {
  Baseline baseline = ImportBaseline();
  RunCaseInChild([&baseline] {
    if (!test::EnterPrivateMountNamespace()) return kSkipCode;
    std::string wireless = WirelessDirectory();
    if (mount(wireless.c_str(), wireless.c_str(), "none", MS_BIND, nullptr) != 0 ||
        mount("none", wireless.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      std::printf("a read-only bind mount failed: %s\n", std::strerror(errno));
      return kSkipCode;
    }
    Repository repository = OpenRepository();
    EXPECT_EQ(baseline.ids, LoadedIds(*repository));
    ExpectImportsRefused(*repository, Set());
    ExpectRemovalsRefused(*repository, std::strerror(EROFS));
    EXPECT_TRUE(TakeStoreFiles() == baseline.files);
    return 0;
  });
  ExpectBaselineIntact(baseline);
}

// ---------------------------------------------------------------------------
// A store directory replaced by a regular file

TEST_F(StoreFaultTest, StoreDirectoryReplacedByAFileHidesItsCertificatesUntilItIsBack) {
  Baseline baseline = ImportBaseline();
  for (bool trustedReplaced : {true, false}) {
    SCOPED_TRACE(trustedReplaced ? "trusted directory replaced" : "client directory replaced");
    const std::string& directory = trustedReplaced ? Trusted() : Client();
    std::string path = directory.substr(0, directory.size() - 1);
    std::string aside = path + ".aside";
    ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
    test::WriteFile(path, "not a directory\n");

    {
      Repository repository = OpenRepository();
      // Only the other directory's certificates load.
      for (const auto& certificate : Certificates(*repository))
        EXPECT_EQ(trustedReplaced, certificate->GetType() == kCertificateTypeClient);
      std::string name = trustedReplaced ? "trusted" : "client";
      if (trustedReplaced) {
        Import pem = ImportTrusted(*repository, Set().rootCaPem);
        EXPECT_EQ(kStatusCopyFailed, pem.status);
        Import der = ImportTrusted(*repository, Set().derCaDer);
        EXPECT_EQ(kStatusBadCertificate, der.status);
        EXPECT_EQ(Format("Failed to open PEM file for write at '%s'\n", directory + IdText(der.id) + kTrustedSuffix),
                  der.printed);
        // The other directory still takes imports.
        Import client = ImportClient(*repository, Set().clientRsa1024Files, "");
        EXPECT_EQ(kStatusOk, client.status);
        EXPECT_EQ(kStatusOk, RemoveQuietly(*repository, client.id));
      } else {
        Import pem = ImportClient(*repository, Set().clientEcFiles, "");
        EXPECT_EQ(kStatusCopyFailed, pem.status);
        Import der = ImportClient(*repository, Set().clientDerFiles, "");
        EXPECT_EQ(kStatusBadCertificate, der.status);
        EXPECT_EQ(Format("Failed to open PEM file for write at '%s'\n", directory + IdText(der.id) + kClientSuffix),
                  der.printed);
        Import ca = ImportTrusted(*repository, Set().derCaDer);
        EXPECT_EQ(kStatusOk, ca.status);
        EXPECT_EQ(kStatusOk, RemoveQuietly(*repository, ca.id));
      }
      // A certificate of the hidden directory is not loaded, so not found.
      for (const std::string& id : baseline.ids) {
        Guid guid = Guid::FromString(tav::WideString(N(id)));
        if (repository->FindCertificate(guid)) continue;
        test::CaptureStdout capture;
        EXPECT_EQ(kStatusNotFound, repository->RemoveCertificate(guid));
        EXPECT_EQ("Certificate not found\n", capture.Finish());
      }
      EXPECT_EQ("not a directory\n", test::ReadFile(path)) << name << " stand-in untouched";
    }

    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
    ExpectBaselineIntact(baseline);
  }
}

// The trusted directory replaced by a file: rebuilding its links cannot open
// it.
TEST_F(StoreFaultTest, LinkRebuildInATrustedDirectoryReplacedByAFileFails) {
  Baseline baseline = ImportBaseline();
  std::string path = Trusted().substr(0, Trusted().size() - 1);
  std::string aside = path + ".aside";
  ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
  test::WriteFile(path, "");
  {
    Repository repository = OpenRepository();
    repository->Lock();
    test::CaptureStdout capture;
    EXPECT_EQ(kStatusGeneralFailure, repository->RebuildTrustedLinks());
    EXPECT_EQ("Failed to open directory " + Trusted() + "\n", capture.Finish());
    repository->Unlock();
  }
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
  ExpectBaselineIntact(baseline);
}

// ---------------------------------------------------------------------------
// A missing companion file

// A client certificate without its key or password file makes every
// population raise PosixError (ENOENT): the repository cannot be opened, and
// an import fails with that exception after removing the files it wrote,
// with the store mutex released. Nothing else of the store changes, and all
// loads again once the companion is back.
TEST_F(StoreFaultTest, MissingCompanionFileFailsEveryPopulationAndLosesNothing) {
  for (const char* suffix : {kKeySuffix, kPasswordSuffix}) {
    SCOPED_TRACE(suffix);
    ProcessStore::Instance().Clear();
    Baseline baseline = ImportBaseline();
    Repository repository = OpenRepository();

    // The encrypted client certificate loses its companion.
    std::string companion;
    for (const auto& certificate : Certificates(*repository))
      if (certificate->GetPassword() == N(Set().clientEncryptedFiles.password))
        companion = Client() + IdText(certificate->GetId()) + suffix;
    ASSERT_FALSE(companion.empty());
    std::string bytes = test::ReadFile(companion);
    ASSERT_EQ(0, unlink(companion.c_str()));
    StoreFiles damaged = TakeStoreFiles();

    try {
      OpenRepository();
      ADD_FAILURE() << "a repository opened over a certificate without its " << suffix;
    } catch (const tav::osdep::PosixError& error) {
      EXPECT_EQ(ENOENT, error.OSErrorCode());
    }

    Guid id;
    {
      test::CaptureStdout quiet;
      EXPECT_THROW(repository->AddTrustedCertificate(N(Set().derCaDer), id), tav::osdep::PosixError);
      EXPECT_THROW(repository->AddClientCertificate(N(Set().clientEcFiles.certificate),
                                                    N(Set().clientEcFiles.key), N(""), id),
                   tav::osdep::PosixError);
    }
    EXPECT_TRUE(TakeStoreFiles() == damaged) << "an import left files behind";
    EXPECT_TRUE(StoreMutexIsFree());

    test::WriteFile(companion, bytes);
    ASSERT_EQ(0, chmod(companion.c_str(), 0600));
    ExpectBaselineIntact(baseline);
  }
}

}  // namespace
}  // namespace ka::credbox
