// A population takes over the objects of certificates whose files have not
// changed, and sees everything else exactly as a population that loads the
// whole store: other processes' changes, failures, messages, exceptions.
#define _FILE_OFFSET_BITS 64

#include "store/certificate_cache.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "store/certificate_repository.h"
#include "store/file_identity.h"
#include "store/settled_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;
using tav::RefCountedPtr;
using tav::WideString;

// Until the clock of file times starts a new tick (at once without that
// clock, whose reading is then zero).
void WaitForTheNextTick() {
  timespec start = StartOfIdentityTick();
  if (start.tv_sec == 0 && start.tv_nsec == 0) return;
  for (;;) {
    timespec now = StartOfIdentityTick();
    if (now.tv_sec != start.tv_sec || now.tv_nsec != start.tv_nsec) return;
  }
}

// The loaded objects by identifier text.
std::map<std::string, ICertificateInfo*> Objects(const ICertificateRepository& repository) {
  std::map<std::string, ICertificateInfo*> objects;
  for (const auto& certificate : Certificates(repository)) objects[IdText(certificate->GetId())] = certificate.Get();
  return objects;
}

struct Population {
  int32_t status;
  std::string printed;
};

Population Reload(tCertificateRepository& repository) {
  test::CaptureStdout capture;
  repository.Lock();
  int32_t status = repository.Populate();
  repository.Unlock();
  return {status, capture.Finish()};
}

void Check(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs `change` in another process, as another program on the controller
// would change the store. The change throws when a step fails; the caller
// asserts the result.
::testing::AssertionResult InAnotherProcess(const std::function<void()>& change) {
  int status = test::RunInChild([&change] {
    change();
    return 0;
  });
  if (test::ExitCode(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the change in another process failed: wait status " << status;
}

// Writes over the file's bytes in place: the same inode, new times.
void RewriteInPlace(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Check(fd >= 0, "open " + path);
  bool written = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  Check(written, "write " + path);
}

// Writes a new file and renames it over the name: a new inode.
void Replace(const std::string& path, const std::string& contents) {
  test::WriteFile(path + ".new", contents);
  Check(rename((path + ".new").c_str(), path.c_str()) == 0, "rename " + path);
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A CA whose validity start cannot be converted: it loads, with a message.
test::TestCertificate OddStartCa() {
  return test::CertificateBuilder()
      .CommonName("KA Odd Start CA")
      .Key(test::TestKey::Ec())
      .Ca()
      .Validity(test::AsnTime::RawUtc("2301011200"), test::AsnTime::Utc("491231235959Z"))
      .Build();
}

class CertificateCacheTest : public StoreTest {
protected:
  static Guid ImportCa(tCertificateRepository& repository, const std::string& source) {
    Guid id;
    test::CaptureStdout quiet;
    EXPECT_EQ(repository.AddTrustedCertificate(N(source), id), kStatusOk) << source;
    EXPECT_EQ(quiet.Finish(), "");
    return id;
  }
  static Guid ImportClient(tCertificateRepository& repository, const test::ClientFiles& files) {
    Guid id;
    test::CaptureStdout quiet;
    EXPECT_EQ(repository.AddClientCertificate(N(files.certificate), N(files.key), N(files.password), id),
              kStatusOk)
        << files.certificate;
    EXPECT_EQ(quiet.Finish(), "");
    return id;
  }
  static std::string TrustedPath(const Guid& id) { return Store().Trusted() + IdText(id) + ".ca.pem"; }
  // A repository over one settled CA "KA Test Root CA" stored under `id`;
  // `replacement` is another CA's PEM of the same size, for rewriting it.
  static Repository OverOneSettledCa(const Guid& id, std::string& replacement) {
    std::string first = Set().rootCa.Pem();
    std::string second = Set().derCa.Pem();
    size_t size = std::max(first.size(), second.size()) + 64;
    test::WriteFile(TrustedPath(id), Padded(first, size));
    replacement = Padded(second, size);
    WaitUntilSettled();
    Repository repository = OpenRepository();
    Reload(*repository);
    return repository;
  }
  static std::string ClientPath(const Guid& id, const char* suffix = ".client.pem") {
    return Store().Client() + IdText(id) + suffix;
  }

  // After a population that took objects over: what a new repository,
  // which loads every file, sees and prints.
  static void ExpectLikeAFreshLoad(const tCertificateRepository& repository, const std::string& printed) {
    test::CaptureStdout capture;
    Repository fresh = OpenRepository();
    EXPECT_EQ(capture.Finish(), printed);
    auto mine = Certificates(repository);
    auto theirs = Certificates(*fresh);
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i]->GetId(), theirs[i]->GetId()) << i;
      EXPECT_EQ(S(mine[i]->GetCertificatePath()), S(theirs[i]->GetCertificatePath())) << i;
      EXPECT_EQ(S(mine[i]->GetSubject()->GetCommonName()), S(theirs[i]->GetSubject()->GetCommonName())) << i;
      EXPECT_EQ(S(mine[i]->GetPassword()), S(theirs[i]->GetPassword())) << i;
      EXPECT_EQ(mine[i]->GetSerialNumber(), theirs[i]->GetSerialNumber()) << i;
    }
    EXPECT_EQ(repository.GetUsedBytes(), fresh->GetUsedBytes());
  }

private:
};

TEST_F(CertificateCacheTest, AnImportKeepsTheObjectsOfTheUnchangedCertificates) {
  Repository repository = OpenRepository();
  ImportCa(*repository, Set().rootCaPem);
  ImportClient(*repository, Set().clientEncryptedFiles);
  ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);
  auto before = Objects(*repository);
  ASSERT_EQ(before.size(), 3u);

  Guid ca = ImportCa(*repository, Set().twinCaFirstPem);
  Guid client = ImportClient(*repository, Set().clientRsa1024Files);
  auto after = Objects(*repository);
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [id, object] : before) EXPECT_EQ(after[id], object) << id;
  for (const Guid& added : {ca, client}) {
    ICertificateInfo* object = after[IdText(added)];
    ASSERT_NE(object, nullptr);
    for (const auto& [id, old] : before) EXPECT_NE(object, old) << id;
  }

  // A removal keeps the others too, and the list lets go of the removed one.
  WaitUntilSettled();
  Reload(*repository);
  after = Objects(*repository);
  RefCountedPtr<ICertificateInfo> removed = repository->FindCertificate(client);
  EXPECT_EQ(repository->RemoveCertificate(client), kStatusOk);
  auto remaining = Objects(*repository);
  ASSERT_EQ(remaining.size(), 4u);
  for (const auto& [id, object] : remaining) EXPECT_EQ(after[id], object) << id;
  EXPECT_EQ(removed->AddRef(), 2u);  // ours and this one: nothing else holds it
  removed->Release();
  ExpectLikeAFreshLoad(*repository, "");
}

// A stored file that gets other content under its name is loaded afresh,
// also when its size stays the same and when its modification time is put
// back: the change time and the inode tell.
TEST_F(CertificateCacheTest, AStoredFileRewrittenByAnotherProcessIsLoadedAfresh) {
  std::string first = Set().rootCa.Pem();
  std::string second = Set().derCa.Pem();
  size_t size = std::max(first.size(), second.size()) + 64;
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> write;
    bool sameInode;
  } cases[] = {
      {"replaced by a new file", Replace, false},
      {"rewritten in place", RewriteInPlace, true},
      {"rewritten in place, modification time put back",
       [](const std::string& path, const std::string& contents) {
         struct stat st;
         Check(stat(path.c_str(), &st) == 0, "stat " + path);
         RewriteInPlace(path, contents);
         timespec times[2] = {st.st_atim, st.st_mtim};
         Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store().Clear();
    Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555501}");
    std::string path = TrustedPath(id);
    test::WriteFile(path, Padded(first, size));
    Guid other = ImportCa(*OpenRepository(), Set().twinCaFirstPem);
    WaitUntilSettled();
    Repository repository = OpenRepository();
    Reload(*repository);
    auto before = Objects(*repository);
    auto held = Certificates(*repository);  // no new object can take an old one's address
    ASSERT_EQ(S(before[IdText(id)]->GetSubject()->GetCommonName()), "KA Test Root CA");
    ino_t inode = Inode(path);

    ASSERT_TRUE(InAnotherProcess([&] { c.write(path, Padded(second, size)); }));
    ASSERT_EQ(Inode(path) == inode, c.sameInode);
    Population population = Reload(*repository);
    EXPECT_EQ(population.status, kStatusOk);
    auto after = Objects(*repository);
    EXPECT_NE(after[IdText(id)], before[IdText(id)]);
    EXPECT_EQ(S(after[IdText(id)]->GetSubject()->GetCommonName()), "KA Test DER CA");
    EXPECT_EQ(after[IdText(other)], before[IdText(other)]);
    ExpectLikeAFreshLoad(*repository, population.printed);
  }
}

// A file changed in the clock tick in which a population examined it could
// change again within that tick and keep every field of its identity, so
// that population does not hand its object on. That holds for each file a
// certificate is loaded from: the trusted certificate, and a client's
// certificate, key and password. Only the named file is rewritten (with its
// own bytes), so the others have settled and only its change can keep the
// object from being taken over. Asserted only for rounds in which the
// file's change time shows that it was that tick.
TEST_F(CertificateCacheTest, AFileChangedInTheTickOfItsExaminationIsLoadedAgain) {
  const Guid trustedId = Guid::FromString(L"{11111111-2222-1333-8444-555555555506}");
  const Guid clientId = Guid::FromString(L"{11111111-2222-1333-8444-555555555507}");
  // An EC key without encryption loads fastest, so that rounds fit in a
  // tick also on slower builds; its password file is not empty, so that
  // rewriting it changes it.
  const test::ClientFiles& client = Set().clientEcFiles;
  struct Case {
    const char* what;
    Guid id;
    std::string changed;
  } cases[] = {
      {"trusted certificate", trustedId, TrustedPath(trustedId)},
      {"client certificate", clientId, ClientPath(clientId)},
      {"key", clientId, ClientPath(clientId, ".key.pem")},
      {"password", clientId, ClientPath(clientId, ".password")},
  };
  Repository repository = OpenRepository();
  std::string notAsserted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store().Clear();
    test::WriteFile(TrustedPath(trustedId), Set().rootCa.Pem());
    test::WriteFile(ClientPath(clientId), test::ReadFile(client.certificate));
    test::WriteFile(ClientPath(clientId, ".key.pem"), test::ReadFile(client.key));
    test::WriteFile(ClientPath(clientId, ".password"), "unused by a plain key");
    const std::string bytes = test::ReadFile(c.changed);
    WaitUntilSettled();
    ASSERT_EQ(Reload(*repository).status, kStatusOk);
    ASSERT_TRUE(repository->FindCertificate(c.id));

    bool asserted = false;
    for (int round = 0; round < 100 && !asserted; ++round) {
      WaitForTheNextTick();  // the most time left for the rewrite and the population
      RewriteInPlace(c.changed, bytes);
      Population population = Reload(*repository);
      ASSERT_EQ(population.status, kStatusOk) << population.printed;
      timespec after = StartOfIdentityTick();
      FileIdentity identity;
      ASSERT_TRUE(ReadFileIdentity(N(c.changed), identity));
      if (ChangedBefore(identity, after)) continue;  // the tick was over before the examination
      RefCountedPtr<ICertificateInfo> first = repository->FindCertificate(c.id);
      ASSERT_TRUE(first);
      Reload(*repository);
      EXPECT_NE(repository->FindCertificate(c.id).Get(), first.Get());
      asserted = true;
    }
    if (!asserted) notAsserted += std::string(notAsserted.empty() ? "" : ", ") + c.what;
  }
  // A slow machine (an emulator) may never write and examine a file within
  // one tick; the cases that did are checked above all the same.
  if (!notAsserted.empty()) GTEST_SKIP() << "no round wrote and examined within one clock tick: " << notAsserted;
}

// A changed ".password" is read again: a wrong one of the same length fails
// the key check at once, the right one loads again, a new one on a key
// without encryption is the certificate's new password.
TEST_F(CertificateCacheTest, APasswordChangedByAnotherProcessIsReadAgain) {
  Repository repository = OpenRepository();
  Guid encrypted = ImportClient(*repository, Set().clientEncryptedFiles);
  Guid plain = ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);
  auto before = Objects(*repository);
  auto held = Certificates(*repository);  // no new object can take an old one's address
  const std::string& password = Set().clientEncryptedFiles.password;

  std::string wrong(password.size(), '#');
  ASSERT_TRUE(InAnotherProcess([&] { RewriteInPlace(ClientPath(encrypted, ".password"), wrong); }));
  Population failed = Reload(*repository);
  EXPECT_EQ(failed.printed, "Failed to open private key as PEM or DER. " + ClientPath(encrypted) +
                                "\nFatal status -225788 populating " + ClientPath(encrypted) + "\n");
  EXPECT_FALSE(repository->FindCertificate(encrypted));
  EXPECT_EQ(Objects(*repository)[IdText(plain)], before[IdText(plain)]);
  ExpectLikeAFreshLoad(*repository, failed.printed);

  ASSERT_TRUE(InAnotherProcess([&] {
    RewriteInPlace(ClientPath(encrypted, ".password"), password);
    RewriteInPlace(ClientPath(plain, ".password"), "new secret");
  }));
  Population restored = Reload(*repository);
  EXPECT_EQ(restored.status, kStatusOk);
  EXPECT_EQ(restored.printed, "");
  auto after = Objects(*repository);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(S(after[IdText(encrypted)]->GetPassword()), password);
  EXPECT_NE(after[IdText(plain)], before[IdText(plain)]);
  EXPECT_EQ(S(after[IdText(plain)]->GetPassword()), "new secret");
  ExpectLikeAFreshLoad(*repository, "");
}

TEST_F(CertificateCacheTest, FilesAddedOrRemovedByAnotherProcessAreSeen) {
  Repository repository = OpenRepository();
  Guid ca = ImportCa(*repository, Set().rootCaPem);
  Guid client = ImportClient(*repository, Set().clientEncryptedFiles);
  Guid kept = ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);
  auto before = Objects(*repository);
  uint32_t used = repository->GetUsedBytes();
  struct stat st;
  ASSERT_EQ(stat(TrustedPath(ca).c_str(), &st), 0);

  Guid added = Guid::FromString(L"{11111111-2222-1333-8444-555555555502}");
  ASSERT_TRUE(InAnotherProcess([&] {
    unlink(TrustedPath(ca).c_str());
    for (const char* suffix : {".client.pem", ".key.pem", ".password"}) unlink(ClientPath(client, suffix).c_str());
    test::WriteFile(TrustedPath(added), Set().twinCaSecond.Pem());
  }));
  Population population = Reload(*repository);
  EXPECT_EQ(population.status, kStatusOk);
  auto after = Objects(*repository);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count(IdText(ca)), 0u);
  EXPECT_EQ(after.count(IdText(client)), 0u);
  EXPECT_EQ(after[IdText(kept)], before[IdText(kept)]);
  ASSERT_NE(after[IdText(added)], nullptr);
  EXPECT_NE(repository->GetUsedBytes(), used);
  ExpectLikeAFreshLoad(*repository, population.printed);
}

// What failed to load is loaded again at every population, with its
// messages and its status, and loads once its files are mended.
TEST_F(CertificateCacheTest, CertificatesThatFailedToLoadAreRetried) {
  Guid nonCa = Guid::FromString(L"{11111111-2222-1333-8444-555555555503}");
  Guid mismatched = Guid::FromString(L"{11111111-2222-1333-8444-555555555504}");
  test::WriteFile(TrustedPath(nonCa), Set().nonCa.Pem());
  test::WriteFile(ClientPath(mismatched), test::ReadFile(Set().clientEcFiles.certificate));
  test::WriteFile(ClientPath(mismatched, ".key.pem"), test::ReadFile(Set().clientRsa1024Files.key));
  test::WriteFile(ClientPath(mismatched, ".password"), "");
  const std::string expected = "I don't even have the right files to validate the key! - " + TrustedPath(nonCa) +
                               "\nFatal status -225788 populating " + ClientPath(mismatched) + "\n";
  WaitUntilSettled();

  test::CaptureStdout construction;
  Repository repository = OpenRepository();
  EXPECT_EQ(construction.Finish(), expected);
  for (int round = 0; round < 2; ++round) {
    Population population = Reload(*repository);
    EXPECT_EQ(population.status, kStatusKeyMismatch) << round;
    EXPECT_EQ(population.printed, expected) << round;
    EXPECT_TRUE(Objects(*repository).empty());
    // The non-CA's size counts although it did not load.
    EXPECT_EQ(repository->GetUsedBytes(), Set().nonCa.Pem().size());
  }

  ASSERT_TRUE(InAnotherProcess(
      [&] { Replace(ClientPath(mismatched, ".key.pem"), test::ReadFile(Set().clientEcFiles.key)); }));
  Population mended = Reload(*repository);
  EXPECT_EQ(mended.status, kStatusOk);
  EXPECT_EQ(mended.printed, "I don't even have the right files to validate the key! - " + TrustedPath(nonCa) + "\n");
  EXPECT_TRUE(repository->FindCertificate(mismatched));
  ExpectLikeAFreshLoad(*repository, mended.printed);
}

// A certificate whose validity start cannot be converted loads, with a
// message; every population loads it again so that the message comes as
// it always did.
TEST_F(CertificateCacheTest, ACertificateWhoseLoadPrintsIsLoadedEveryTime) {
  test::TestCertificate odd = OddStartCa();
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555505}");
  odd.Write(TrustedPath(id));
  WaitUntilSettled();

  test::CaptureStdout construction;
  Repository repository = OpenRepository();
  EXPECT_EQ(construction.Finish(), "Failed to convert to asn1 generalized time\n");
  ASSERT_TRUE(repository->FindCertificate(id));
  EXPECT_TRUE(repository->FindCertificate(id)->GetValidFrom().IsEmpty());
  for (int round = 0; round < 2; ++round) {
    RefCountedPtr<ICertificateInfo> keep = repository->FindCertificate(id);
    Population population = Reload(*repository);
    EXPECT_EQ(population.status, kStatusOk);
    EXPECT_EQ(population.printed, "Failed to convert to asn1 generalized time\n") << round;
    EXPECT_NE(Objects(*repository)[IdText(id)], keep.Get()) << round;
  }
}

// The checks of the companions and of the names run at every population,
// also for certificates whose objects were taken over.
// A population that raised has examined only part of the store: the next
// one examines every file again, although nothing changed in between.
TEST_F(CertificateCacheTest, AfterAPopulationThatRaisedEveryFileIsExaminedAgain) {
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555502}");
  std::string path = TrustedPath(id);
  std::string replacement;
  Repository repository = OverOneSettledCa(id, replacement);

  Guid orphan = Guid::FromString(L"{11111111-2222-1333-8444-555555555503}");
  InAnotherProcess([&] {
    RewriteInPlace(path, replacement);
    test::WriteFile(ClientPath(orphan), Set().clientEc.Pem());  // without its key
  });
  for (int round = 0; round < 2; ++round) {
    repository->Lock();
    EXPECT_THROW(repository->Populate(), tav::osdep::PosixError) << round;
    repository->Unlock();
    RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
    ASSERT_TRUE(found) << round;
    EXPECT_EQ(S(found->GetSubject()->GetCommonName()), "KA Test DER CA") << round;
  }
}

// A child process that populates with the repository it inherited leaves
// its parent's view of changes alone.
TEST_F(CertificateCacheTest, AChildsPopulationDoesNotHideChangesFromItsParent) {
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555504}");
  std::string path = TrustedPath(id);
  std::string replacement;
  Repository repository = OverOneSettledCa(id, replacement);
  Reload(*repository);

  InAnotherProcess([&] {
    RewriteInPlace(path, replacement);
    Reload(*repository);
  });
  Population population = Reload(*repository);
  EXPECT_EQ(population.status, kStatusOk);
  EXPECT_EQ(S(repository->FindCertificate(id)->GetSubject()->GetCommonName()), "KA Test DER CA");
  ExpectLikeAFreshLoad(*repository, population.printed);
}

TEST_F(CertificateCacheTest, MissingCompanionsAndBadNamesStillRaise) {
  Repository repository = OpenRepository();
  Guid client = ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);

  std::string key = ClientPath(client, ".key.pem");
  std::string bytes = test::ReadFile(key);
  ASSERT_TRUE(InAnotherProcess([&] { unlink(key.c_str()); }));
  for (int round = 0; round < 2; ++round) {
    repository->Lock();
    try {
      repository->Populate();
      ADD_FAILURE() << "a population without the key of " << IdText(client);
    } catch (const tav::osdep::PosixError& error) {
      EXPECT_EQ(error.OSErrorCode(), ENOENT);
    }
    repository->Unlock();
  }
  test::WriteFile(key, bytes);
  EXPECT_EQ(Reload(*repository).status, kStatusOk);
  EXPECT_TRUE(repository->FindCertificate(client));

  test::WriteFile(Store().Trusted() + "cert.ca.pem", Set().rootCa.Pem());
  for (int round = 0; round < 2; ++round) {
    repository->Lock();
    EXPECT_THROW(repository->Populate(), tav::exception::BadGuidString) << round;
    repository->Unlock();
  }
}

// After the process changes its user, files it could load before may not
// open any more (and the other way round): nothing is taken over then.
TEST_F(CertificateCacheTest, NothingIsTakenOverAfterTheProcessChangedItsUser) {
  Repository repository = OpenRepository();
  Guid client = ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);
  ASSERT_TRUE(repository->FindCertificate(client));

  // nobody may list the client directory and examine its files, but not
  // read the password file (mode 0600, root's).
  std::vector<std::pair<std::string, mode_t>> opened;
  std::string directory = Store().Client();
  for (size_t slash = directory.find('/', 1); slash != std::string::npos; slash = directory.find('/', slash + 1)) {
    std::string prefix = directory.substr(0, slash);
    struct stat st;
    ASSERT_EQ(stat(prefix.c_str(), &st), 0);
    if ((st.st_mode & 0055) == 0055) continue;
    opened.emplace_back(prefix, st.st_mode & 07777);
    ASSERT_EQ(chmod(prefix.c_str(), (st.st_mode & 07777) | 0055), 0);
  }
  int status = test::RunAsNobody([&] {
    test::CaptureStdout capture;
    repository->Lock();
    int32_t result = repository->Populate();
    repository->Unlock();
    std::string printed = capture.Finish();
    std::string expected = "Failed to open file '" + ClientPath(client, ".password") +
                           "'\nFatal status -375100 populating " + ClientPath(client) + "\n";
    return result == kStatusGeneralFailure && Certificates(*repository).empty() && printed == expected ? 0 : 1;
  });
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) chmod(it->first.c_str(), it->second);
  EXPECT_EQ(test::ExitCode(status), 0);
}

// A caller may load a listed object again with other files. The next
// population must not take that object over: the certificate stays
// findable and removable under its identifier, and its hash link keeps
// pointing into the store.
TEST_F(CertificateCacheTest, AListedObjectThatACallerLoadedAgainIsLoadedAfresh) {
  Repository repository = OpenRepository();
  Guid root = ImportCa(*repository, Set().rootCaPem);
  WaitUntilSettled();
  Reload(*repository);
  RefCountedPtr<ICertificateInfo> listed = repository->FindCertificate(root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->LoadForImport(N(Set().twinCaFirstPem), tav::NarrowString(), tav::NarrowString()), kStatusOk);

  ImportCa(*repository, Set().twinCaSecondPem);
  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(root);
  ASSERT_TRUE(found);
  EXPECT_NE(found, listed);
  EXPECT_EQ(S(found->GetCertificatePath()), TrustedPath(root));
  EXPECT_EQ(S(found->GetSubject()->GetCommonName()), "KA Test Root CA");
  for (const std::string& name : ListNames(Store().Trusted())) {
    std::string target = LinkTarget(Store().Trusted() + name);
    if (!target.empty()) {
      EXPECT_EQ(target.rfind(Store().Trusted(), 0), 0u) << name << " -> " << target;
    }
  }

  EXPECT_EQ(repository->RemoveCertificate(root), kStatusOk);
  EXPECT_FALSE(PathExists(TrustedPath(root)));
  EXPECT_FALSE(repository->FindCertificate(root));
  ExpectLikeAFreshLoad(*repository, "");
}

// The same for a client certificate that a caller loaded from the store
// again under another key: the cache must not keep the changed object.
TEST_F(CertificateCacheTest, AListedClientLoadedAgainFromOtherFilesIsLoadedAfresh) {
  Repository repository = OpenRepository();
  Guid client = ImportClient(*repository, Set().clientEcFiles);
  WaitUntilSettled();
  Reload(*repository);
  RefCountedPtr<ICertificateInfo> listed = repository->FindCertificate(client);
  ASSERT_TRUE(listed);
  const test::ClientFiles& other = Set().clientRsa1024Files;
  ASSERT_EQ(listed->LoadForImport(N(other.certificate), N(other.key), N(other.password)), kStatusOk);

  EXPECT_EQ(Reload(*repository).status, kStatusOk);
  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(client);
  ASSERT_TRUE(found);
  EXPECT_EQ(S(found->GetKeyPath()), ClientPath(client, ".key.pem"));
  ExpectLikeAFreshLoad(*repository, "");
}

// A repository whose next identifier a test chooses, so that an import
// lands first, last or between the listed names.
class ChosenIdRepository : public tCertificateRepository {
public:
  void Choose(const wchar_t* id) { next_ = id; }
  void GenerateUniqueId(Guid& out) override {
    if (next_ == nullptr) return tCertificateRepository::GenerateUniqueId(out);
    out = Guid::FromString(WideString(next_));
    next_ = nullptr;
  }

private:
  const wchar_t* next_ = nullptr;
};

// The process's own imports and removals, at every place of the list,
// settled or within one tick of each other, beside a certificate that
// every population loads again: each leaves the list, bytes and messages
// of a population of everything, and the untouched objects stay.
TEST_F(CertificateCacheTest, OwnChangesAtEveryPlaceOfTheListAreSeenAsAFreshLoadSeesThem) {
  const std::string printing = "Failed to convert to asn1 generalized time\n";
  test::TestCertificate odd = OddStartCa();
  Guid oddId = Guid::FromString(L"{80000000-2222-1333-8444-555555555505}");
  odd.Write(TrustedPath(oddId));
  WaitUntilSettled();
  RefCountedPtr<ChosenIdRepository> repository;
  {
    test::CaptureStdout construction;
    repository = new ChosenIdRepository();
    EXPECT_EQ(construction.Finish(), printing);
  }
  auto importCa = [&](const wchar_t* id, const std::string& source) {
    repository->Choose(id);
    Guid stored;
    EXPECT_EQ(repository->AddTrustedCertificate(N(source), stored), kStatusOk) << source;
  };
  auto importClient = [&](const wchar_t* id, const test::ClientFiles& files) {
    repository->Choose(id);
    Guid stored;
    EXPECT_EQ(repository->AddClientCertificate(N(files.certificate), N(files.key), N(files.password), stored),
              kStatusOk)
        << files.certificate;
  };
  auto remove = [&](const wchar_t* id) {
    EXPECT_EQ(repository->RemoveCertificate(Guid::FromString(WideString(id))), kStatusOk);
  };
  const wchar_t* firstCa = L"{00000000-0000-1000-8000-000000000001}";
  const wchar_t* lastCa = L"{ffffffff-ffff-1fff-8fff-fffffffffff1}";
  const wchar_t* firstClient = L"{00000000-0000-1000-8000-000000000002}";
  const wchar_t* lastClient = L"{ffffffff-ffff-1fff-8fff-fffffffffff2}";
  const struct {
    const char* step;
    bool settle;
    std::function<void()> change;
  } steps[] = {
      {"a CA", true, [&] { importCa(nullptr, Set().rootCaPem); }},
      {"a client", false, [&] { importClient(nullptr, Set().clientEcFiles); }},
      {"a CA first", true, [&] { importCa(firstCa, Set().twinCaFirstPem); }},
      {"a CA last, within the tick", false, [&] { importCa(lastCa, Set().twinCaSecondPem); }},
      {"a client first", true, [&] { importClient(firstClient, Set().clientEncryptedFiles); }},
      {"a client last", false, [&] { importClient(lastClient, Set().clientRsa1024Files); }},
      {"a client in between", true, [&] { importClient(nullptr, Set().clientEcFiles); }},
      {"the first CA removed", true, [&] { remove(firstCa); }},
      {"the last client removed", false, [&] { remove(lastClient); }},
      {"the last CA removed", true, [&] { remove(lastCa); }},
      {"the first client removed", false, [&] { remove(firstClient); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    test::CaptureStdout printed;
    if (step.settle) {
      // Everything but the odd CA is cached then.
      WaitUntilSettled();
      Reload(*repository);
    }
    auto before = Objects(*repository);
    step.change();
    // Each population prints the odd CA's message.
    EXPECT_EQ(printed.Finish().find(printing), 0u);
    auto after = Objects(*repository);
    for (const auto& [id, object] : after) {
      auto old = before.find(id);
      if (old != before.end() && id != IdText(oddId) && step.settle) {
        EXPECT_EQ(object, old->second) << id;
      }
    }
    ExpectLikeAFreshLoad(*repository, printing);
  }
}

// A certificate that the last population could not cache is loaded again by
// the next one, also when that one looks only at this process's changes: a
// rewrite that the watch cannot see (through a hard link from elsewhere)
// then fails it as it fails a fresh load, its bytes still counted, and as
// the last listed certificate its status is the population's.
TEST_F(CertificateCacheTest, ACertificateLoadedAgainEveryTimeFailsAsInAFreshLoad) {
  const std::string printing = "Failed to convert to asn1 generalized time\n";
  test::TestCertificate odd = OddStartCa();
  Guid oddId = Guid::FromString(L"{ffffffff-2222-1333-8444-555555555506}");
  std::string oddPath = TrustedPath(oddId);
  odd.Write(oddPath);
  WaitUntilSettled();
  Repository repository;
  {
    test::CaptureStdout construction;
    repository = OpenRepository();
  }
  {
    test::CaptureStdout printed;
    Guid first;
    EXPECT_EQ(repository->AddTrustedCertificate(N(Set().rootCaPem), first), kStatusOk);
    EXPECT_EQ(printed.Finish(), printing + printing);
  }
  std::string elsewhere = Source("odd-link.ca.pem");
  unlink(elsewhere.c_str());
  ASSERT_EQ(link(oddPath.c_str(), elsewhere.c_str()), 0) << std::strerror(errno);
  RewriteInPlace(elsewhere, Set().nonCa.Pem());
  unlink(elsewhere.c_str());

  Population population = Reload(*repository);
  const std::string failure = "I don't even have the right files to validate the key! - " + oddPath + "\n";
  EXPECT_EQ(population.printed, failure);
  EXPECT_FALSE(repository->FindCertificate(oddId));
  ExpectLikeAFreshLoad(*repository, failure);
  test::CaptureStdout fresh;
  Repository other = OpenRepository();
  Population again = Reload(*other);
  fresh.Finish();
  EXPECT_NE(again.status, kStatusOk);
  EXPECT_EQ(population.status, again.status);
}

// An import whose files were still in their clock tick when its population
// examined them is not cached: the next population, though it looks only at
// this process's changes, loads it again, and so sees a rewrite that the
// watch cannot see (through a hard link from elsewhere).
TEST_F(CertificateCacheTest, AnImportWithinOneTickIsLoadedAgainByTheNextPopulation) {
  Repository repository = OpenRepository();
  std::string elsewhere = Source("imported-link.ca.pem");
  bool asserted = false;
  for (int round = 0; round < 100 && !asserted; ++round) {
    Store().Clear();
    WaitForTheNextTick();  // the most time left for the import
    Guid imported = ImportCa(*repository, Set().rootCaPem);
    timespec after = StartOfIdentityTick();
    FileIdentity identity;
    ASSERT_TRUE(ReadFileIdentity(N(TrustedPath(imported)), identity));
    if (ChangedBefore(identity, after)) continue;  // the tick was over before the examination
    unlink(elsewhere.c_str());
    ASSERT_EQ(link(TrustedPath(imported).c_str(), elsewhere.c_str()), 0) << std::strerror(errno);
    RewriteInPlace(elsewhere, Set().derCa.Pem());
    unlink(elsewhere.c_str());
    ImportCa(*repository, Set().twinCaFirstPem);
    RefCountedPtr<ICertificateInfo> reloaded = repository->FindCertificate(imported);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(S(reloaded->GetSubject()->GetCommonName()), "KA Test DER CA");
    ExpectLikeAFreshLoad(*repository, "");
    asserted = true;
  }
  // A slow machine (an emulator) may never import within one tick.
  if (!asserted) GTEST_SKIP() << "no import wrote and examined its file within one clock tick";
}

// The lookup by place against the plain lookup by path: two caches go
// through the same populations, one told each entry's place in it and one
// not, and must answer alike, and as expected, at every entry.
TEST(CertificateCacheLookup, ThePlaceOfAnEntryFindsWhatItsPathFinds) {
  struct Step {
    const char* what;
    std::vector<std::string> paths;
    const char* expected;  // per path: h found, m not found
    bool swept = true;  // false: cut short by an exception, no Sweep
  };
  const std::string one = "/s/one/";
  const std::string two = "/s/two/";  // as long as `one`
  const std::vector<Step> steps = {
      {"first population", {one + "a", one + "b", one + "c", one + "d"}, "mmmm"},
      {"the same again", {one + "a", one + "b", one + "c", one + "d"}, "hhhh"},
      {"one added in front", {one + "_", one + "a", one + "b", one + "c", one + "d"}, "mhhhh"},
      {"one gone from the middle", {one + "_", one + "a", one + "c", one + "d"}, "hhhh"},
      {"two exchanged", {one + "_", one + "c", one + "a", one + "d"}, "hhhh"},
      {"a file changed (a*)", {one + "_", one + "c", one + "a*", one + "d"}, "hhmh"},
      {"a name in the place of one that differs in case only", {one + "_", one + "C", one + "a*", one + "d"}, "hmhh"},
      {"the name dropped last time is back", {one + "_", one + "c", one + "a*", one + "d"}, "hmhh"},
      {"the same name in another directory", {two + "_", one + "c", one + "a*", one + "d"}, "mhhh"},
      {"cut short", {two + "_", one + "c"}, "hh", false},
      {"after the cut", {two + "_", one + "c", one + "a*", one + "d"}, "hhhh"},
      {"offered outside a population (e), one dropped", {two + "_", one + "e", one + "c", one + "a*"}, "hhhh"},
      {"the dropped one back", {two + "_", one + "e", one + "c", one + "a*", one + "d"}, "hhhhm"},
      {"cleared", {two + "_", one + "e", one + "c", one + "a*", one + "d"}, "mmmmm"},
  };
  // A path's files; "*" marks a changed certificate file.
  auto filesOf = [](const std::string& path) {
    CertificateCache::Files files;
    files.certificate.device = 1;
    files.certificate.inode = std::hash<std::string>()(path.substr(0, path.find('*')));
    files.certificate.size = path.find('*') == std::string::npos ? 1 : 2;
    return files;
  };
  auto fresh = [] {
    auto* info = new tCertificateInfo();
    return CertificateCache::Loaded{RefCountedPtr<ICertificateInfo>(info), info};
  };
  CertificateCache placed;
  CertificateCache plain;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.paths.size(), std::strlen(step.expected));
    if (std::string(step.what) == "cleared") {
      placed.Clear();
      plain.Clear();
    }
    if (std::string(step.what).find("(e)") != std::string::npos) {
      CertificateCache::Loaded offered = fresh();
      placed.Add(N(one + "e"), filesOf(one + "e"), offered);
      plain.Add(N(one + "e"), filesOf(one + "e"), offered);
    }
    for (size_t i = 0; i < step.paths.size(); ++i) {
      std::string path = step.paths[i].substr(0, step.paths[i].find('*'));
      CertificateCache::Files files = filesOf(step.paths[i]);
      CertificateCache::Loaded byPlace = placed.Find(N(path), files, i);
      CertificateCache::Loaded byPath = plain.Find(N(path), files);
      EXPECT_EQ(byPlace.info, byPath.info) << path;
      EXPECT_EQ(byPath.info != nullptr, step.expected[i] == 'h') << path;
      CertificateCache::Loaded loaded = fresh();
      if (!byPlace.info) placed.Add(N(path), files, loaded, i);
      if (!byPath.info) plain.Add(N(path), files, loaded);
    }
    if (step.swept) {
      placed.Sweep();
      plain.Sweep();
    }
  }
}

}  // namespace
}  // namespace ka::credbox
