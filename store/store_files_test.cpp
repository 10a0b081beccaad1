#include "store/store_files.h"

#include <csignal>
#include <functional>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/openssl_handles.h"
#include "store/store_status.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/file_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using tav::NarrowString;

NarrowString N(const std::string& text) { return NarrowString(text.c_str()); }
std::string S(const NarrowString& text) { return std::string(text.CStr(), text.Length()); }

using test::ModeOf;
using test::ScopedUmask;

// ---------------------------------------------------------------------------
// Names

TEST(StoreFileNames, EndsWithComparesTheLastBytesExactly) {
  struct Case {
    const char* text;
    const char* suffix;
    bool expected;
  } cases[] = {
      {"/t/{A}.ca.pem", ".ca.pem", true},
      {".ca.pem", ".ca.pem", true},
      {"/t/x.ca.pem.bak", ".ca.pem", false},
      {"/t/X.CA.PEM", ".ca.pem", false},
      {"ca.pem", ".ca.pem", false},
      {"", ".ca.pem", false},
      {"anything", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EndsWith(c.text, c.suffix), c.expected) << c.text;
}

TEST(StoreFileNames, ReplaceSuffixLeavesTheResultAloneOnFailure) {
  NarrowString result("untouched");
  EXPECT_EQ(ReplaceSuffix("/c/a.client.pem", ".client.pem", ".key.pem", result), kStatusOk);
  EXPECT_EQ(result.Compare("/c/a.key.pem"), 0);

  result = "untouched";
  EXPECT_EQ(ReplaceSuffix("/c/a.CLIENT.PEM", ".client.pem", ".key.pem", result), kStatusGeneralFailure);
  EXPECT_EQ(result.Compare("untouched"), 0);
}

TEST(StoreFileNames, CompanionPathsOfAClientCertificate) {
  NarrowString key;
  NarrowString password;
  EXPECT_EQ(GetCompanionPaths("/c/{5DCB1616-8ADE-4496-8D70-895D84034A17}.client.pem", key, password), kStatusOk);
  EXPECT_EQ(key.Compare("/c/{5DCB1616-8ADE-4496-8D70-895D84034A17}.key.pem"), 0);
  EXPECT_EQ(password.Compare("/c/{5DCB1616-8ADE-4496-8D70-895D84034A17}.password"), 0);

  key = "k";
  password = "p";
  EXPECT_EQ(GetCompanionPaths("/t/x.ca.pem", key, password), kStatusGeneralFailure);
  EXPECT_EQ(key.Compare("k"), 0);
  EXPECT_EQ(password.Compare("p"), 0);
}

// ---------------------------------------------------------------------------
// FileRemovalGuard

TEST(FileRemovalGuard, RemovesOnlyWhileArmed) {
  test::TempDir dir;
  std::string kept = dir.Join("kept");
  std::string removed = dir.Join("removed");
  std::string disarmed = dir.Join("disarmed");
  std::string client = dir.Join("{11111111-2222-1333-8444-555555555501}");
  for (const std::string& path : {kept, removed, disarmed}) test::WriteFile(path, "x");
  for (const char* suffix : {kClientSuffix, kKeySuffix, kPasswordSuffix}) test::WriteFile(client + suffix, "x");
  {
    FileRemovalGuard clientGuard(N(client + kClientSuffix), FileRemovalGuard::kStoredClient);
    clientGuard.Arm();
    FileRemovalGuard keptGuard(N(kept));
    FileRemovalGuard removedGuard(N(removed));
    removedGuard.Arm();
    FileRemovalGuard disarmedGuard(N(disarmed));
    disarmedGuard.Arm();
    disarmedGuard.Disarm();
    FileRemovalGuard missingGuard(N(dir.Join("missing")));
    missingGuard.Arm();
  }
  EXPECT_TRUE(test::PathExists(kept));
  EXPECT_FALSE(test::PathExists(removed));
  EXPECT_TRUE(test::PathExists(disarmed));
  // A stored client goes with its companions, and leaves no mark.
  for (const char* suffix : {kClientSuffix, kKeySuffix, kPasswordSuffix}) EXPECT_FALSE(test::PathExists(client + suffix));
  EXPECT_FALSE(test::PathExists(S(RemovalMarkPath(N(client + kClientSuffix)))));
}

// A client's files go listed file first, to the mark of its removal, then
// the companions, then the mark. A companion that cannot go (here a
// directory holds its name) keeps the mark, so that a later look at the
// directory takes what is left once it can.
TEST(StoredClientRemoval, ACompanionThatCannotGoKeepsTheMarkForTheNextLook) {
  test::TempDir dir;
  const std::string directory = dir.Join("");
  const std::string stem = directory + "{11111111-2222-1333-8444-555555555501}";
  const std::string mark = directory + ".{11111111-2222-1333-8444-555555555501}.client.pem.removing";
  test::WriteFile(stem + ".client.pem", "certificate");
  test::WriteFile(stem + ".key.pem", "key");
  ASSERT_EQ(mkdir((stem + ".password").c_str(), 0700), 0);

  EXPECT_TRUE(RemoveStoredClient(N(stem + ".client.pem")));
  EXPECT_FALSE(test::PathExists(stem + ".client.pem"));
  EXPECT_FALSE(test::PathExists(stem + ".key.pem"));
  EXPECT_EQ(test::ReadFile(mark), "certificate");
  EXPECT_FALSE(FinishCutShortOperations(N(directory)));
  EXPECT_TRUE(test::PathExists(mark));

  ASSERT_EQ(rmdir((stem + ".password").c_str()), 0);
  test::WriteFile(stem + ".password", "secret");
  EXPECT_TRUE(FinishCutShortOperations(N(directory)));
  EXPECT_FALSE(test::PathExists(stem + ".password"));
  EXPECT_FALSE(test::PathExists(mark));
}

// ---------------------------------------------------------------------------
// Fixture: certificates written once per test program.

class StoreFilesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    sources_ = new test::TempDir();
    set_ = new test::TestCertificateSet(sources_->Path());
  }
  static void TearDownTestSuite() {
    delete set_;
    delete sources_;
  }

  static const test::TestCertificateSet& Set() { return *set_; }
  std::string Out(const std::string& name) const { return out_.Join(name); }

  test::TempDir out_;

private:
  static test::TempDir* sources_;
  static test::TestCertificateSet* set_;
};

test::TempDir* StoreFilesTest::sources_ = nullptr;
test::TestCertificateSet* StoreFilesTest::set_ = nullptr;

ScopedX509 ReadPemCertificate(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return nullptr;
  return ScopedX509(PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// WritePasswordFile

TEST_F(StoreFilesTest, PasswordFileHoldsExactlyThePasswordWithMode0600) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ScopedUmask umask(mask);
    std::string path = Out("p" + std::to_string(mask) + ".password");
    ASSERT_EQ(WritePasswordFile(N(path), "Pa55 word!\n"), kStatusOk);
    EXPECT_EQ(test::ReadFile(path), "Pa55 word!\n");
    EXPECT_EQ(ModeOf(path), 0600u) << "umask " << mask;
  }
}

TEST_F(StoreFilesTest, EmptyPasswordGivesAnEmptyFile) {
  std::string path = Out("empty.password");
  ASSERT_EQ(WritePasswordFile(N(path), ""), kStatusOk);
  EXPECT_TRUE(test::PathExists(path));
  EXPECT_EQ(test::ReadFile(path), "");
}

TEST_F(StoreFilesTest, PasswordFileIsNeverWrittenThroughSomethingThatExists) {
  std::string existing = Out("existing.password");
  test::WriteFile(existing, "old");
  std::string target = Out("target");
  std::string link = Out("link.password");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  test::CaptureStdout capture;
  EXPECT_EQ(WritePasswordFile(N(existing), "new"), kStatusGeneralFailure);
  EXPECT_EQ(WritePasswordFile(N(link), "new"), kStatusGeneralFailure);
  EXPECT_EQ(WritePasswordFile(N(Out("missing/dir.password")), "new"), kStatusGeneralFailure);
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(test::ReadFile(existing), "old");
  EXPECT_FALSE(test::PathExists(target));
}

// ---------------------------------------------------------------------------
// StoreCertificateFile and the conversions

TEST_F(StoreFilesTest, PemSourceIsCopiedByteForByte) {
  for (int32_t kind : {kStoredTrustedCertificate, kStoredClientCertificate, kStoredPrivateKey}) {
    const std::string& source = kind == kStoredPrivateKey ? Set().clientEncryptedFiles.key : Set().rootCaPem;
    std::string destination = Out("copy" + std::to_string(kind));
    bool created = false;
    ASSERT_EQ(StoreCertificateFile(kind, 1, N(source), N(destination), &created), kStatusOk);
    EXPECT_TRUE(created);
    EXPECT_EQ(test::ReadFile(destination), test::ReadFile(source));
  }
}

TEST_F(StoreFilesTest, FailedPemCopyReportsCopyFailureAndLeavesWhatExisted) {
  std::string existing = Out("existing.ca.pem");
  test::WriteFile(existing, "someone else's file");
  std::string dangling = Out("dangling.ca.pem");
  std::string target = Out("link-target");
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);

  struct Case {
    std::string source;
    std::string destination;
  } cases[] = {
      {"relative/root-ca.pem", Out("a.ca.pem")},
      {Set().rootCaPem, "relative.ca.pem"},
      {Out("missing.pem"), Out("b.ca.pem")},
      {Set().rootCaPem, existing},
      {Set().rootCaPem, dangling},
  };
  test::CaptureStdout capture;
  for (const Case& c : cases) {
    bool created = true;
    EXPECT_EQ(StoreCertificateFile(kStoredTrustedCertificate, 1, N(c.source), N(c.destination), &created),
              kStatusCopyFailed)
        << c.source << " -> " << c.destination;
    EXPECT_FALSE(created);
  }
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_FALSE(test::PathExists(Out("a.ca.pem")));
  EXPECT_FALSE(test::PathExists(Out("b.ca.pem")));
  EXPECT_EQ(test::ReadFile(existing), "someone else's file");
  EXPECT_FALSE(test::PathExists(target));
}

TEST_F(StoreFilesTest, ListedFileAppearsOnlyComplete) {
  std::string destination = Out("{5DCB1616-8ADE-4496-8D70-895D84034A17}.ca.pem");
  EXPECT_EQ(S(PartialPath(N(destination))), Out(".{5DCB1616-8ADE-4496-8D70-895D84034A17}.ca.pem.partial"));
  bool created = false;
  ASSERT_EQ(StoreListedFile(kStoredTrustedCertificate, 1, N(Set().rootCaPem), N(destination), &created), kStatusOk);
  EXPECT_TRUE(created);
  EXPECT_EQ(test::ReadFile(destination), test::ReadFile(Set().rootCaPem));
  EXPECT_FALSE(test::PathExists(S(PartialPath(N(destination)))));

  // Something already there stays, and the hidden file goes again.
  struct Case {
    int32_t format;
    const std::string& source;
    int32_t status;
    std::string message;
  } cases[] = {
      {1, Set().rootCaPem, kStatusCopyFailed, ""},
      {2, Set().rootCaDer, kStatusBadCertificate, "Failed to open PEM file for write at '" + destination + "'\n"},
  };
  for (const Case& c : cases) {
    test::WriteFile(destination, "someone else's file");
    test::CaptureStdout capture;
    created = true;
    EXPECT_EQ(StoreListedFile(kStoredTrustedCertificate, c.format, N(c.source), N(destination), &created), c.status);
    EXPECT_EQ(capture.Finish(), c.message);
    EXPECT_FALSE(created);
    EXPECT_EQ(test::ReadFile(destination), "someone else's file");
    EXPECT_FALSE(test::PathExists(S(PartialPath(N(destination)))));
  }
}

TEST_F(StoreFilesTest, DerCertificateBecomesTrustedOrPlainPem) {
  struct Case {
    int32_t kind;
    const char* header;
  } cases[] = {
      {kStoredTrustedCertificate, "-----BEGIN TRUSTED CERTIFICATE-----\n"},
      {kStoredClientCertificate, "-----BEGIN CERTIFICATE-----\n"},
  };
  for (const Case& c : cases) {
    std::string destination = Out("der" + std::to_string(c.kind) + ".pem");
    bool created = false;
    ASSERT_EQ(StoreCertificateFile(c.kind, 2, N(Set().rootCaDer), N(destination), &created), kStatusOk);
    EXPECT_TRUE(created);
    std::string pem = test::ReadFile(destination);
    EXPECT_EQ(pem.rfind(c.header, 0), 0u) << pem.substr(0, 40);
    ScopedX509 stored = ReadPemCertificate(destination);
    ASSERT_TRUE(stored);
    EXPECT_EQ(X509_cmp(stored.get(), Set().rootCa.Get()), 0);
  }
}

TEST_F(StoreFilesTest, DerKeyBecomesAnUnencryptedPemKeyWithMode0600) {
  ScopedUmask umask(0);
  std::string destination = Out("key.pem");
  bool created = false;
  ASSERT_EQ(StoreCertificateFile(kStoredPrivateKey, 2, N(Set().clientDerFiles.key), N(destination), &created),
            kStatusOk);
  EXPECT_TRUE(created);
  EXPECT_EQ(ModeOf(destination), 0600u);
  EXPECT_EQ(test::ReadFile(destination).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(destination.c_str(), "re"), &std::fclose);
  ASSERT_TRUE(file);
  // No password callback: an encrypted key would not load.
  ScopedEvpPkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, const_cast<char*>("")));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), Set().clientDer.Key().Get()), 1);
}

// No writer leaves a stored file that group or others may write (or read),
// whatever the umask: a converted CA writable by everyone could be swapped.
TEST_F(StoreFilesTest, EveryStoredFileIsTheOwnersAloneUnderUmask000) {
  ScopedUmask umask(0);
  struct Case {
    const char* name;
    std::function<int32_t(const std::string&)> write;
  } cases[] = {
      {"PEM copy", [&](const std::string& d) { return StoreCertificateFile(0, 1, N(Set().rootCaPem), N(d)); }},
      {"DER CA", [&](const std::string& d) { return StoreCertificateFile(0, 2, N(Set().rootCaDer), N(d)); }},
      {"DER client", [&](const std::string& d) { return StoreCertificateFile(1, 2, N(Set().rootCaDer), N(d)); }},
      {"DER key", [&](const std::string& d) { return StoreCertificateFile(2, 2, N(Set().clientDerFiles.key), N(d)); }},
      {"DER CA from bytes",
       [&](const std::string& d) {
         return StoreCertificateBytes(0, 2, test::ReadFile(Set().rootCaDer), N(Set().rootCaDer), N(d));
       }},
      {"password", [&](const std::string& d) { return WritePasswordFile(N(d), "secret"); }},
  };
  for (const Case& c : cases) {
    std::string destination = Out(std::string(c.name) + ".pem");
    ASSERT_EQ(c.write(destination), kStatusOk) << c.name;
    EXPECT_EQ(ModeOf(destination), 0600u) << c.name;
  }
}

TEST_F(StoreFilesTest, NothingIsWrittenForAnUnknownFormatOrKind) {
  std::string destination = Out("nothing");
  bool created = true;
  EXPECT_EQ(StoreCertificateFile(kStoredTrustedCertificate, 0, N(Set().rootCaPem), N(destination), &created),
            kStatusOk);
  EXPECT_FALSE(created);
  created = true;
  EXPECT_EQ(StoreCertificateFile(3, 2, N(Set().rootCaDer), N(destination), &created), kStatusOk);
  EXPECT_FALSE(created);
  EXPECT_FALSE(test::PathExists(destination));
}

TEST_F(StoreFilesTest, ConversionFailuresPrintTheirMessages) {
  std::string existing = Out("existing.pem");
  test::WriteFile(existing, "someone else's file");
  std::string missing = Out("missing.der");
  std::string fresh = Out("fresh.pem");

  struct Case {
    const char* what;
    std::function<int32_t()> convert;
    int32_t status;
    std::string message;
  } cases[] = {
      {"certificate source missing", [&] { return ConvertCertificateToPem(N(missing), N(fresh), true); },
       kStatusBadCertificate, "Failed to open DER file at '" + missing + "'\n"},
      {"certificate source is PEM", [&] { return ConvertCertificateToPem(N(Set().rootCaPem), N(fresh), false); },
       kStatusBadCertificate, "Failed to parse pem file at '" + Set().rootCaPem + "'\n"},
      {"certificate destination exists",
       [&] { return ConvertCertificateToPem(N(Set().rootCaDer), N(existing), true); }, kStatusBadCertificate,
       "Failed to open PEM file for write at '" + existing + "'\n"},
      {"key source missing", [&] { return ConvertKeyToPem(N(missing), N(fresh)); }, kStatusBadKey,
       "Failed to open Private Key file for read at '" + missing + "'\n"},
      {"key source is a certificate", [&] { return ConvertKeyToPem(N(Set().rootCaDer), N(fresh)); },
       kStatusBadKey, "Failed to parse DER Private Key file at '" + Set().rootCaDer + "'\n"},
      {"key destination exists", [&] { return ConvertKeyToPem(N(Set().clientDerFiles.key), N(existing)); },
       kStatusBadCertificate, "Failed to open PEM file for write at '" + existing + "'\n"},
  };
  for (const Case& c : cases) {
    test::CaptureStdout capture;
    EXPECT_EQ(c.convert(), c.status) << c.what;
    EXPECT_EQ(capture.Finish(), c.message) << c.what;
  }
  EXPECT_FALSE(test::PathExists(fresh));
  EXPECT_EQ(test::ReadFile(existing), "someone else's file");
}

// A write that fails half way (here: the file-size limit, standing in for a
// full disk) removes the half-written file and reports the failure.
TEST_F(StoreFilesTest, HalfWrittenFilesAreRemoved) {
  std::string directory = out_.Path();
  std::string password(600, 'p');
  int status = test::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    struct Case {
      std::function<int32_t()> write;
      int32_t status;
      std::string message;
      std::string path;
    } cases[] = {
        {[&] { return ConvertCertificateToPem(N(Set().rootCaDer), N(directory + "/t.pem"), true); },
         kStatusPemWriteFailed, "Failed to write trusted/ca pem file at '" + directory + "/t.pem'\n",
         directory + "/t.pem"},
        {[&] { return ConvertCertificateToPem(N(Set().rootCaDer), N(directory + "/c.pem"), false); },
         kStatusPemWriteFailed, "Failed to write client pem file at '" + directory + "/c.pem'\n",
         directory + "/c.pem"},
        {[&] { return ConvertKeyToPem(N(Set().clientDerFiles.key), N(directory + "/k.pem")); },
         kStatusBadCertificate, "Failed to write PEM private key at '" + directory + "/k.pem'\n",
         directory + "/k.pem"},
        {[&] { return StoreCertificateFile(0, 1, N(Set().rootCaPem), N(directory + "/copy.pem")); },
         kStatusCopyFailed, "", directory + "/copy.pem"},
        {[&] { return WritePasswordFile(N(directory + "/x.password"), N(password)); }, kStatusGeneralFailure,
         "", directory + "/x.password"},
    };
    int index = 0;
    for (const Case& c : cases) {
      ++index;
      test::CaptureStdout capture;
      int32_t result = c.write();
      std::string printed = capture.Finish();
      if (result != c.status) return index;
      if (printed != c.message) return 10 + index;
      if (test::PathExists(c.path)) return 20 + index;
    }
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

}  // namespace
}  // namespace ka::credbox
