// 64-bit file interfaces on the 32-bit target: sparse 4 GiB sources, and the
// host file system's inode numbers beyond 32 bits.
#define _FILE_OFFSET_BITS 64

#include "store/certificate_repository.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <pwd.h>
#include <openssl/ssl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/openssl_handles.h"
#include "store/store_files.h"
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
using tav::NarrowString;
using tav::RefCountedPtr;
using tav::WideString;

constexpr char kFixedId[] = "{0A1B2C3D-4E5F-1A2B-8C3D-4E5F6A7B8C9D}";

std::string HashLink(uint32_t hash, unsigned counter) {
  char name[20];
  std::snprintf(name, sizeof name, "%08x.%u", hash, counter);
  return name;
}

// Writes `pem` after enough junk lines (which PEM readers skip) that the file
// has exactly `size` bytes.
void WritePadded(const std::string& path, const std::string& pem, size_t size) {
  std::string padding;
  size_t missing = size - pem.size();
  while (padding.size() < missing) {
    size_t line = std::min<size_t>(64, missing - padding.size());
    padding.append(line - 1, 'x');
    padding += '\n';
  }
  test::WriteFile(path, padding + pem);
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// A repository whose new identifiers are all one fixed value, so that a test
// can plant files under the names an import will use.
class FixedIdRepository : public tCertificateRepository {
public:
  void GenerateUniqueId(Guid& out) override { out = Guid::FromString(WideString(kFixedId)); }
};

class RepositoryTest : public StoreTest {
protected:
  static std::string TrustedPath(const Guid& id) { return Store().Trusted() + IdText(id) + ".ca.pem"; }
  static std::string ClientPath(const Guid& id, const char* suffix = ".client.pem") {
    return Store().Client() + IdText(id) + suffix;
  }

  // Imports and expects success without any message.
  static Guid ImportCa(tCertificateRepository& repository, const std::string& source) {
    Guid id;
    test::CaptureStdout capture;
    EXPECT_EQ(repository.AddTrustedCertificate(N(source), id), kStatusOk) << source;
    EXPECT_EQ(capture.Finish(), "") << source;
    return id;
  }
  static Guid ImportClient(tCertificateRepository& repository, const test::ClientFiles& files) {
    Guid id;
    test::CaptureStdout capture;
    EXPECT_EQ(repository.AddClientCertificate(N(files.certificate), N(files.key), N(files.password), id),
              kStatusOk)
        << files.certificate;
    EXPECT_EQ(capture.Finish(), "") << files.certificate;
    return id;
  }

private:
};

// ---------------------------------------------------------------------------
// Construction and population

TEST_F(RepositoryTest, EmptyStoreLoadsEmpty) {
  test::CaptureStdout capture;
  Repository repository = OpenRepository();
  EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd());
  EXPECT_EQ(repository->GetUsedBytes(), 0u);
  repository->Lock();
  EXPECT_EQ(repository->Populate(), kStatusOk);
  repository->Unlock();
  EXPECT_EQ(repository->GetInterfaceLibrary(), nullptr);
  EXPECT_EQ(capture.Finish(), "");
  // The decoy beside the public directory was not listed.
  EXPECT_FALSE(repository->FindCertificate(Guid::FromString(L"{11111111-2222-1333-8444-555555555555}")));
}

TEST_F(RepositoryTest, DirectoriesAreTheProcessStore) {
  Repository repository = OpenRepository();
  EXPECT_EQ(S(repository->GetTrustedDirectory()), Store().Trusted());
  EXPECT_EQ(S(repository->GetClientDirectory()), Store().Client());
  EXPECT_EQ(S(repository->GetPacDirectory()), Store().Pac());
}

TEST_F(RepositoryTest, OnlyExactSuffixesAreLoaded) {
  std::string pem = Set().rootCa.Pem();
  for (const char* name : {"x.ca.pem.bak", "X.CA.PEM", ".hidden.ca.pem", "{11111111-2222-1333-8444-555555555555}.CA.PEM"})
    test::WriteFile(Store().Trusted() + name, pem);
  for (const char* name : {"y.client.pem.old", ".hidden.client.pem", "z.CLIENT.PEM"})
    test::WriteFile(Store().Client() + name, pem);
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555557}");
  test::WriteFile(TrustedPath(id), pem);

  test::CaptureStdout capture;
  Repository repository = OpenRepository();
  EXPECT_EQ(capture.Finish(), "");
  auto certificates = Certificates(*repository);
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0]->GetId(), id);
  EXPECT_EQ(S(certificates[0]->GetCertificatePath()), TrustedPath(id));
  EXPECT_EQ(repository->GetUsedBytes(), pem.size());
}

TEST_F(RepositoryTest, ListHoldsTrustedThenClientCertificatesInNameOrder) {
  Repository repository = OpenRepository();
  Guid client = ImportClient(*repository, Set().clientEcFiles);
  Guid second = ImportCa(*repository, Set().twinCaSecondPem);
  Guid first = ImportCa(*repository, Set().twinCaFirstPem);
  std::vector<Guid> trusted = {first, second};
  std::sort(trusted.begin(), trusted.end(), [](const Guid& a, const Guid& b) { return IdText(a) < IdText(b); });

  Repository reopened = OpenRepository();
  auto certificates = Certificates(*reopened);
  ASSERT_EQ(certificates.size(), 3u);
  EXPECT_EQ(certificates[0]->GetId(), trusted[0]);
  EXPECT_EQ(certificates[1]->GetId(), trusted[1]);
  EXPECT_EQ(certificates[2]->GetId(), client);
  EXPECT_EQ(certificates[2]->GetType(), kCertificateTypeClient);
  size_t expected = FileSize(TrustedPath(first)) + FileSize(TrustedPath(second)) + FileSize(ClientPath(client)) +
                    FileSize(ClientPath(client, ".key.pem")) + FileSize(ClientPath(client, ".password"));
  EXPECT_EQ(reopened->GetUsedBytes(), expected);
}

// Files written in a scrambled order (directories list them in an order of
// their own) are listed in name order.
TEST_F(RepositoryTest, ListIsInNameOrderWhateverOrderTheFilesWereWritten) {
  const char* const ids[] = {
      "{B0000000-0000-1000-8000-000000000000}", "{00000000-0000-1000-8000-00000000000F}",
      "{F0000000-0000-1000-8000-000000000000}", "{0000000A-0000-1000-8000-000000000000}",
      "{A0000000-0000-1000-8000-000000000000}", "{00000000-0000-1000-8000-000000000001}",
      "{C0000000-0000-1000-8000-000000000000}", "{50000000-0000-1000-8000-000000000000}",
      "{0000000B-0000-1000-8000-000000000000}", "{10000000-0000-1000-8000-000000000000}",
      "{E0000000-0000-1000-8000-000000000000}", "{90000000-0000-1000-8000-000000000000}",
  };
  std::string pem = Set().rootCa.Pem();
  for (const char* id : ids) test::WriteFile(Store().Trusted() + id + ".ca.pem", pem);
  std::vector<std::string> sorted(std::begin(ids), std::end(ids));
  std::sort(sorted.begin(), sorted.end());

  Repository repository = OpenRepository();
  std::vector<std::string> listed;
  for (const auto& certificate : Certificates(*repository)) listed.push_back(IdText(certificate->GetId()));
  EXPECT_EQ(listed, sorted);
}

TEST_F(RepositoryTest, FailingTrustedCertificateIsLeftOutButCounted) {
  // A non-CA certificate in the trusted directory goes through the key check
  // of a client certificate without a key.
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555558}");
  test::WriteFile(TrustedPath(id), Set().nonCa.Pem());

  test::CaptureStdout capture;
  Repository repository = OpenRepository();
  EXPECT_EQ(capture.Finish(),
            "I don't even have the right files to validate the key! - " + TrustedPath(id) + "\n");
  EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd());
  EXPECT_EQ(repository->GetUsedBytes(), Set().nonCa.Pem().size());

  test::CaptureStdout again;
  repository->Lock();
  EXPECT_EQ(repository->Populate(), kStatusBadKey);
  repository->Unlock();
  again.Finish();
}

TEST_F(RepositoryTest, FailingClientCertificateIsReportedAndNotCounted) {
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-555555555559}");
  test::WriteFile(ClientPath(id), Set().clientEc.Pem());
  test::WriteFile(ClientPath(id, ".key.pem"), test::ReadFile(Set().clientRsa1024Files.key));  // not its key
  test::WriteFile(ClientPath(id, ".password"), "");

  test::CaptureStdout capture;
  Repository repository = OpenRepository();
  EXPECT_EQ(capture.Finish(), "Fatal status -225788 populating " + ClientPath(id) + "\n");
  EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd());
  EXPECT_EQ(repository->GetUsedBytes(), 0u);
}

TEST_F(RepositoryTest, ClientCertificateWithoutItsKeyFailsTheWholeLoad) {
  Guid id = Guid::FromString(L"{11111111-2222-1333-8444-55555555555A}");
  test::WriteFile(ClientPath(id), Set().clientEc.Pem());
  EXPECT_THROW(OpenRepository(), tav::osdep::PosixError);
  EXPECT_TRUE(StoreMutexIsFree());
}

TEST_F(RepositoryTest, StoredNameThatIsNoIdentifierFailsTheWholeLoad) {
  test::WriteFile(Store().Trusted() + "cert.ca.pem", Set().rootCa.Pem());
  EXPECT_THROW(OpenRepository(), tav::exception::BadGuidString);
  EXPECT_TRUE(StoreMutexIsFree());
}

// When OpenSSL cannot make a context, the repository says so and initialises
// it. Runs in a child, whose default OpenSSL library context offers nothing.
TEST_F(RepositoryTest, OpensslThatCannotMakeAContextIsInitialised) {
  int status = test::RunInChild([] {
    OSSL_LIB_CTX* empty = OSSL_LIB_CTX_new();
    if (!empty || !OSSL_PROVIDER_load(empty, "null")) return 2;
    OSSL_LIB_CTX_set0_default(empty);
    if (SSL_CTX* context = SSL_CTX_new(TLS_method())) {
      SSL_CTX_free(context);
      return 3;  // the seam did not work; nothing to test
    }
    test::CaptureStdout capture;
    Repository repository = OpenRepository();
    return capture.Finish() == "Initializing OpenSSL in cert repository" ? 0 : 1;
  });
  if (test::ExitCode(status) == 3) GTEST_SKIP() << "OpenSSL still made a context without providers";
  EXPECT_EQ(test::ExitCode(status), 0);
}

// ---------------------------------------------------------------------------
// Trusted imports

TEST_F(RepositoryTest, PemCaIsStoredByteForByteAndLinked) {
  Repository repository = OpenRepository();
  Guid id = ImportCa(*repository, Set().rootCaPem);
  EXPECT_FALSE(id.IsNull());
  EXPECT_EQ(test::ReadFile(TrustedPath(id)), test::ReadFile(Set().rootCaPem));

  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.Get(), repository->CertificatesBegin()->Get());
  EXPECT_EQ(found->GetType(), kCertificateTypeTrusted);
  EXPECT_EQ(found->GetCertificateFormat(), kFileFormatPem);
  std::string link = HashLink(found->GetSubjectNameHash(), 0);
  EXPECT_EQ(ListNames(Store().Trusted()), (std::vector<std::string>{link, IdText(id) + ".ca.pem"}));
  EXPECT_EQ(LinkTarget(Store().Trusted() + link), TrustedPath(id));
  EXPECT_EQ(repository->GetUsedBytes(), FileSize(Set().rootCaPem));
}

TEST_F(RepositoryTest, DerCaIsStoredAsTrustedPem) {
  Repository repository = OpenRepository();
  Guid id = ImportCa(*repository, Set().derCaDer);
  std::string stored = test::ReadFile(TrustedPath(id));
  EXPECT_EQ(stored.rfind("-----BEGIN TRUSTED CERTIFICATE-----\n", 0), 0u);
  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetCertificateFormat(), kFileFormatPem);
  EXPECT_EQ(found->GetSubjectNameHash(), Set().derCa.SubjectHash());
  EXPECT_TRUE(PathExists(Store().Trusted() + HashLink(found->GetSubjectNameHash(), 0)));
  // The budget counts what the store holds, not the DER source.
  EXPECT_EQ(repository->GetUsedBytes(), stored.size());
}

TEST_F(RepositoryTest, RelativeSourceWorksForDerOnly) {
  Repository repository = OpenRepository();
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(Source("").c_str()), 0);
  Guid derId;
  Guid pemId;
  test::CaptureStdout capture;
  int32_t der = repository->AddTrustedCertificate("der-ca.der", derId);
  int32_t pem = repository->AddTrustedCertificate("root-ca.pem", pemId);
  std::string printed = capture.Finish();
  ASSERT_EQ(chdir(previous), 0);

  EXPECT_EQ(der, kStatusOk);
  EXPECT_EQ(pem, kStatusCopyFailed);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(repository->FindCertificate(derId));
  EXPECT_FALSE(PathExists(TrustedPath(pemId)));
  EXPECT_EQ(Certificates(*repository).size(), 1u);
}

// The second certificate block under the older PEM name.
std::string WithOldBlockName(std::string pem) {
  for (const char* line : {"-----BEGIN ", "-----END "}) {
    size_t at = pem.find(std::string(line) + "CERTIFICATE-----");
    if (at != std::string::npos) pem.insert(at + std::strlen(line), "X509 ");
  }
  return pem;
}

TEST_F(RepositoryTest, TrustedImportRefusals) {
  test::WriteFile(Source("garbage.pem"), "neither PEM nor DER");
  test::WriteFile(Source("two-cas.pem"), Set().rootCa.Pem() + Set().twinCaFirst.Pem());
  test::WriteFile(Source("ca-and-leaf.pem"), Set().rootCa.Pem() + Set().leaf.Pem());
  test::WriteFile(Source("ca-and-old-block.pem"), Set().rootCa.Pem() + WithOldBlockName(Set().derCa.Pem()));
  struct Case {
    std::string source;
    int32_t status;
    std::string message;
  } cases[] = {
      // The key check of the certificate that is no CA speaks first.
      {Set().nonCaPem, kStatusWrongCertificateType,
       "I don't even have the right files to validate the key! - " + Set().nonCaPem +
           "\nClient certificate specified in Trusted certificate method!\n"},
      {Set().clientEcFiles.certificate, kStatusWrongCertificateType,
       "I don't even have the right files to validate the key! - " + Set().clientEcFiles.certificate +
           "\nClient certificate specified in Trusted certificate method!\n"},
      {Source("garbage.pem"), kStatusBadCertificate, "Failed to parse DER file at '" + Source("garbage.pem") + "'\n"},
      {Source("two-cas.pem"), kStatusBadCertificate,
       "Trusted certificate file '" + Source("two-cas.pem") + "' holds more than one certificate\n"},
      {Source("ca-and-leaf.pem"), kStatusBadCertificate,
       "Trusted certificate file '" + Source("ca-and-leaf.pem") + "' holds more than one certificate\n"},
      {Source("ca-and-old-block.pem"), kStatusBadCertificate,
       "Trusted certificate file '" + Source("ca-and-old-block.pem") + "' holds more than one certificate\n"},
  };
  Repository repository = OpenRepository();
  for (const Case& c : cases) {
    Guid id;
    test::CaptureStdout capture;
    EXPECT_EQ(repository->AddTrustedCertificate(N(c.source), id), c.status) << c.source;
    EXPECT_EQ(capture.Finish(), c.message) << c.source;
    EXPECT_TRUE(id.IsNull()) << c.source;
  }
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());

  Guid id;
  EXPECT_THROW(repository->AddTrustedCertificate(N(Source("missing.pem")), id), tav::osdep::PosixError);
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());
}

TEST_F(RepositoryTest, CasWithOneSubjectAreNumberedAndStaleLinksGo) {
  Repository repository = OpenRepository();
  uint32_t hash = Set().twinCaFirst.SubjectHash();
  ASSERT_EQ(hash, Set().twinCaSecond.SubjectHash());
  // A regular file with a link's name stays and its number is skipped;
  // symbolic links with a link's name go, others stay.
  test::WriteFile(Store().Trusted() + HashLink(hash, 0), "not a link");
  ASSERT_EQ(symlink("/nonexistent", (Store().Trusted() + "deadbeef.0").c_str()), 0);
  ASSERT_EQ(symlink(Set().rootCaPem.c_str(), (Store().Trusted() + ".hidden-link").c_str()), 0);

  Guid first = ImportCa(*repository, Set().twinCaFirstPem);
  Guid second = ImportCa(*repository, Set().twinCaSecondPem);
  auto certificates = Certificates(*repository);
  ASSERT_EQ(certificates.size(), 2u);
  std::vector<std::string> expected = {HashLink(hash, 0), HashLink(hash, 1), HashLink(hash, 2), ".hidden-link",
                                       IdText(first) + ".ca.pem", IdText(second) + ".ca.pem"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListNames(Store().Trusted()), expected);
  EXPECT_EQ(test::ReadFile(Store().Trusted() + HashLink(hash, 0)), "not a link");
  // Numbered in list order, which is name order.
  EXPECT_EQ(LinkTarget(Store().Trusted() + HashLink(hash, 1)), S(certificates[0]->GetCertificatePath()));
  EXPECT_EQ(LinkTarget(Store().Trusted() + HashLink(hash, 2)), S(certificates[1]->GetCertificatePath()));
}

TEST_F(RepositoryTest, ImportNeverRemovesATrustedFileItDidNotCreate) {
  RefCountedPtr<FixedIdRepository> repository(new FixedIdRepository());
  Guid id = Guid::FromString(WideString(kFixedId));
  struct Case {
    std::string source;
    int32_t status;
    std::string message;
  } cases[] = {
      {Set().rootCaPem, kStatusCopyFailed, ""},
      {Set().rootCaDer, kStatusBadCertificate, "Failed to open PEM file for write at '" + TrustedPath(id) + "'\n"},
  };
  // The import's population, which gives the store's current total, loads
  // the planted file first and says that it is no certificate.
  const std::string plantedFails = "Failed to parse DER file at '" + TrustedPath(id) + "'\n";
  for (const Case& c : cases) {
    test::WriteFile(TrustedPath(id), "planted");
    Guid out;
    test::CaptureStdout capture;
    EXPECT_EQ(repository->AddTrustedCertificate(N(c.source), out), c.status) << c.source;
    EXPECT_EQ(capture.Finish(), plantedFails + c.message) << c.source;
    EXPECT_EQ(out, id);
    EXPECT_EQ(test::ReadFile(TrustedPath(id)), "planted") << c.source;
    EXPECT_EQ(ListNames(Store().Trusted()), std::vector<std::string>{IdText(id) + ".ca.pem"});
  }
}

// A client certificate without its key appears in the store while an
// import runs, after the population that judged its budget: the import's
// reload trips over it.
class StrayPlantingRepository : public tCertificateRepository {
public:
  explicit StrayPlantingRepository(std::string strayPath) : strayPath_(std::move(strayPath)) {}
  void GenerateUniqueId(Guid& out) override {
    test::WriteFile(strayPath_, test::CertificateBuilder().CommonName("KA Stray").Build().Pem());
    tCertificateRepository::GenerateUniqueId(out);
  }

private:
  std::string strayPath_;
};

TEST_F(RepositoryTest, ImportThatCannotReloadRemovesItsFileAndUnlocks) {
  Guid stray = Guid::FromString(L"{11111111-2222-1333-8444-55555555555B}");
  RefCountedPtr<StrayPlantingRepository> repository(new StrayPlantingRepository(ClientPath(stray)));
  Guid id;
  EXPECT_THROW(repository->AddTrustedCertificate(N(Set().rootCaPem), id), tav::osdep::PosixError);
  EXPECT_FALSE(id.IsNull());
  EXPECT_FALSE(PathExists(TrustedPath(id)));
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());
  EXPECT_TRUE(StoreMutexIsFree());

  // Present from the start, it fails the population before the budget is
  // judged: nothing is written.
  ASSERT_EQ(unlink(ClientPath(stray).c_str()), 0);
  Repository plain = OpenRepository();
  test::WriteFile(ClientPath(stray), Set().clientEc.Pem());
  Guid none;
  EXPECT_THROW(plain->AddClientCertificate(N(Set().clientEcFiles.certificate), N(Set().clientEcFiles.key), "", none),
               tav::osdep::PosixError);
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(ListNames(Store().Client()), std::vector<std::string>{IdText(stray) + ".client.pem"});
  EXPECT_TRUE(StoreMutexIsFree());
}

// ---------------------------------------------------------------------------
// Client imports

TEST_F(RepositoryTest, ClientCertificatesOfEveryKindAreStored) {
  struct Case {
    const char* what;
    const test::ClientFiles& files;
    bool copied;  // PEM sources are copied byte for byte
  } cases[] = {
      {"encrypted PEM key", Set().clientEncryptedFiles, true},
      {"DER certificate and key", Set().clientDerFiles, false},
      {"EC key, empty password", Set().clientEcFiles, true},
      {"RSA 1024 key", Set().clientRsa1024Files, true},
  };
  Repository repository = OpenRepository();
  for (const Case& c : cases) {
    Guid id = ImportClient(*repository, c.files);
    std::string certificate = test::ReadFile(ClientPath(id));
    std::string key = test::ReadFile(ClientPath(id, ".key.pem"));
    if (c.copied) {
      EXPECT_EQ(certificate, test::ReadFile(c.files.certificate)) << c.what;
      EXPECT_EQ(key, test::ReadFile(c.files.key)) << c.what;
    } else {
      EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << c.what;
      EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << c.what;
    }
    EXPECT_EQ(test::ReadFile(ClientPath(id, ".password")), c.files.password) << c.what;
    struct stat st;
    ASSERT_EQ(stat(ClientPath(id, ".password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << c.what;

    RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->GetType(), kCertificateTypeClient);
    EXPECT_EQ(found->GetKeyFormat(), kFileFormatPem);
    EXPECT_EQ(S(found->GetPassword()), c.files.password);
    EXPECT_EQ(S(found->GetPasswordPath()), ClientPath(id, ".password"));
  }
  EXPECT_EQ(Certificates(*repository).size(), 4u);
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());
}

// One certificate among blocks of other kinds is one certificate.
TEST_F(RepositoryTest, TrustedPemWithOtherBlocksIsStoredWhole) {
  std::string source = Source("ca-with-other-block.pem");
  test::WriteFile(source, Set().rootCa.Pem() + "-----BEGIN KA NOTE-----\nAAAA\n-----END KA NOTE-----\n");
  Repository repository = OpenRepository();
  Guid id = ImportCa(*repository, source);
  EXPECT_EQ(test::ReadFile(TrustedPath(id)), test::ReadFile(source));
  EXPECT_TRUE(repository->FindCertificate(id));
}

// A PEM certificate file is stored byte for byte, so one that also holds a
// private key would put the key into the CA path that other programs read,
// or an unencrypted key beside a client's encrypted one: both imports
// refuse it before anything is written, also when the key follows a block
// that a PEM reader gives up at.
TEST_F(RepositoryTest, CertificateFileWithAPrivateKeyIsRefused) {
  const std::string leafKey = test::ReadFile(Set().leafKeyPem);
  const std::string encryptedKey = test::ReadFile(Set().clientEncryptedFiles.key);
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string contents;
    bool client;
  } cases[] = {
      {"ca-then-key.pem", Set().rootCa.Pem() + leafKey, false},
      {"key-then-ca.pem", leafKey + Set().rootCa.Pem(), false},
      {"ca-broken-key.pem", Set().rootCa.Pem() + broken + encryptedKey, false},
      {"client-and-key.pem", Set().clientEc.Pem() + test::ReadFile(Set().clientEcFiles.key), true},
      {"client-chain-key.pem", Set().clientEncrypted.Pem() + Set().rootCa.Pem() + encryptedKey, true},
  };
  Repository repository = OpenRepository();
  for (const Case& c : cases) {
    std::string source = Source(c.name);
    test::WriteFile(source, c.contents);
    const test::ClientFiles& files = std::string(c.name).rfind("client-and", 0) == 0 ? Set().clientEcFiles
                                                                                      : Set().clientEncryptedFiles;
    Guid id;
    test::CaptureStdout capture;
    int32_t status = c.client ? repository->AddClientCertificate(N(source), N(files.key), N(files.password), id)
                              : repository->AddTrustedCertificate(N(source), id);
    EXPECT_EQ(status, kStatusBadCertificate) << c.name;
    EXPECT_EQ(capture.Finish(), "Certificate file '" + source +
                                    "' holds a private key, which is never stored with a certificate\n")
        << c.name;
  }
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());
  EXPECT_TRUE(ListNames(Store().Client()).empty());
  EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd());
}

// A client certificate file may carry its chain, which supplicants read:
// it is stored whole, and the client certificate is the one listed.
TEST_F(RepositoryTest, ClientCertificateWithItsChainIsStoredWhole) {
  std::string chain = Source("client-chain.pem");
  test::WriteFile(chain, Set().clientEc.Pem() + Set().rootCa.Pem());
  Repository repository = OpenRepository();
  test::ClientFiles files = Set().clientEcFiles;
  files.certificate = chain;
  Guid id = ImportClient(*repository, files);
  EXPECT_EQ(test::ReadFile(ClientPath(id)), test::ReadFile(chain));
  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetType(), kCertificateTypeClient);
  EXPECT_EQ(S(found->GetSubject()->GetCommonName()), "KA Test Client EC");
}

TEST_F(RepositoryTest, ClientImportRefusals) {
  const test::ClientFiles& enc = Set().clientEncryptedFiles;
  Set().rootCa.Key().Write(Source("root-ca.key.pem"));
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    std::string password;
    int32_t status;
    std::string message;
  } cases[] = {
      {"a CA", Set().rootCaPem, Source("root-ca.key.pem"), "", kStatusWrongCertificateType, ""},
      {"wrong password", enc.certificate, enc.key, "wrong", kStatusKeyMismatch, "*"},
      {"password with a line break", enc.certificate, enc.key, enc.password + "\n", kStatusKeyMismatch, "*"},
      // Right up to the NUL byte, where a password read back from its file
      // would end: refused before anything is written.
      {"password with a NUL byte", enc.certificate, enc.key, enc.password + std::string(1, '\0') + "tail",
       kStatusKeyMismatch, "Key password holds a NUL byte, which a stored password cannot keep\n"},
      {"key of another certificate", enc.certificate, Set().clientEcFiles.key, "", kStatusKeyMismatch, "*"},
      {"no key", enc.certificate, "", enc.password, kStatusBadKey,
       "I don't even have the right files to validate the key! - " + enc.certificate + "\n"},
      {"relative PEM source", "client-ec.pem", Set().clientEcFiles.key, "", kStatusCopyFailed, ""},
  };
  Repository repository = OpenRepository();
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(Source("").c_str()), 0);
  for (const Case& c : cases) {
    Guid id;
    test::CaptureStdout capture;
    NarrowString password(c.password.data(), static_cast<uint32_t>(c.password.size()));
    EXPECT_EQ(repository->AddClientCertificate(N(c.certificate), N(c.key), password, id), c.status) << c.what;
    std::string printed = capture.Finish();
    if (c.message != "*") {
      EXPECT_EQ(printed, c.message) << c.what;
    }
    EXPECT_EQ(printed.find(enc.password), std::string::npos) << c.what;
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(ListNames(Store().Client()).empty());
  EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd());

  Guid id;
  EXPECT_THROW(repository->AddClientCertificate(N(enc.certificate), N(Source("missing.key")), "", id),
               tav::osdep::PosixError);
  EXPECT_THROW(repository->AddClientCertificate(N(Source("missing.pem")), N(enc.key), "", id),
               tav::osdep::PosixError);
  EXPECT_TRUE(ListNames(Store().Client()).empty());
}

TEST_F(RepositoryTest, ImportNeverRemovesAClientFileItDidNotCreate) {
  RefCountedPtr<FixedIdRepository> repository(new FixedIdRepository());
  Guid id = Guid::FromString(WideString(kFixedId));
  // A ".client.pem" is planted with its companions: the import's population
  // would raise for one without its key before anything is written.
  const std::string certificate = Set().clientEc.Pem();
  const std::string key = test::ReadFile(Set().clientEcFiles.key);
  struct Case {
    std::vector<std::pair<const char*, std::string>> planted;
    const test::ClientFiles& files;
    int32_t status;
    std::string message;
  } cases[] = {
      {{{".client.pem", certificate}, {".key.pem", key}, {".password", ""}}, Set().clientEcFiles, kStatusCopyFailed,
       ""},
      {{{".key.pem", "planted"}}, Set().clientEcFiles, kStatusCopyFailed, ""},
      {{{".key.pem", "planted"}}, Set().clientDerFiles, kStatusBadCertificate,
       "Failed to open PEM file for write at '" + ClientPath(id, ".key.pem") + "'\n"},
      {{{".password", "planted"}}, Set().clientEncryptedFiles, kStatusGeneralFailure, ""},
  };
  for (const Case& c : cases) {
    Store().Clear();
    std::vector<std::string> names;
    for (const auto& [suffix, contents] : c.planted) {
      test::WriteFile(ClientPath(id, suffix), contents);
      names.push_back(IdText(id) + suffix);
    }
    std::sort(names.begin(), names.end());
    const char* first = c.planted.front().first;
    Guid out;
    test::CaptureStdout capture;
    EXPECT_EQ(repository->AddClientCertificate(N(c.files.certificate), N(c.files.key), N(c.files.password), out),
              c.status)
        << first;
    EXPECT_EQ(capture.Finish(), c.message) << first;
    for (const auto& [suffix, contents] : c.planted) EXPECT_EQ(test::ReadFile(ClientPath(id, suffix)), contents) << suffix;
    EXPECT_EQ(ListNames(Store().Client()), names) << first;
  }
}

// ---------------------------------------------------------------------------
// Sources that change or are no files

// A repository that runs `pause` after an import's checks, where a source
// that the import read again would be read: the new identifier is chosen
// between the checks and the writing of the files.
class PausingRepository : public tCertificateRepository {
public:
  std::function<void()> pause;
  void GenerateUniqueId(Guid& out) override {
    if (pause) pause();
    tCertificateRepository::GenerateUniqueId(out);
  }
};

// A directory that nobody owns, below one that nobody may pass through.
class NobodysDirectory {
public:
  NobodysDirectory() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    if (chmod(root_.Path().c_str(), 0711) != 0 || mkdir(Path().c_str(), 0700) != 0 ||
        chown(Path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      throw std::runtime_error("cannot make nobody's directory");
  }
  std::string Path() const { return root_.Join("nobody"); }
  std::string Join(const std::string& name) const { return Path() + "/" + name; }

private:
  test::TempDir root_;
};

// nobody, who owns the sources' directory, swaps a source for another file
// once the import has checked it: what is stored is what was checked (the
// twin CA with the same subject and another key must not slip in).
TEST_F(RepositoryTest, SourceReplacedAfterTheChecksIsNotWhatIsStored) {
  NobodysDirectory attacker;
  const test::ClientFiles& enc = Set().clientEncryptedFiles;
  const std::string twins = Set().twinCaFirst.Pem() + Set().twinCaSecond.Pem();
  struct Case {
    const char* what;
    std::string certificate;  // contents of the sources; an empty key: a trusted import
    std::string key;
    std::string replaced;     // "certificate" or "key"
    std::string replacement;
  } cases[] = {
      {"PEM CA", Set().twinCaFirst.Pem(), "", "certificate", twins},
      {"DER CA", Set().twinCaFirst.Der(), "", "certificate", Set().twinCaSecond.Der()},
      {"client certificate", test::ReadFile(enc.certificate), test::ReadFile(enc.key), "certificate",
       test::ReadFile(enc.certificate) + test::ReadFile(Set().leafPem)},
      {"client key", test::ReadFile(enc.certificate), test::ReadFile(enc.key), "key",
       test::ReadFile(Set().leafKeyPem)},
  };
  RefCountedPtr<PausingRepository> repository(new PausingRepository());
  for (const Case& c : cases) {
    Store().Clear();
    std::string certificate = attacker.Join("certificate");
    std::string key = attacker.Join("key");
    test::WriteFile(certificate, c.certificate);
    if (!c.key.empty()) test::WriteFile(key, c.key);
    std::string replacement = attacker.Join("replacement");
    test::WriteFile(replacement, c.replacement);
    std::string target = attacker.Join(c.replaced);
    int swapped = -1;
    repository->pause = [&] {
      swapped = test::ExitCode(test::RunAsNobody([&] { return rename(replacement.c_str(), target.c_str()) == 0 ? 0 : 1; }));
    };
    Guid id;
    test::CaptureStdout capture;
    int32_t status = c.key.empty() ? repository->AddTrustedCertificate(N(certificate), id)
                                   : repository->AddClientCertificate(N(certificate), N(key), N(enc.password), id);
    capture.Finish();
    repository->pause = nullptr;
    ASSERT_EQ(swapped, 0) << c.what;
    ASSERT_EQ(status, kStatusOk) << c.what;
    EXPECT_EQ(test::ReadFile(target), c.replacement) << c.what;  // the swap took place
    if (c.key.empty()) {
      std::string stored = test::ReadFile(TrustedPath(id));
      if (c.certificate[0] == '-') {
        EXPECT_EQ(stored, c.certificate) << c.what;
      }
      // The stored CA, read back, is the checked one (a conversion writes
      // one certificate).
      ScopedBio bio(BIO_new_mem_buf(stored.data(), static_cast<int>(stored.size())));
      ScopedX509 x(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
      ASSERT_TRUE(x) << c.what;
      EXPECT_EQ(X509_cmp(x.get(), Set().twinCaFirst.Get()), 0) << c.what;
    } else {
      EXPECT_EQ(test::ReadFile(ClientPath(id)), c.certificate) << c.what;
      EXPECT_EQ(test::ReadFile(ClientPath(id, ".key.pem")), c.key) << c.what;
    }
  }
}

// A FIFO, a device or a directory given as a source is refused at once:
// none is read, none makes the import wait for a writer or read without
// end, and nothing is written.
TEST_F(RepositoryTest, SourcesThatAreNoRegularFilesAreRefusedAtOnce) {
  std::string fifo = Source("source.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const test::ClientFiles& ec = Set().clientEcFiles;
  struct Case {
    std::string certificate;
    std::string key;  // "-": a trusted import
    int32_t status;
    std::string odd;  // the source that is refused
  } cases[] = {
      {fifo, "-", kStatusGeneralFailure, fifo},
      {"/dev/zero", "-", kStatusGeneralFailure, "/dev/zero"},
      {Source(""), "-", kStatusGeneralFailure, Source("")},
      {fifo, ec.key, kStatusGeneralFailure, fifo},
      {ec.certificate, fifo, kStatusBadKey, fifo},
      {ec.certificate, "/dev/zero", kStatusBadKey, "/dev/zero"},
  };
  // In a child, so that a source read without end fails the test instead
  // of hanging it.
  int status = test::RunInChild(
      [&] {
        Repository repository = OpenRepository();
        for (const Case& c : cases) {
          Guid id;
          test::CaptureStdout capture;
          int32_t result = c.key == "-" ? repository->AddTrustedCertificate(N(c.certificate), id)
                                        : repository->AddClientCertificate(N(c.certificate), N(c.key), "", id);
          EXPECT_EQ(result, c.status) << c.certificate << " " << c.key;
          EXPECT_EQ(capture.Finish(), "'" + c.odd + "' is not a regular file\n") << c.certificate << " " << c.key;
        }
        EXPECT_TRUE(ListNames(Store().Trusted()).empty());
        EXPECT_TRUE(ListNames(Store().Client()).empty());
        return 0;
      },
      20000);
  EXPECT_EQ(test::ExitCode(status), 0);
  unlink(fifo.c_str());
}

// A stored password file that is a FIFO, or a link to another file (whose
// content would become the password that the tools hand out), fails that
// certificate's load at once; the listing neither waits nor uses the link.
TEST_F(RepositoryTest, StoredPasswordThatIsNoRegularFileFailsItsLoadAtOnce) {
  const test::ClientFiles& enc = Set().clientEncryptedFiles;
  std::string secret = Source("root-only-secret");
  test::WriteFile(secret, enc.password);
  const std::string id = "{0A1B2C3D-4E5F-1A2B-8C3D-4E5F6A7B8C9D}";
  const std::string password = Store().Client() + id + ".password";
  for (bool fifo : {true, false}) {
    Store().Clear();
    test::WriteFile(Store().Client() + id + ".client.pem", test::ReadFile(enc.certificate));
    test::WriteFile(Store().Client() + id + ".key.pem", test::ReadFile(enc.key));
    ASSERT_EQ(fifo ? mkfifo(password.c_str(), 0600) : symlink(secret.c_str(), password.c_str()), 0);
    int status = test::RunInChild(
        [&] {
          test::CaptureStdout capture;
          Repository repository = OpenRepository();
          EXPECT_EQ(repository->CertificatesBegin(), repository->CertificatesEnd()) << fifo;
          std::string expected = fifo ? "'" + password + "' is not a regular file\n"
                                      : "Failed to open file '" + password + "'\n";
          EXPECT_EQ(capture.Finish(), expected + "Fatal status -375100 populating " + Store().Client() + id +
                                          ".client.pem\n");
          return 0;
        },
        20000);
    EXPECT_EQ(test::ExitCode(status), 0) << fifo;
  }
}

// ---------------------------------------------------------------------------
// The disk budget

TEST_F(RepositoryTest, TrustedImportFillsTheBudgetExactly) {
  Repository repository = OpenRepository();
  std::string pem = Set().rootCa.Pem();
  WritePadded(Source("over.pem"), pem, kStoreBudgetBytes + 1);
  WritePadded(Source("full.pem"), pem, kStoreBudgetBytes);

  Guid id;
  test::CaptureStdout refused;
  EXPECT_EQ(repository->AddTrustedCertificate(N(Source("over.pem")), id), kStatusOverBudget);
  EXPECT_EQ(refused.Finish(), "Can't fit certificate+key+password on disk!  We'd be at 512001 / 512000 bytes used!\n");
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());

  ImportCa(*repository, Source("full.pem"));
  EXPECT_EQ(repository->GetUsedBytes(), kStoreBudgetBytes);

  // Full: one more byte does not fit.
  test::WriteFile(Source("one.pem"), "x");
  test::CaptureStdout full;
  EXPECT_EQ(repository->AddTrustedCertificate(N(Source("one.pem")), id), kStatusOverBudget);
  EXPECT_EQ(full.Finish(), "Can't fit certificate+key+password on disk!  We'd be at 512001 / 512000 bytes used!\n");
}

TEST_F(RepositoryTest, ClientImportCountsCertificateKeyAndPassword) {
  Repository repository = OpenRepository();
  Guid ca = ImportCa(*repository, Set().rootCaPem);
  uint32_t used = repository->GetUsedBytes();
  ASSERT_EQ(used, FileSize(TrustedPath(ca)));
  const test::ClientFiles& enc = Set().clientEncryptedFiles;
  size_t others = FileSize(enc.key) + enc.password.size();
  size_t fits = kStoreBudgetBytes - used - others;
  WritePadded(Source("over-client.pem"), Set().clientEncrypted.Pem(), fits + 1);
  WritePadded(Source("full-client.pem"), Set().clientEncrypted.Pem(), fits);

  Guid id;
  test::CaptureStdout refused;
  EXPECT_EQ(repository->AddClientCertificate(N(Source("over-client.pem")), N(enc.key), N(enc.password), id),
            kStatusOverBudget);
  EXPECT_EQ(refused.Finish(), "Can't fit certificate+key+password on disk!  We'd be at 512001 / 512000 bytes used!\n");

  test::ClientFiles full = enc;
  full.certificate = Source("full-client.pem");
  ImportClient(*repository, full);
  EXPECT_EQ(repository->GetUsedBytes(), kStoreBudgetBytes);
}

TEST_F(RepositoryTest, SourceOf4GiBDoesNotWrapIntoTheBudget) {
  Repository repository = OpenRepository();
  std::string pem = Set().rootCa.Pem();
  std::string path = Source("huge.pem");
  test::WriteFile(path, pem);
  const off_t size = (off_t{1} << 32) + static_cast<off_t>(pem.size());
  ASSERT_EQ(truncate(path.c_str(), size), 0);

  Guid id;
  test::CaptureStdout capture;
  EXPECT_EQ(repository->AddTrustedCertificate(N(path), id), kStatusOverBudget);
  EXPECT_EQ(capture.Finish(), "Can't fit certificate+key+password on disk!  We'd be at " + std::to_string(size) +
                                  " / 512000 bytes used!\n");
  test::CaptureStdout client;
  EXPECT_EQ(repository->AddClientCertificate(N(Set().clientEcFiles.certificate), N(path), "", id), kStatusOverBudget);
  EXPECT_EQ(client.Finish().rfind("Can't fit certificate+key+password on disk!  We'd be at ", 0), 0u);
  EXPECT_TRUE(ListNames(Store().Trusted()).empty());
  EXPECT_TRUE(ListNames(Store().Client()).empty());
  unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(RepositoryTest, RemovingAnUnknownIdentifier) {
  Repository repository = OpenRepository();
  ImportCa(*repository, Set().rootCaPem);
  test::CaptureStdout capture;
  EXPECT_EQ(repository->RemoveCertificate(Guid()), kStatusNotFound);
  EXPECT_EQ(capture.Finish(), "Certificate not found\n");
  EXPECT_EQ(Certificates(*repository).size(), 1u);
  EXPECT_TRUE(StoreMutexIsFree());
}

TEST_F(RepositoryTest, RemovingACaRenumbersTheRest) {
  Repository repository = OpenRepository();
  uint32_t hash = Set().twinCaFirst.SubjectHash();
  Guid a = ImportCa(*repository, Set().twinCaFirstPem);
  Guid b = ImportCa(*repository, Set().twinCaSecondPem);
  Guid root = ImportCa(*repository, Set().rootCaPem);
  auto before = Certificates(*repository);
  ASSERT_EQ(before.size(), 3u);
  // The first twin in list order.
  Guid gone = IdText(a) < IdText(b) ? a : b;
  Guid kept = gone == a ? b : a;
  RefCountedPtr<ICertificateInfo> removed = repository->FindCertificate(gone);

  test::CaptureStdout capture;
  EXPECT_EQ(repository->RemoveCertificate(gone), kStatusOk);
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_FALSE(repository->FindCertificate(gone));
  EXPECT_FALSE(PathExists(TrustedPath(gone)));
  EXPECT_EQ(LinkTarget(Store().Trusted() + HashLink(hash, 0)), TrustedPath(kept));
  EXPECT_FALSE(PathExists(Store().Trusted() + HashLink(hash, 1)));
  EXPECT_EQ(LinkTarget(Store().Trusted() + HashLink(Set().rootCa.SubjectHash(), 0)), TrustedPath(root));
  // The removed object stays usable while referenced.
  EXPECT_EQ(S(removed->GetCertificatePath()), TrustedPath(gone));
  EXPECT_EQ(Certificates(*repository).size(), 2u);
}

TEST_F(RepositoryTest, RemovingAClientRemovesItsCompanions) {
  Repository repository = OpenRepository();
  Guid ca = ImportCa(*repository, Set().rootCaPem);
  Guid client = ImportClient(*repository, Set().clientEncryptedFiles);
  std::vector<std::string> links = ListNames(Store().Trusted());

  EXPECT_EQ(repository->RemoveCertificate(client), kStatusOk);
  EXPECT_TRUE(ListNames(Store().Client()).empty());
  EXPECT_EQ(ListNames(Store().Trusted()), links);
  EXPECT_TRUE(repository->FindCertificate(ca));
  EXPECT_EQ(repository->GetUsedBytes(), FileSize(TrustedPath(ca)));
}

TEST_F(RepositoryTest, RemovalThatCannotReloadStillUnlocks) {
  Repository repository = OpenRepository();
  Guid ca = ImportCa(*repository, Set().rootCaPem);
  test::WriteFile(ClientPath(Guid::FromString(L"{11111111-2222-1333-8444-55555555555C}")), Set().clientEc.Pem());
  EXPECT_THROW(repository->RemoveCertificate(ca), tav::osdep::PosixError);
  EXPECT_FALSE(PathExists(TrustedPath(ca)));
  EXPECT_TRUE(StoreMutexIsFree());
}

// ---------------------------------------------------------------------------
// Lookup and locking

// The store's own steps that need the store mutex check that the calling
// thread holds it, in the builds that check invariants.
TEST_F(RepositoryTest, StepsThatNeedTheStoreMutexCheckThatItIsHeld) {
#if defined(KA_DEBUG_CHECKS)
  // The default "fast" style forks without exec, which qemu-user also runs.
  Repository repository = OpenRepository();
  EXPECT_DEATH(repository->Populate(), "check failed: mutex_.IsHeldByCurrentThread\\(\\)");
  EXPECT_DEATH(repository->RebuildTrustedLinks(), "check failed: mutex_.IsHeldByCurrentThread\\(\\)");
  // Held by another thread is not held.
  repository->Lock();
  EXPECT_DEATH(std::thread([&] { repository->Populate(); }).join(), "check failed");
  EXPECT_EQ(repository->Populate(), kStatusOk);
  repository->Unlock();
#else
  GTEST_SKIP() << "invariant checks are compiled out of this build type";
#endif
}

TEST_F(RepositoryTest, FindCertificateGivesTheListedObject) {
  Repository repository = OpenRepository();
  Guid id = ImportClient(*repository, Set().clientEcFiles);
  repository->Lock();
  const RefCountedPtr<ICertificateInfo>* first = repository->CertificatesBegin();
  ASSERT_EQ(repository->CertificatesEnd() - first, 1);
  RefCountedPtr<ICertificateInfo> found = repository->FindCertificate(id);
  EXPECT_EQ(found.Get(), first->Get());
  EXPECT_FALSE(repository->FindCertificate(Guid()));
  repository->Unlock();
  EXPECT_TRUE(StoreMutexIsFree());
}

TEST_F(RepositoryTest, NestedLockHoldsOtherProcessesUntilTheLastUnlock) {
  Repository repository = OpenRepository();
  test::Signal step[3];
  test::Signal answer[3];
  // Forked before this process locks, so that its copy of the per-process
  // lock state is free; it opens its own descriptor of the lock.
  test::ChildProcess other([&] {
    tav::osdep::Mutex mutex(WideString(kStoreLockName, tav::AsciiEncoding()), GetStoreLockDirectory());
    int result = 0;
    for (int i = 0; i < 3; ++i) {
      if (!step[i].WaitFor(60000)) return 10 + i;
      bool taken = mutex.TryLock();
      if (taken) mutex.Unlock();
      if (taken != (i == 2)) result |= 1 << i;
      answer[i].Notify();
    }
    return result;
  });
  repository->Lock();
  repository->Lock();
  step[0].Notify();
  ASSERT_TRUE(answer[0].WaitFor(60000));
  repository->Unlock();
  step[1].Notify();
  ASSERT_TRUE(answer[1].WaitFor(60000));
  repository->Unlock();
  step[2].Notify();
  ASSERT_TRUE(answer[2].WaitFor(60000));
  EXPECT_EQ(test::ExitCode(other.Wait()), 0);
}

// ---------------------------------------------------------------------------
// Leftovers of killed imports

// Hidden ".<id>.<name>.partial" files are what a killed import leaves, and
// ".<id>.client.pem.removing" what a killed removal of a client leaves; the
// next construction, import or removal takes them away under the store
// mutex, with the key and password of a client mark whose certificate is
// not listed. Everything else stays, companions without a mark included.
TEST_F(RepositoryTest, LeftoversOfKilledImportsGoAtTheNextChange) {
  const std::string id = "{11111111-2222-1333-8444-55555555550A}";
  const std::string lower = "{11111111-2222-1333-8444-55555555550b}";
  // A removal killed after it moved the certificate aside.
  const std::string removed = "{11111111-2222-1333-8444-55555555550C}";
  // An import killed after it published through a second name: listed, so
  // its companions stay.
  const std::string published = "{11111111-2222-1333-8444-55555555550D}";
  // Companions without a mark: a person may be copying them in.
  const std::string loose = "{11111111-2222-1333-8444-55555555550E}";
  const std::vector<std::string> trustedLeftovers = {"." + id + ".ca.pem.partial", "." + lower + ".ca.pem.partial"};
  const std::vector<std::string> clientLeftovers = {
      "." + id + ".client.pem.partial", "." + id + "..partial", id + ".key.pem", id + ".password",
      "." + removed + ".client.pem.removing", removed + ".key.pem", removed + ".password",
      "." + published + ".client.pem.partial",
  };
  const std::vector<std::string> clientKept = {
      loose + ".key.pem",        loose + ".password",
      "." + id + ".client.pem",  "." + id + ".partial",
      id + ".client.pem.partial", ".{11111111-2222-1333-8444-55555555550}.x.partial",
      ".notanid.client.pem.partial", "." + id + ".client.pem.partial.bak",
      loose + ".client.pem.removing", "." + loose + ".key.pem.removing",
      "." + loose + ".client.pem.removing.bak",
  };
  const test::ClientFiles& listed = Set().clientEcFiles;
  const std::vector<std::pair<std::string, std::string>> publishedFiles = {
      {published + ".client.pem", test::ReadFile(listed.certificate)},
      {published + ".key.pem", test::ReadFile(listed.key)},
      {published + ".password", listed.password},
  };
  struct Trigger {
    const char* what;
    std::function<void(Repository&)> run;
  } triggers[] = {
      {"construction", [](Repository& repository) { repository = OpenRepository(); }},
      {"trusted import",
       [&](Repository& repository) {
         Guid out;
         EXPECT_EQ(repository->AddTrustedCertificate(N(Set().rootCaPem), out), kStatusOk);
       }},
      {"client import",
       [&](Repository& repository) {
         const test::ClientFiles& files = Set().clientEcFiles;
         Guid out;
         EXPECT_EQ(repository->AddClientCertificate(N(files.certificate), N(files.key), N(files.password), out),
                   kStatusOk);
       }},
      {"removal of an unknown identifier",
       [](Repository& repository) {
         test::CaptureStdout quiet;
         EXPECT_EQ(repository->RemoveCertificate(Guid()), kStatusNotFound);
       }},
  };
  for (Trigger& trigger : triggers) {
    Store().Clear();
    Repository repository = OpenRepository();
    for (const std::string& name : trustedLeftovers) test::WriteFile(Store().Trusted() + name, "half");
    for (const std::string& name : clientLeftovers) test::WriteFile(Store().Client() + name, "half");
    for (const std::string& name : clientKept) test::WriteFile(Store().Client() + name, "kept");
    for (const auto& [name, contents] : publishedFiles) test::WriteFile(Store().Client() + name, contents);
    trigger.run(repository);
    for (const std::string& name : trustedLeftovers)
      EXPECT_FALSE(PathExists(Store().Trusted() + name)) << trigger.what << ": " << name;
    for (const std::string& name : clientLeftovers)
      EXPECT_FALSE(PathExists(Store().Client() + name)) << trigger.what << ": " << name;
    for (const std::string& name : clientKept)
      EXPECT_EQ(test::ReadFile(Store().Client() + name), "kept") << trigger.what << ": " << name;
    for (const auto& [name, contents] : publishedFiles)
      EXPECT_EQ(test::ReadFile(Store().Client() + name), contents) << trigger.what << ": " << name;
  }
}

// Imports and removals in a row by one repository, which keeps its
// listings and objects between them; what another process changes in
// between is still seen: its leftovers go, the links it removed or replaced
// come back, and a removal's reload drops the removed certificate.
TEST_F(RepositoryTest, ChangesOfAnotherProcessBetweenImportsAreSeen) {
  const std::string leftover = ".{11111111-2222-1333-8444-55555555550A}.ca.pem.partial";
  const std::string clientLeftover = ".{11111111-2222-1333-8444-55555555550A}.client.pem.partial";
  const test::ClientFiles& client = Set().clientEcFiles;
  uint32_t hash = Set().twinCaFirst.SubjectHash();
  std::string zero = Store().Trusted() + HashLink(hash, 0);
  std::string one = Store().Trusted() + HashLink(hash, 1);
  std::string root = Store().Trusted() + HashLink(Set().rootCa.SubjectHash(), 0);
  Repository repository = OpenRepository();
  // Enough imports for listings and objects to be kept.
  Guid a = ImportCa(*repository, Set().twinCaFirstPem);
  Guid c = ImportClient(*repository, client);
  Guid b = ImportCa(*repository, Set().twinCaSecondPem);
  Guid first = IdText(a) < IdText(b) ? a : b;
  Guid second = first == a ? b : a;
  ASSERT_EQ(LinkTarget(zero), TrustedPath(first));
  ASSERT_EQ(LinkTarget(one), TrustedPath(second));

  int status = test::RunInChild([&] {
    test::WriteFile(Store().Trusted() + leftover, "half");
    test::WriteFile(Store().Client() + clientLeftover, "half");
    bool changed = unlink(one.c_str()) == 0 && unlink(zero.c_str()) == 0 &&
                   symlink(TrustedPath(second).c_str(), zero.c_str()) == 0;
    return changed ? 0 : 1;
  });
  ASSERT_EQ(test::ExitCode(status), 0);
  Guid r = ImportCa(*repository, Set().rootCaPem);
  EXPECT_FALSE(PathExists(Store().Trusted() + leftover));
  EXPECT_FALSE(PathExists(Store().Client() + clientLeftover));
  EXPECT_EQ(LinkTarget(zero), TrustedPath(first));
  EXPECT_EQ(LinkTarget(one), TrustedPath(second));
  EXPECT_EQ(LinkTarget(root), TrustedPath(r));

  // Removed by another process: the next removal of a CA links it again.
  status = test::RunInChild([&] { return unlink(root.c_str()) == 0 ? 0 : 1; });
  ASSERT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(repository->RemoveCertificate(c), kStatusOk);
  EXPECT_FALSE(repository->FindCertificate(c));
  EXPECT_EQ(repository->RemoveCertificate(first), kStatusOk);
  EXPECT_EQ(LinkTarget(root), TrustedPath(r));
  EXPECT_EQ(LinkTarget(zero), TrustedPath(second));
  EXPECT_FALSE(PathExists(one));
  std::vector<std::string> listed;
  for (const auto& certificate : Certificates(*repository)) listed.push_back(S(certificate->GetCertificatePath()));
  EXPECT_EQ(listed, (std::vector<std::string>{TrustedPath(std::min(second, r, [](const Guid& x, const Guid& y) {
                                                return IdText(x) < IdText(y);
                                              })),
                                              TrustedPath(std::max(second, r, [](const Guid& x, const Guid& y) {
                                                return IdText(x) < IdText(y);
                                              }))}));
}

// ---------------------------------------------------------------------------
// Standard descriptors

// A program started with standard input, output and error closed: the
// store's files and the mutex's backing file must not take those numbers,
// or the program's own output (and the store's messages) would go into
// them.
TEST_F(RepositoryTest, ClosedStandardDescriptorsReceiveNothingOfTheStore) {
  const test::ClientFiles& client = Set().clientEncryptedFiles;
  int status = test::RunInChild([&] {
    for (int fd = 0; fd < 3; ++fd) close(fd);
    Repository repository = OpenRepository();
    Guid ca;
    Guid id;
    if (repository->AddTrustedCertificate(N(Set().rootCaPem), ca) != kStatusOk) return 1;
    if (repository->AddClientCertificate(N(client.certificate), N(client.key), N(client.password), id) != kStatusOk)
      return 2;
    for (int fd = 0; fd < 3; ++fd)
      if (fcntl(fd, F_GETFD) != -1) return 10 + fd;
    // What a program prints, and the store's own messages.
    repository->Lock();
    for (const auto& certificate : Certificates(*repository))
      std::printf("%s %s\n", IdText(certificate->GetId()).c_str(), certificate->GetCertificatePath().CStr());
    repository->Unlock();
    if (repository->RemoveCertificate(Guid()) != kStatusNotFound) return 3;
    std::fflush(stdout);
    std::fprintf(stderr, "error output\n");
    return 0;
  });
  ASSERT_EQ(test::ExitCode(status), 0);

  size_t trusted = 0;
  for (const std::string& name : ListNames(Store().Trusted())) {
    if (!EndsWith(N(name), ".ca.pem")) continue;
    EXPECT_EQ(test::ReadFile(Store().Trusted() + name), test::ReadFile(Set().rootCaPem)) << name;
    ++trusted;
  }
  EXPECT_EQ(trusted, 1u);
  std::vector<std::string> names = ListNames(Store().Client());
  ASSERT_EQ(names.size(), 3u);
  std::string stem = Store().Client() + names[0].substr(0, 38);
  EXPECT_EQ(test::ReadFile(stem + ".client.pem"), test::ReadFile(client.certificate));
  EXPECT_EQ(test::ReadFile(stem + ".key.pem"), test::ReadFile(client.key));
  EXPECT_EQ(test::ReadFile(stem + ".password"), client.password);
}

}  // namespace
}  // namespace ka::credbox
