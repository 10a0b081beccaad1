// A repository that a service keeps for as long as it runs sees what a fresh
// process sees: whatever another process does to the store between its
// calls, its list after a population, and its links after an import, are a
// fresh process's.
#define _FILE_OFFSET_BITS 64

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/file_identity.h"
#include "store/settled_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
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

void Check(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string WithoutSlash(const std::string& path) { return path.substr(0, path.size() - 1); }

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A copy of the tree `from` at `to`: links as links, files with their
// modification times, as a backup restores them.
void CopyTree(const std::string& from, const std::string& to) {
  Check(mkdir(to.c_str(), 0700) == 0 || errno == EEXIST, "mkdir " + to);
  for (const std::string& name : ListNames(from)) {
    std::string source = from + "/" + name;
    std::string target = to + "/" + name;
    struct stat st;
    Check(lstat(source.c_str(), &st) == 0, "lstat " + source);
    if (S_ISDIR(st.st_mode)) {
      CopyTree(source, target);
    } else if (S_ISLNK(st.st_mode)) {
      Check(symlink(LinkTarget(source).c_str(), target.c_str()) == 0, "symlink " + target);
    } else {
      test::WriteFile(target, test::ReadFile(source));
      timespec times[2] = {st.st_atim, st.st_mtim};
      Check(utimensat(AT_FDCWD, target.c_str(), times, 0) == 0, "utimensat " + target);
    }
  }
}

// Writes over the file's bytes in place, as cp does, and optionally puts
// its modification time back.
void RewriteInPlace(const std::string& path, const std::string& contents, const std::string& timeOf = "") {
  struct stat before;
  Check(stat((timeOf.empty() ? path : timeOf).c_str(), &before) == 0, "stat " + path);
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Check(fd >= 0, "open " + path);
  bool written = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  Check(written, "write " + path);
  if (timeOf.empty()) return;
  timespec times[2] = {before.st_atim, before.st_mtim};
  Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + path);
}

// A new file renamed over the name, as mv does.
void Replace(const std::string& path, const std::string& contents) {
  test::WriteFile(path + ".new", contents);
  Check(rename((path + ".new").c_str(), path.c_str()) == 0, "rename " + path);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::string PartyText(const ICertificateParty& party) {
  return S(party.GetCommonName()) + "/" + S(party.GetCountry()) + "/" + S(party.GetStateOrProvince()) + "/" +
         S(party.GetLocality()) + "/" + S(party.GetOrganization()) + "/" + S(party.GetOrganizationalUnit());
}

// What a repository shows after a population: every listed certificate's
// fields, the used bytes, the population's status and what it printed.
std::string View(const tCertificateRepository& repository, int32_t status, const std::string& printed) {
  std::string view;
  for (const auto& c : Certificates(repository)) {
    view += IdText(c->GetId()) + " type " + std::to_string(c->GetType()) + " formats " +
            std::to_string(c->GetCertificateFormat()) + "," + std::to_string(c->GetKeyFormat()) + "\n  " +
            S(c->GetCertificatePath()) + " | " + S(c->GetKeyPath()) + " | " + S(c->GetPasswordPath()) +
            "\n  password '" + S(c->GetPassword()) + "' " + S(c->GetValidFrom()) + " - " + S(c->GetValidTo()) +
            " v" + std::to_string(c->GetVersion()) + " serial " + Hex(c->GetSerialNumber()) + " " +
            S(c->GetSignatureType()) + "\n  subject " + PartyText(*c->GetSubject()) + " issuer " +
            PartyText(*c->GetIssuer()) + " hash " + std::to_string(c->GetSubjectNameHash()) + "\n";
  }
  return view + "used " + std::to_string(repository.GetUsedBytes()) + " status " + std::to_string(status) +
         "\nprinted:\n" + printed;
}

std::string PopulatedView(tCertificateRepository& repository) {
  test::CaptureStdout capture;
  repository.Lock();
  int32_t status = repository.Populate();
  std::string printed = capture.Finish();
  std::string view = View(repository, status, printed);
  repository.Unlock();
  return view;
}

// The trusted directory's entries beside the stored files: links with
// their targets, anything else marked.
std::map<std::string, std::string> LinkEntries(const std::string& trusted) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : ListNames(trusted)) {
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ca.pem") == 0) continue;
    entries[name] = IsSymbolicLink(trusted + name) ? LinkTarget(trusted + name) : "(not a link)";
  }
  return entries;
}

constexpr int kNoNamespace = 77;

class FreshViewTest : public StoreTest {
protected:
  // What the cases change: two CAs of their own subjects (the first padded,
  // so that another CA can take its bytes at the same size), a CA stored as
  // a link to a person's file outside the store, and two clients, the
  // second with an encrypted key.
  struct Stored {
    std::string caPadded;
    std::string caOther;
    std::string caLinked;
    std::string caLinkTarget;
    std::string clientPlain;
    std::string clientEncrypted;
  };

  struct Case {
    const char* what;
    std::function<void()> prepare;  // before the long-lived repository, in this process
    std::function<void(const Stored&)> change;  // in another process
    bool mounts;
  };

  static std::string Wireless() { return WithoutSlash(WirelessDirectory()); }
  static size_t PaddedSize() { return std::max(Set().rootCa.Pem().size(), Set().derCa.Pem().size()) + 64; }

  // The store as ProcessStore made it: real directories, nothing mounted
  // (`mounts`: in this process's own mount namespace), nothing beside them.
  static void ResetLayout(const test::TempDir& scratch, bool mounts) {
    if (mounts) umount2(WithoutSlash(Store().Trusted()).c_str(), MNT_DETACH);
    if (IsSymbolicLink(Wireless())) Check(unlink(Wireless().c_str()) == 0, "unlink " + Wireless());
    for (const char* suffix : {".a", ".b", ".copy", ".old", ".tmp"}) test::RemoveTree(Wireless() + suffix);
    test::RemoveTree(Store().Trusted() + "../trusted.copy");
    for (const std::string& directory : {Wireless() + "/", Store().Trusted(), Store().Client(), Store().Pac()})
      Check(mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST, "mkdir " + directory);
    Store().Clear();
    for (const std::string& name : ListNames(scratch.Path())) test::RemoveTree(scratch.Join(name));
  }

  // The CA's identifier; `status` gets the import's status (the status of
  // its population, which a failing client sets).
  static Guid ImportCa(tCertificateRepository& repository, const std::string& source, int32_t& status) {
    Guid id;
    test::CaptureStdout quiet;
    status = repository.AddTrustedCertificate(N(source), id);
    quiet.Finish();
    return id;
  }
  static Guid ImportCa(tCertificateRepository& repository, const std::string& source) {
    int32_t status = 0;
    Guid id = ImportCa(repository, source, status);
    EXPECT_EQ(status, kStatusOk) << source;
    return id;
  }

  static Guid ImportClient(tCertificateRepository& repository, const test::ClientFiles& files) {
    Guid id;
    test::CaptureStdout quiet;
    EXPECT_EQ(repository.AddClientCertificate(N(files.certificate), N(files.key), N(files.password), id), kStatusOk);
    quiet.Finish();
    return id;
  }

  static std::string FreshView(const test::TempDir& scratch) {
    std::string file = scratch.Join("fresh-view");
    int status = test::RunInChild([&] {
      Repository fresh = OpenRepository();
      test::WriteFile(file, PopulatedView(*fresh));
      return 0;
    });
    return test::ExitCode(status) == 0 ? test::ReadFile(file) : "the fresh process failed";
  }

  // Runs in a process of its own.
  void RunCase(const Case& c, const test::TempDir& scratch, bool mounts, const test::CaPathCheck& caPath,
               const std::string& newCa) {
    SCOPED_TRACE(c.what);
    ResetLayout(scratch, mounts);
    std::string paddedSource = scratch.Join("padded-root.pem");
    test::WriteFile(paddedSource, Padded(Set().rootCa.Pem(), PaddedSize()));
    Stored stored;
    stored.caLinkTarget = scratch.Join("person.pem");
    stored.caLinked = Store().Trusted() + "{0F0F0F0F-0000-1000-8000-000000000001}.ca.pem";
    Set().twinCaSecond.Write(stored.caLinkTarget);
    Check(symlink(stored.caLinkTarget.c_str(), stored.caLinked.c_str()) == 0, "symlink");
    if (c.prepare) c.prepare();

    Repository repository = OpenRepository();
    stored.caPadded = Store().Trusted() + IdText(ImportCa(*repository, paddedSource)) + ".ca.pem";
    stored.caOther = Store().Trusted() + IdText(ImportCa(*repository, Set().twinCaFirstPem)) + ".ca.pem";
    stored.clientPlain = Store().Client() + IdText(ImportClient(*repository, Set().clientEcFiles));
    stored.clientEncrypted = Store().Client() + IdText(ImportClient(*repository, Set().clientEncryptedFiles));
    // Everything settled and taken into the cache.
    WaitUntilSettled();
    PopulatedView(*repository);

    int status = test::RunInChild([&] {
      try {
        c.change(stored);
      } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        std::fflush(stdout);
        return 1;
      }
      return 0;
    });
    ASSERT_EQ(test::ExitCode(status), 0) << "the change failed";
    // Every child runs before the first failure is recorded: a child of a
    // process that has recorded one reports it as its own.
    std::string longLived = PopulatedView(*repository);
    std::string fresh = FreshView(scratch);

    int32_t imported = 0;
    ImportCa(*repository, newCa, imported);
    repository->Lock();
    std::string afterImport = View(*repository, 0, "");
    std::string unverified =
        caPath.Failures(Store().Trusted(), repository->CertificatesBegin(), repository->CertificatesEnd());
    repository->Unlock();
    std::map<std::string, std::string> links = LinkEntries(Store().Trusted());
    std::string file = scratch.Join("fresh-list");
    status = test::RunInChild([&] {
      Repository fresh = OpenRepository();
      test::WriteFile(file, View(*fresh, 0, ""));
      PopulateAndRebuildLinks(*fresh);
      return 0;
    });
    ASSERT_EQ(test::ExitCode(status), 0) << status;
    EXPECT_EQ(longLived, fresh);
    EXPECT_EQ(afterImport, test::ReadFile(file));
    EXPECT_EQ(unverified, "");
    EXPECT_EQ(LinkEntries(Store().Trusted()), links) << "a fresh rebuild changed the links";
  }

  test::TestCertificate newCa_ = test::CertificateBuilder().CommonName("KA Fresh View CA").Ca().Build();
};

TEST_F(FreshViewTest, ALongLivedRepositorySeesWhatAFreshProcessSees) {
  const std::string wireless = Wireless();
  const std::string trusted = Store().Trusted();
  const std::string client = Store().Client();
  auto derCaAt = [](const std::string& path) { test::WriteFile(path, Set().derCa.Pem()); };
  const std::string newId = "{0F0F0F0F-0000-1000-8000-0000000000AA}";

  const Case cases[] = {
      {"the store directory replaced by a restored copy", {},
       [&](const Stored& s) {
         std::string copy = wireless + ".copy";
         CopyTree(wireless, copy);
         for (const char* suffix : {".client.pem", ".key.pem", ".password"})
           Check(unlink((copy + "/client/" + s.clientPlain.substr(client.size()) + suffix).c_str()) == 0, "unlink");
         derCaAt(copy + "/trusted/" + newId + ".ca.pem");
         Check(rename(wireless.c_str(), (wireless + ".old").c_str()) == 0, "rename away");
         Check(rename(copy.c_str(), wireless.c_str()) == 0, "rename copy");
       },
       false},
      {"the store root a symbolic link that is retargeted",
       [&] {
         Check(rename(wireless.c_str(), (wireless + ".a").c_str()) == 0, "rename");
         Check(symlink((wireless + ".a").c_str(), wireless.c_str()) == 0, "symlink");
       },
       [&](const Stored& s) {
         std::string b = wireless + ".b";
         CopyTree(wireless + ".a", b);
         Check(unlink((b + "/trusted/" + s.caOther.substr(trusted.size())).c_str()) == 0, "unlink");
         RewriteInPlace(b + "/client/" + s.clientPlain.substr(client.size()) + ".password", "new");
         Check(symlink(b.c_str(), (wireless + ".tmp").c_str()) == 0, "symlink");
         Check(rename((wireless + ".tmp").c_str(), wireless.c_str()) == 0, "retarget");
       },
       false},
      {"a file system mounted over trusted/", {},
       [&](const Stored& s) {
         std::string saved = wireless + ".copy";
         CopyTree(WithoutSlash(trusted), saved);
         Check(mount("tmpfs", trusted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0, "mount");
         CopyTree(saved, WithoutSlash(trusted));
         Check(unlink(s.caPadded.c_str()) == 0, "unlink");
         derCaAt(trusted + newId + ".ca.pem");
       },
       true},
      {"a stored file rewritten through a second name in its directory", {},
       [&](const Stored& s) {
         std::string second = trusted + "second-name.pem";
         Check(link(s.caPadded.c_str(), second.c_str()) == 0, "link");
         RewriteInPlace(second, Padded(Set().derCa.Pem(), PaddedSize()), s.caPadded);
       },
       false},
      {"a stored file rewritten through a hard link in another directory", {},
       [&](const Stored& s) {
         std::string elsewhere = wireless + "-elsewhere.pem";
         Check(link(s.caPadded.c_str(), elsewhere.c_str()) == 0, "link");
         RewriteInPlace(elsewhere, Padded(Set().derCa.Pem(), PaddedSize()), s.caPadded);
         Check(unlink(elsewhere.c_str()) == 0, "unlink");
       },
       false},
      {"a stored file that is a symbolic link whose target is replaced", {},
       [&](const Stored& s) { Replace(s.caLinkTarget, Set().derCa.Pem()); }, false},
      {"cp over a stored file", {}, [&](const Stored& s) { RewriteInPlace(s.caOther, Set().derCa.Pem()); }, false},
      {"mv over a stored file", {}, [&](const Stored& s) { Replace(s.caOther, Set().derCa.Pem()); }, false},
      {"chmod of a companion", {},
       [&](const Stored& s) { Check(chmod((s.clientPlain + ".key.pem").c_str(), 0644) == 0, "chmod"); }, false},
      {"a companion replaced", {},
       [&](const Stored& s) { Replace(s.clientEncrypted + ".password", "wrong password"); }, false},
      {"the trusted directory exchanged with a copy", {},
       [&](const Stored& s) {
         std::string copy = trusted + "../trusted.copy";
         CopyTree(WithoutSlash(trusted), copy);
         Check(unlink((copy + "/" + s.caOther.substr(trusted.size())).c_str()) == 0, "unlink");
         derCaAt(copy + "/" + newId + ".ca.pem");
         Check(renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, WithoutSlash(trusted).c_str(), RENAME_EXCHANGE) == 0,
               "exchange");
       },
       false},
      {"a burst of ten thousand changes, then a rewrite of the same size", {},
       [&](const Stored& s) {
         // Hidden names, which no population reads, so that only the
         // rewrite after them changes what a population lists.
         for (int i = 0; i < 5000; ++i) {
           std::string hidden = (i % 2 == 0 ? trusted : client) + ".burst";
           test::WriteFile(hidden, std::to_string(i));
           Check(unlink(hidden.c_str()) == 0, "unlink");
         }
         RewriteInPlace(s.caPadded, Padded(Set().derCa.Pem(), PaddedSize()), s.caPadded);
       },
       false},
  };

  test::CaPathCheck caPath({&Set().rootCa, &Set().derCa, &Set().twinCaFirst, &Set().twinCaSecond, &newCa_});
  std::string newCa = Source("fresh-view-new-ca.pem");
  newCa_.Write(newCa);
  // Each case in a child of its own, all of them before a failure is
  // recorded here.
  std::vector<int> statuses;
  for (const Case& c : cases) {
    statuses.push_back(test::RunInChild([&] {
      bool mounts = test::EnterPrivateMountNamespace();
      if (c.mounts && !mounts) return kNoNamespace;
      test::TempDir scratch;
      RunCase(c, scratch, mounts, caPath, newCa);
      ResetLayout(scratch, mounts);
      return ::testing::Test::HasFailure() ? 1 : 0;
    }));
  }
  bool unmounted = false;
  for (size_t i = 0; i < statuses.size(); ++i) {
    int code = test::ExitCode(statuses[i]);
    unmounted |= code == kNoNamespace;
    if (code != kNoNamespace) {
      EXPECT_EQ(code, 0) << cases[i].what << ": failed in its child (its messages are above); wait status "
                         << statuses[i];
    }
  }
  if (unmounted) KA_SKIP_WITHOUT_PRIVILEGE("no private mount namespace for the mount over trusted/");
}


// On a file system that keeps whole seconds (ext4 with small inodes), every
// change within one second leaves a directory the same times: what the
// long-lived repository read in the second of a change is no proof for
// later. Its listings and links were read in the second of a change of
// both directories; another process then lists a new CA and a new client
// and swaps two links in that second, and the long-lived repository still
// sees what a fresh process sees.
TEST_F(FreshViewTest, ChangesInTheSecondOfItsLastLookAreSeen) {
  std::string newCa = Source("fresh-view-new-ca.pem");
  newCa_.Write(newCa);
  test::CaPathCheck caPath({&Set().derCa, &Set().twinCaFirst, &Set().twinCaSecond, &newCa_});
  int status = test::RunInChild([&] {
    test::TempDir disk;
    std::string image = disk.Join("seconds.img");
    // Inodes of 128 bytes keep whole seconds.
    if (!test::EnterPrivateMountNamespace() ||
        !test::MountExt4Image(image, WirelessDirectory(), "-I 128 -N 256", ""))
      return kNoNamespace;
    for (const std::string& directory : {Store().Trusted(), Store().Client(), Store().Pac()})
      Check(mkdir(directory.c_str(), 0700) == 0, "mkdir " + directory);
    test::TempDir scratch;
    // Until the look and the change fall into one second.
    bool oneSecond = false;
    for (int attempt = 0; attempt < 5 && !oneSecond && !::testing::Test::HasFailure(); ++attempt) {
      Store().Clear();
      Repository repository = OpenRepository();
      ImportCa(*repository, Set().twinCaFirstPem);
      ImportCa(*repository, Set().twinCaSecondPem);
      ImportClient(*repository, Set().clientEcFiles);
      time_t second = EarlyInASecond();
      for (const std::string& directory : {Store().Trusted(), Store().Client()}) {
        test::WriteFile(directory + ".touch", "");
        Check(unlink((directory + ".touch").c_str()) == 0, "unlink");
      }
      PopulateAndRebuildLinks(*repository);
      int changed = test::RunInChild([&] {
        test::WriteFile(Store().Trusted() + "{0F0F0F0F-0000-1000-8000-0000000000AB}.ca.pem", Set().derCa.Pem());
        std::string client = Store().Client() + "{0F0F0F0F-0000-1000-8000-0000000000AC}";
        test::WriteFile(client + ".client.pem", test::ReadFile(Set().clientEncryptedFiles.certificate));
        test::WriteFile(client + ".key.pem", test::ReadFile(Set().clientEncryptedFiles.key));
        test::WriteFile(client + ".password", Set().clientEncryptedFiles.password);
        SwapHashLinks(Store().Trusted(), Set().twinCaFirst.SubjectHash());
        return 0;
      });
      oneSecond = StartOfIdentityTick().tv_sec == second;
      if (test::ExitCode(changed) != 0) {
        ADD_FAILURE() << "the change failed";
        break;
      }
      // Every child before the first failure is recorded.
      std::string longLived = PopulatedView(*repository);
      std::string fresh = FreshView(scratch);
      int32_t imported = 0;
      ImportCa(*repository, newCa, imported);
      std::map<std::string, std::string> links = LinkEntries(Store().Trusted());
      repository->Lock();
      std::string unverified =
          caPath.Failures(Store().Trusted(), repository->CertificatesBegin(), repository->CertificatesEnd());
      repository->Unlock();
      int rebuilt = test::RunInChild([&] { return PopulateAndRebuildLinks(*OpenRepository()); });
      EXPECT_EQ(longLived, fresh);
      EXPECT_EQ(imported, kStatusOk);
      EXPECT_EQ(unverified, "");
      EXPECT_EQ(test::ExitCode(rebuilt), 0);
      EXPECT_EQ(LinkEntries(Store().Trusted()), links) << "a fresh rebuild changed the links";
    }
    EXPECT_TRUE(oneSecond) << "the look and the change never fell into one second";
    umount2(WithoutSlash(WirelessDirectory()).c_str(), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  int code = test::ExitCode(status);
  if (code == kNoNamespace)
    KA_SKIP_WITHOUT_PRIVILEGE("no ext4 file system on a loop device in a private mount namespace here "
                              "(mkfs.ext4, mount -o loop and a private mount namespace are needed)");
  EXPECT_EQ(code, 0) << "failed in the child (its messages are above); wait status " << status;
}

}  // namespace
}  // namespace ka::credbox
