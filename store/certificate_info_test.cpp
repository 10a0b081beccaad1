/*
 * Exercises tCertificateInfo against certificates, keys and password files generated in a
 * temporary directory, comparing the returned status, the exact text on standard output and the
 * getters. The Import and Store helpers wrap one load each in an output capture, and the fixtures
 * share one generated set through static members, so a test works on paths from Set() or on files
 * it writes next to them. Names under that directory persist between the tests of a suite, so
 * tests that need a fresh name must pick an unused one. The conversion of ASN.1 times and the
 * password callback are called directly, without a certificate.
 */
#include "store/certificate_info.h"

#include <functional>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/asn1.h>

#include "store/certificate_bytes.h"
#include "store/openssl_handles.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using tav::Guid;
using tav::NarrowString;
using tav::RefCountedPtr;
using test::AsnTime;
using test::CertificateBuilder;
using test::Encoding;
using test::TestKey;

// The statuses are spelled as numbers rather than taken from store/store_status.h, so a changed
// value there makes these tests fail instead of passing along with it.
constexpr int32_t kGeneralFailure = -375100;
constexpr int32_t kBadCertificate = -225785;
constexpr int32_t kNoKeyFiles = -225787;
constexpr int32_t kKeyMismatch = -225788;

// Contains no '.', so in names such as "<guid>.client.pem" the first dot found by
// SetIdFromFileName ends exactly this text, braces included.
const char kGuidText[] = "{0000ABCD-1234-11EE-8D70-0A0B0C0D0E0F}";

// Uses the stored length rather than the terminator, so bytes after an embedded NUL would still
// show up in a comparison.
std::string Text(const NarrowString& text) { return std::string(text.CStr(), text.Length()); }

// Takes the same route as SetIdFromFileName, through a WideString into Guid::FromString, so an
// identifier read from a file name can be compared with the result.
Guid ParseGuid(const char* text) { return Guid::FromString(tav::WideString(NarrowString(text))); }

// `output` is the exact text the load printed, line breaks included; an empty string therefore
// states that the load was silent.
struct Result {
  int32_t status;
  std::string output;
};

// An empty `key` is passed on as an empty key path: a CA still loads, while a client certificate
// ends with -225787. The `password` is the text itself, unlike in Store. The capture covers just
// the load, so output from the surrounding test cannot get into the result.
Result Import(tCertificateInfo& info, const std::string& certificate, const std::string& key = "",
              const std::string& password = "") {
  test::CaptureStdout capture;
  int32_t status = info.LoadForImport(certificate.c_str(), key.c_str(), password.c_str());
  return {status, capture.Finish()};
}

// The last argument is the path of a password file, not a password; when it is empty,
// ReadPasswordFile returns at once and the password keeps its former value. The file name of
// `certificate` must have a Guid before its first dot, or the load fails or throws before the
// certificate is read.
Result Store(tCertificateInfo& info, const std::string& certificate, const std::string& key = "",
             const std::string& passwordFile = "") {
  test::CaptureStdout capture;
  int32_t status = info.LoadFromStore(certificate.c_str(), key.c_str(), passwordFile.c_str());
  return {status, capture.Finish()};
}

// The destructor is protected and the object counts its own references, so it has to be created
// with new and held by a RefCountedPtr; it cannot live on the stack.
RefCountedPtr<tCertificateInfo> NewInfo() { return RefCountedPtr<tCertificateInfo>(new tCertificateInfo()); }

// The message names the certificate, not the key, and is the same for a wrong password, a key of
// another certificate and a key file that does not open. Tests therefore need the status and the
// key format as well to tell more about a failure.
std::string KeyFailure(const std::string& certificate) {
  return "Failed to open private key as PEM or DER. " + certificate + "\n";
}

// One set of generated files for every test of this executable.
class CertificateInfoTest : public ::testing::Test {
protected:
  // GoogleTest calls this once for each test suite, and the derived fixtures inherit it, so each
  // suite in turn gets its own directory and set through the same two pointers. The directory
  // comes first because the set writes its files into it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    set_ = new test::TestCertificateSet(dir_->Path());
  }
  // Deletes in the reverse order of creation, as the set was built on the directory's path. The
  // next suite's SetUpTestSuite assigns both pointers anew.
  static void TearDownTestSuite() {
    delete set_;
    delete dir_;
  }
  static const test::TestCertificateSet& Set() { return *set_; }
  static std::string PathOf(const std::string& name) { return dir_->Join(name); }

  // Writes `certificate` as a CA (no key check) and imports it.
  static RefCountedPtr<tCertificateInfo> ImportBuilt(const test::TestCertificate& certificate, Result* result = nullptr,
                                                     Encoding encoding = Encoding::kPem) {
    // The same name serves each call and either encoding: the format is found from the contents,
    // not the extension, and an earlier result keeps its fields in memory, so overwriting its file
    // does not change it.
    std::string path = PathOf("built.pem");
    certificate.Write(path, encoding);
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    // Nothing here turns the certificate into a CA; the builder must have done so. With no key
    // passed, a client certificate would come back with -225787, its parsed fields filled. Callers
    // that care about the status ask for it through `result`.
    Result loaded = Import(*info, path);
    if (result) *result = loaded;
    return info;
  }

private:
  static test::TempDir* dir_;
  static test::TestCertificateSet* set_;
};

test::TempDir* CertificateInfoTest::dir_ = nullptr;
test::TestCertificateSet* CertificateInfoTest::set_ = nullptr;

// --- Load bookkeeping -----------------------------------------------------

// Every load is counted, and says whether it printed: exactly when it wrote
// something to standard output, successful loads included, and afresh for
// each load of the same object.
TEST_F(CertificateInfoTest, EveryLoadIsCountedAndSaysWhetherItPrinted) {
  // The start "2301011200" has neither seconds nor zone, so ToRfc3339 refuses it and prints why.
  // ParseCertificate goes on after a bad start, which gives the one kind of load in this table
  // that succeeds and still prints.
  std::string oddStart = PathOf("odd-start.pem");
  CertificateBuilder()
      .CommonName("KA Odd Start")
      .Key(TestKey::Ec())
      .Ca()
      .Validity(AsnTime::RawUtc("2301011200"), AsnTime::Utc("491231235959Z"))
      .Build()
      .Write(oddStart);
  // The contents are a valid CA, so the name alone makes the load fail. SetIdFromFileName returns
  // its status without a message, which gives the opposite mix: a failure that prints nothing.
  std::string noDot = PathOf("nodot");
  test::WriteFile(noDot, Set().rootCa.Pem());
  struct Case {
    const char* what;
    std::function<Result(tCertificateInfo&)> load;
    bool printed;
  } cases[] = {
      {"CA", [&](tCertificateInfo& info) { return Import(info, Set().rootCaPem); }, false},
      {"missing file", [&](tCertificateInfo& info) { return Import(info, PathOf("missing.pem")); }, true},
      {"CA again", [&](tCertificateInfo& info) { return Import(info, Set().rootCaPem); }, false},
      {"unconvertible start", [&](tCertificateInfo& info) { return Import(info, oddStart); }, true},
      {"client with its key",
       [&](tCertificateInfo& info) {
         return Import(info, Set().clientEcFiles.certificate, Set().clientEcFiles.key);
       },
       false},
      {"no key", [&](tCertificateInfo& info) { return Import(info, Set().nonCaPem); }, true},
      {"stored name without a dot", [&](tCertificateInfo& info) { return Store(info, noDot); }, false},
  };
  // One object goes through the whole table. Loads that print alternate with silent ones, so a
  // mark left over from the load before, which BeginLoad must clear, would show at "CA again" or
  // at the silent cases after it.
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  EXPECT_EQ(info->LoadCount(), 0u);
  EXPECT_FALSE(info->LastLoadPrinted());
  uint32_t loads = 0;
  for (const Case& c : cases) {
    Result result = c.load(*info);
    EXPECT_EQ(info->LoadCount(), ++loads) << c.what;
    // The captured text and the flag are checked separately. ToRfc3339 is static and writes with
    // puts, so it cannot set the mark itself; ParseCertificate does it when the conversion fails.
    // A new message that bypasses Print and PrintLine needs the same care, or line output and flag
    // drift apart here.
    EXPECT_EQ(!result.output.empty(), c.printed) << c.what << ": " << result.output;
    EXPECT_EQ(info->LastLoadPrinted(), c.printed) << c.what;
  }
}

// --- Construction ---------------------------------------------------------

TEST_F(CertificateInfoTest, NewObjectIsEmpty) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  EXPECT_EQ(Guid(), info->GetId());
  EXPECT_EQ(kCertificateTypeNone, info->GetType());
  EXPECT_EQ(kFileFormatNone, info->GetCertificateFormat());
  EXPECT_EQ(kFileFormatNone, info->GetKeyFormat());
  for (const NarrowString& text : {info->GetCertificatePath(), info->GetKeyPath(), info->GetPasswordPath(),
                                   info->GetPassword(), info->GetValidFrom(), info->GetValidTo(),
                                   info->GetSignatureType()})
    EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(0, info->GetVersion());
  EXPECT_TRUE(info->GetSerialNumber().empty());
  EXPECT_EQ(0u, info->GetSubjectNameHash());
  // Callers go through the parties without a null check, so even an object that was never loaded
  // must have both.
  ASSERT_TRUE(info->GetIssuer());
  ASSERT_TRUE(info->GetSubject());
  // The two must be separate objects: a load fills the subject first and then the issuer, so a
  // shared party would end up with the issuer's names in both places.
  EXPECT_NE(info->GetIssuer(), info->GetSubject());
  EXPECT_TRUE(info->GetSubject()->GetCommonName().IsEmpty());
  EXPECT_EQ(nullptr, info->GetInterfaceLibrary());
}

// --- What a certificate says ------------------------------------------------

TEST_F(CertificateInfoTest, CaCertificateFields) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  Result result = Import(*info, Set().rootCaPem);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.output);
  // LoadForImport resets the identifier to the null Guid; it is LoadFromStore that takes one from
  // the file name, so a path with a Guid in it would make no difference here.
  EXPECT_EQ(Guid(), info->GetId());
  EXPECT_EQ(kCertificateTypeTrusted, info->GetType());
  EXPECT_EQ(kFileFormatPem, info->GetCertificateFormat());
  EXPECT_EQ(Set().rootCaPem, Text(info->GetCertificatePath()));
  // The encoded field is zero-based: a version 3 certificate holds 2, and OneBasedVersion adds
  // one.
  EXPECT_EQ(3, info->GetVersion());
  EXPECT_EQ(std::vector<uint8_t>{0x01}, info->GetSerialNumber());
  EXPECT_EQ("sha256WithRSAEncryption", Text(info->GetSignatureType()));
  EXPECT_EQ("2020-01-01T00:00:00Z", Text(info->GetValidFrom()));
  EXPECT_EQ("2049-12-31T23:59:59Z", Text(info->GetValidTo()));
  EXPECT_EQ("KA Test Root CA", Text(info->GetSubject()->GetCommonName()));
  EXPECT_EQ("KA Test", Text(info->GetSubject()->GetOrganization()));
  // The root is self-signed, so the issuer carries the subject's own name. The test on the leaf
  // below is the one that would notice the two being exchanged.
  EXPECT_EQ("KA Test Root CA", Text(info->GetIssuer()->GetCommonName()));
  EXPECT_EQ(Set().rootCa.SubjectHash(), info->GetSubjectNameHash());
}

TEST_F(CertificateInfoTest, IssuedCertificateHasItsIssuersNames) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  EXPECT_EQ(0, Import(*info, Set().leafPem, Set().leafKeyPem).status);
  EXPECT_EQ(kCertificateTypeClient, info->GetType());
  EXPECT_EQ("KA Test Leaf", Text(info->GetSubject()->GetCommonName()));
  // The issuer's name is read from the leaf itself; the root's file is not opened and no chain is
  // built.
  EXPECT_EQ("KA Test Root CA", Text(info->GetIssuer()->GetCommonName()));
  EXPECT_EQ(Set().leaf.SubjectHash(), info->GetSubjectNameHash());
}

// The getter returns a reference to the object's own pointer, so the copy into `subject` is what
// adds a reference. Dropping `info` afterwards releases the certificate while the party stays
// alive through that copy.
TEST_F(CertificateInfoTest, PartiesOutliveTheirCertificate) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  ASSERT_EQ(0, Import(*info, Set().rootCaPem).status);
  RefCountedPtr<ICertificateParty> subject = info->GetSubject();
  info = nullptr;
  EXPECT_EQ("KA Test Root CA", Text(subject->GetCommonName()));
}

TEST_F(CertificateInfoTest, VersionOneCertificateWithoutVersionField) {
  // X509_check_ca counts a self-signed version 1 certificate as a CA.
  RefCountedPtr<tCertificateInfo> info = ImportBuilt(CertificateBuilder().Version1().Build());
  // With the field absent X509_get_version gives 0, which becomes 1 here.
  EXPECT_EQ(1, info->GetVersion());
  EXPECT_EQ(kCertificateTypeTrusted, info->GetType());
}

TEST_F(CertificateInfoTest, SignatureTypeOfAnEcSignature) {
  RefCountedPtr<tCertificateInfo> info = ImportBuilt(CertificateBuilder().Key(TestKey::Ec()).Ca().Build());
  EXPECT_EQ("ecdsa-with-SHA256", Text(info->GetSignatureType()));
}

// `octets` is the shortest big-endian two's complement form of `serial`, which is what DER puts
// after the tag and length.
struct SerialCase {
  int64_t serial;
  std::vector<uint8_t> octets;
};

// GoogleTest finds this by argument type when it names a failing parameter; without it the raw
// bytes of the struct would be printed, including the vector's pointers.
void PrintTo(const SerialCase& c, std::ostream* out) { *out << "serial " << c.serial; }

// Adds the parameter through WithParamInterface because CertificateInfoTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class SerialNumberTest : public CertificateInfoTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialNumberTest, ContentOctetsOfTheInteger) {
  RefCountedPtr<tCertificateInfo> info = ImportBuilt(CertificateBuilder().Ca().Serial(GetParam().serial).Build());
  EXPECT_EQ(GetParam().octets, info->GetSerialNumber());
}

// The values sit on the edges where the sign bit changes the length. 0x7F fits in one octet, but
// 0x80 needs 00 80, since a lone 80 means -128. In the other direction -128 is 80, while -129
// takes two octets: FF 7F is 65407, and 65407 - 65536 = -129. Zero still has one octet, 00, so an
// empty serial number never stands for it.
INSTANTIATE_TEST_SUITE_P(Serials, SerialNumberTest,
                         ::testing::Values(SerialCase{1, {0x01}}, SerialCase{0x7F, {0x7F}},
                                           SerialCase{0x80, {0x00, 0x80}}, SerialCase{0x100, {0x01, 0x00}},
                                           SerialCase{0, {0x00}}, SerialCase{-1, {0xFF}},
                                           SerialCase{-128, {0x80}}, SerialCase{-129, {0xFF, 0x7F}},
                                           SerialCase{0x0123456789ABCDEF,
                                                      {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}));

// --- Encodings and parse failures -------------------------------------------

TEST_F(CertificateInfoTest, DerCertificateGivesFormat2) {
  // The empty output matters as much as the format: the PEM attempt comes first and fails on these
  // files, and ParseCertificate must stay silent about it as long as the DER attempt succeeds.
  for (const std::string& path : {Set().rootCaDer, Set().derCaDer}) {
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Import(*info, path);
    EXPECT_EQ(0, result.status) << path;
    EXPECT_EQ("", result.output);
    EXPECT_EQ(kFileFormatDer, info->GetCertificateFormat()) << path;
  }
}

TEST_F(CertificateInfoTest, PemAfterLeadingTextIsStillPem) {
  // PEM decoding skips text until the BEGIN line, so the extra first line must neither fail the
  // load nor send it on to the DER attempt.
  std::string path = PathOf("commented.pem");
  test::WriteFile(path, "Certificate of the test root\n" + Set().rootCa.Pem());
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  EXPECT_EQ(0, Import(*info, path).status);
  EXPECT_EQ(kFileFormatPem, info->GetCertificateFormat());
}

TEST_F(CertificateInfoTest, NeitherPemNorDerFails) {
  // The empty file counts as read, with no bytes, and so ends as a bad certificate rather than as
  // an unreadable file. The message mentions DER alone because that is the last form tried. The
  // type stays unset, as ParseCertificate returns long before it assigns one.
  for (const char* contents : {"this is not a certificate\n", ""}) {
    std::string path = PathOf("garbage.pem");
    test::WriteFile(path, contents);
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Import(*info, path);
    EXPECT_EQ(kBadCertificate, result.status);
    EXPECT_EQ("Failed to parse DER file at '" + path + "'\n", result.output);
    EXPECT_EQ(kFileFormatNone, info->GetCertificateFormat());
    EXPECT_EQ(kCertificateTypeNone, info->GetType());
  }
}

TEST_F(CertificateInfoTest, MissingCertificateFile) {
  std::string path = PathOf("missing.pem");
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  Result result = Import(*info, path);
  // A file that does not open gives -375100 and stops before any decoding, in contrast to the
  // -225785 for contents in neither form; the DER message must not follow the first one.
  EXPECT_EQ(kGeneralFailure, result.status);
  EXPECT_EQ("Failed to open file '" + path + "'\n", result.output);
}

// Lowers the soft limit of open descriptors so that exactly one more can be
// opened, and restores it afterwards.
class OneFreeDescriptor {
public:
  OneFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest unused number, which is closed again at once. Descriptor 0 has to be
    // open for this to work.
    int lowestFree = dup(0);  // every descriptor below it is in use
    close(lowestFree);
    rlimit limit = saved_;
    // The limit is one above the highest number allowed. If 0 to 4 are in use, dup gave 5 and the
    // limit becomes 6: one open gets 5, and a second one at the same time fails with EMFILE.
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    // A constructor cannot use ASSERT macros, so the outcome is kept for the test to check through
    // IsSet; without the limit in force the test would pass without proving anything.
    set_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~OneFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool IsSet() const { return set_; }

private:
  rlimit saved_;
  bool set_;
};

// The certificate is read once: with a single descriptor free, a DER file
// (which holds no PEM) still loads, and a file in neither form is judged on
// that one reading.
TEST_F(CertificateInfoTest, FileIsOpenedOnceForBothForms) {
  std::string garbage = PathOf("garbage-for-open.pem");
  test::WriteFile(garbage, "not PEM\n");
  struct {
    std::string path;
    int32_t status;
    FileFormat format;
    std::string output;
  } cases[] = {{Set().rootCaDer, 0, kFileFormatDer, ""},
               {garbage, kBadCertificate, kFileFormatNone, "Failed to parse DER file at '" + garbage + "'\n"}};
  for (const auto& c : cases) {
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result;
    {
      test::CaptureStdout capture;
      // Declared after the capture, so the descriptors the capture holds are already counted when
      // the free one is looked for. Destruction runs the other way and lifts the limit before the
      // capture goes. Import is not used here because it would set up its capture under the limit.
      OneFreeDescriptor limit;
      ASSERT_TRUE(limit.IsSet());
      result.status = info->LoadForImport(c.path.c_str(), "", "");
      result.output = capture.Finish();
    }
    EXPECT_EQ(c.status, result.status) << c.path;
    EXPECT_EQ(c.output, result.output) << c.path;
    EXPECT_EQ(c.format, info->GetCertificateFormat()) << c.path;
  }
}

// An import source is read from the descriptor that was examined, at most
// the size it had then: one that grows in between (another user appending
// a second certificate, or a file that would be read without end) is
// refused, and nothing of it is kept for storing.
TEST_F(CertificateInfoTest, SourceThatGrewSinceItWasExaminedIsRefused) {
  // The client key case reaches furthest: the certificate is read and parsed before the key source
  // turns out to have grown, and still nothing may be kept.
  const test::ClientFiles& ec = Set().clientEcFiles;
  std::string certificate = PathOf("growing.pem");
  std::string key = PathOf("growing.key.pem");
  const std::string appended = Set().twinCaSecond.Pem();
  struct Case {
    const char* what;
    std::string certificateBytes;
    std::string keyBytes;  // empty: a trusted import
    std::string grows;     // the path that grows
  } cases[] = {
      {"CA", Set().twinCaFirst.Pem(), "", certificate},
      {"client certificate", test::ReadFile(ec.certificate), test::ReadFile(ec.key), certificate},
      {"client key", test::ReadFile(ec.certificate), test::ReadFile(ec.key), key},
  };
  for (const Case& c : cases) {
    test::WriteFile(certificate, c.certificateBytes);
    test::WriteFile(key, c.keyBytes);
    // The size that bounds the later read is taken here, so both sources must exist before the
    // file is extended below. Moving them after that write would make the longer contents the
    // accepted ones.
    SourceFile certificateSource(NarrowString(certificate.c_str()));
    SourceFile keySource(NarrowString(key.c_str()));
    EXPECT_EQ(certificateSource.Size(), c.certificateBytes.size()) << c.what;
    test::WriteFile(c.grows, test::ReadFile(c.grows) + appended);
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    test::CaptureStdout capture;
    // A null key marks a trusted import. For the CA case the key file and its source exist but are
    // not handed over.
    int32_t status = info->LoadForImport(certificateSource, c.keyBytes.empty() ? nullptr : &keySource, "");
    // Both roles give the same status: ParseCertificate returns it for the certificate, and
    // CheckPrivateKey for a key that was not read for a reason other than being no regular file or
    // not opening.
    EXPECT_EQ(kGeneralFailure, status) << c.what;
    EXPECT_EQ("Import source '" + c.grows + "' changed while it was read\n", capture.Finish()) << c.what;
    // FinishImport swaps the bytes in after a successful key check and not before, so a caller
    // that stores these strings cannot pick up a half-checked import.
    EXPECT_TRUE(info->ImportedCertificate().empty()) << c.what;
    EXPECT_TRUE(info->ImportedKey().empty()) << c.what;
  }
}

// --- Validity as RFC 3339 ---------------------------------------------------

struct TimeCase {
  int type;
  const char* asn1;
  const char* rfc3339;  // null: the conversion fails with this message
  const char* message;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << "type " << c.type << " \"" << c.asn1 << "\""; }

class ToRfc3339Test : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ToRfc3339Test, ConvertsOrExplains) {
  const TimeCase& c = GetParam();
  // ASN1_STRING_type_new and ASN1_STRING_set store type and text without checking them, which lets
  // the table use malformed times that the regular time setters would reject. The length -1 makes
  // OpenSSL measure the terminated text.
  ScopedAsn1Time time(ASN1_STRING_type_new(c.type));
  ASSERT_EQ(1, ASN1_STRING_set(time.get(), c.asn1, -1));
  // A recognisable start value shows that a failed conversion leaves the caller's text alone; an
  // empty one could not be told from a cleared result.
  NarrowString text("unchanged");
  test::CaptureStdout capture;
  int32_t status = tCertificateInfo::ToRfc3339(time.get(), text);
  std::string output = capture.Finish();
  if (c.rfc3339) {
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.rfc3339, Text(text));
    EXPECT_EQ("", output);
  } else {
    EXPECT_EQ(kGeneralFailure, status);
    EXPECT_EQ("unchanged", Text(text));
    EXPECT_EQ(std::string(c.message) + "\n", output);
  }
}

constexpr int kUtc = V_ASN1_UTCTIME;
constexpr int kGeneralized = V_ASN1_GENERALIZEDTIME;
// The two messages separate the stages of ToRfc3339: this one means OpenSSL's conversion refused
// the text, the next that a converted text fell outside 14 to 23 characters.
const char kNotConverted[] = "Failed to convert to asn1 generalized time";
const char kBadLength[] = "Invalid-looking ASN1 Generalized time string";

// UTCTime has a two-digit year: 49 becomes 2049 and 50 becomes 1950. The length limits apply after
// conversion. "2301011200Z" grows to "202301011200Z", 13 characters and one too short; nine
// fraction digits give 14 + 1 + 9 + 1 = 25, over the limit of 23, while six give 22 and pass. A
// time without zone reaches the end of the text in the zone scan and keeps 'Z'.
INSTANTIATE_TEST_SUITE_P(
    Times, ToRfc3339Test,
    ::testing::Values(
        TimeCase{kUtc, "230101120000Z", "2023-01-01T12:00:00Z", nullptr},
        TimeCase{kUtc, "491231235959Z", "2049-12-31T23:59:59Z", nullptr},
        TimeCase{kUtc, "500101000000Z", "1950-01-01T00:00:00Z", nullptr},
        TimeCase{kUtc, "230101120000+0100", "2023-01-01T12:00:00+01:00", nullptr},
        TimeCase{kUtc, "230101120000", "2023-01-01T12:00:00Z", nullptr},
        TimeCase{kGeneralized, "20230101120000Z", "2023-01-01T12:00:00Z", nullptr},
        TimeCase{kGeneralized, "20230101120000.5Z", "2023-01-01T12:00:00.5Z", nullptr},
        TimeCase{kGeneralized, "20230101120000.123456Z", "2023-01-01T12:00:00.123456Z", nullptr},
        TimeCase{kGeneralized, "20230101120000+0530", "2023-01-01T12:00:00+05:30", nullptr},
        TimeCase{kGeneralized, "20230101120000-0800", "2023-01-01T12:00:00-08:00", nullptr},
        TimeCase{kGeneralized, "20230101120000.25-0330", "2023-01-01T12:00:00.25-03:30", nullptr},
        TimeCase{kGeneralized, "20230101120000", "2023-01-01T12:00:00Z", nullptr},
        // The text is checked before it is scanned.
        TimeCase{kGeneralized, "20231301120000Z", nullptr, kNotConverted},
        TimeCase{kGeneralized, "2023010112000xZ", nullptr, kNotConverted},
        TimeCase{kGeneralized, "20230101120000Zjunk", nullptr, kNotConverted},
        TimeCase{kGeneralized, "20230101120000+1300", nullptr, kNotConverted},
        TimeCase{kGeneralized, "20230101120000+05", nullptr, kNotConverted},
        TimeCase{kGeneralized, "20230101120000.Z", nullptr, kNotConverted},
        TimeCase{kUtc, "230101120000.5Z", nullptr, kNotConverted},
        TimeCase{kUtc, "", nullptr, kNotConverted},
        TimeCase{V_ASN1_OCTET_STRING, "20230101120000Z", nullptr, kNotConverted},
        // Valid times whose generalized text is too short or too long.
        TimeCase{kUtc, "2301011200Z", nullptr, kBadLength},
        TimeCase{kGeneralized, "20230101120000.123456789Z", nullptr, kBadLength}));

// `validFrom` and `validTo` are what the getters give even after a failed load; "" means the field
// was never filled.
struct ValidityCase {
  const char* label;
  AsnTime notBefore;
  AsnTime notAfter;
  int32_t status;
  const char* validFrom;
  const char* validTo;
  const char* output;
};

void PrintTo(const ValidityCase& c, std::ostream* out) { *out << c.label; }

class ValidityTest : public CertificateInfoTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(ValidityTest, ValidityOfALoadedCertificate) {
  const ValidityCase& c = GetParam();
  Result result;
  RefCountedPtr<tCertificateInfo> info =
      ImportBuilt(CertificateBuilder().Ca().Validity(c.notBefore, c.notAfter).Build(), &result);
  EXPECT_EQ(c.status, result.status);
  EXPECT_EQ(c.output, result.output);
  EXPECT_EQ(c.validFrom, Text(info->GetValidFrom()));
  EXPECT_EQ(c.validTo, Text(info->GetValidTo()));
}

// The two bad cases show that start and end are treated differently. A bad start leaves its field
// empty, prints, and the load still returns 0. A bad end returns -375100, but the start was
// converted before it and stays readable.
INSTANTIATE_TEST_SUITE_P(
    Validity, ValidityTest,
    ::testing::Values(
        ValidityCase{"UtcTimeAndFraction", AsnTime::Utc("230101120000Z"), AsnTime::Generalized("20230101120000.5Z"),
                     0, "2023-01-01T12:00:00Z", "2023-01-01T12:00:00.5Z", ""},
        ValidityCase{"OffsetAndNoZone", AsnTime::Generalized("20230101120000+0530"),
                     AsnTime::RawGeneralized("20491231235959"), 0, "2023-01-01T12:00:00+05:30",
                     "2049-12-31T23:59:59Z", ""},
        ValidityCase{"BadStartIsTolerated", AsnTime::RawUtc("23010112QQ00Z"), AsnTime::Utc("491231235959Z"), 0, "",
                     "2049-12-31T23:59:59Z", "Failed to convert to asn1 generalized time\n"},
        ValidityCase{"BadEndFailsTheLoad", AsnTime::Utc("230101120000Z"), AsnTime::RawGeneralized("2049123123595Z"),
                     kGeneralFailure, "2023-01-01T12:00:00Z", "", "Failed to convert to asn1 generalized time\n"}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.label); });

TEST_F(CertificateInfoTest, LoadStopsAtABadValidityEnd) {
  Result result;
  RefCountedPtr<tCertificateInfo> info = ImportBuilt(
      CertificateBuilder().Ca().Validity(AsnTime::Utc("230101120000Z"), AsnTime::RawUtc("2301011200Z")).Build(),
      &result);
  EXPECT_EQ(kGeneralFailure, result.status);
  EXPECT_EQ("Invalid-looking ASN1 Generalized time string\n", result.output);
  // The status of the end date is returned before the signature name, the parties and the type are
  // set, so these keep the values of a new object. Reordering ParseCertificate would change what a
  // failed load leaves behind.
  EXPECT_EQ(kCertificateTypeNone, info->GetType());
  EXPECT_TRUE(info->GetSignatureType().IsEmpty());
  EXPECT_TRUE(info->GetSubject()->GetCommonName().IsEmpty());
}

// --- Key check --------------------------------------------------------------

TEST_F(CertificateInfoTest, CaCertificateIsNeverKeyChecked) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  // The key path names a file that does not exist, so an attempt to read it would show in the
  // status or output. The password is stored all the same, since LoadForImport takes it before the
  // type is known.
  Result result = Import(*info, Set().rootCaPem, PathOf("no-such-key.pem"), "password");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.output);
  EXPECT_EQ(kFileFormatNone, info->GetKeyFormat());
  EXPECT_EQ("password", Text(info->GetPassword()));
}

// `certificateFrom` points into the shared set and is valid while the suite runs. The expected
// message contains the certificate's path, so a case names just its kind and Check builds the
// text.
struct KeyCase {
  const char* label;
  const test::ClientFiles* certificateFrom;
  std::string key;  // "" for none
  std::string password;
  int32_t status;
  FileFormat certificateFormat;
  FileFormat keyFormat;
  enum { kNone, kKeyFailure, kNoFiles } output;
};

class KeyCheckTest : public CertificateInfoTest {
protected:
  void Check(const KeyCase& c) {
    SCOPED_TRACE(c.label);
    const std::string& certificate = c.certificateFrom->certificate;
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Import(*info, certificate, c.key, c.password);
    EXPECT_EQ(c.status, result.status);
    // Holds for failing cases too: the certificate is fully parsed before its key is looked at, so
    // a load with a bad key still reports type and certificate format.
    EXPECT_EQ(kCertificateTypeClient, info->GetType());
    EXPECT_EQ(c.certificateFormat, info->GetCertificateFormat());
    EXPECT_EQ(c.keyFormat, info->GetKeyFormat());
    std::string expected = c.output == KeyCase::kKeyFailure ? KeyFailure(certificate)
                           : c.output == KeyCase::kNoFiles
                               ? "I don't even have the right files to validate the key! - " + certificate + "\n"
                               : "";
    EXPECT_EQ(expected, result.output);
  }
};

TEST_F(KeyCheckTest, ClientCertificates) {
  const test::TestCertificateSet& s = Set();
  const test::ClientFiles& encrypted = s.clientEncryptedFiles;
  // The table is built inside the test because the paths exist once SetUpTestSuite has run;
  // parameters of an instantiated suite are evaluated earlier. The last two cases differ in
  // status: a key file that does not open is passed on to the key check and gives -225788, while
  // an empty path is turned away before it with -225787. In each failing case the key format stays
  // kFileFormatNone.
  const KeyCase cases[] = {
      {"EncryptedPemKey", &encrypted, encrypted.key, encrypted.password, 0, kFileFormatPem, kFileFormatPem,
       KeyCase::kNone},
      {"DerCertificateAndKey", &s.clientDerFiles, s.clientDerFiles.key, "", 0, kFileFormatDer, kFileFormatDer,
       KeyCase::kNone},
      {"EcKey", &s.clientEcFiles, s.clientEcFiles.key, "", 0, kFileFormatPem, kFileFormatPem, KeyCase::kNone},
      // OpenSSL 3.0 refuses this key at its default security level.
      {"Rsa1024Key", &s.clientRsa1024Files, s.clientRsa1024Files.key, "", 0, kFileFormatPem, kFileFormatPem,
       KeyCase::kNone},
      {"PasswordNotNeeded", &s.clientEcFiles, s.clientEcFiles.key, "unused", 0, kFileFormatPem, kFileFormatPem,
       KeyCase::kNone},
      {"WrongPassword", &encrypted, encrypted.key, "Pa55 word", kKeyMismatch, kFileFormatPem, kFileFormatNone,
       KeyCase::kKeyFailure},
      {"PasswordWithLineBreak", &encrypted, encrypted.key, encrypted.password + "\n", kKeyMismatch, kFileFormatPem,
       kFileFormatNone, KeyCase::kKeyFailure},
      {"EncryptedKeyWithoutPassword", &encrypted, encrypted.key, "", kKeyMismatch, kFileFormatPem, kFileFormatNone,
       KeyCase::kKeyFailure},
      {"KeyOfAnotherCertificate", &encrypted, s.leafKeyPem, "", kKeyMismatch, kFileFormatPem, kFileFormatNone,
       KeyCase::kKeyFailure},
      {"MissingKeyFile", &encrypted, PathOf("no-such-key.pem"), encrypted.password, kKeyMismatch, kFileFormatPem,
       kFileFormatNone, KeyCase::kKeyFailure},
      {"EmptyKeyPath", &encrypted, "", encrypted.password, kNoKeyFiles, kFileFormatPem, kFileFormatNone,
       KeyCase::kNoFiles},
  };
  for (const KeyCase& c : cases) Check(c);
}

TEST_F(CertificateInfoTest, NonCaCertificateWithoutKeyFails) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  Result result = Import(*info, Set().nonCaPem);
  EXPECT_EQ(kNoKeyFiles, result.status);
  EXPECT_EQ("I don't even have the right files to validate the key! - " + Set().nonCaPem + "\n", result.output);
  EXPECT_EQ(kCertificateTypeClient, info->GetType());
}

// Without a password callback OpenSSL would ask on the controlling terminal;
// the child has a terminal with the right password already typed, so asking
// would make the load succeed.
TEST_F(CertificateInfoTest, EncryptedKeyWithoutPasswordIsNotAskedForOnTheTerminal) {
  // O_NOCTTY keeps the test process itself from acquiring the terminal; only the child is meant to
  // have it.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  // ptsname returns a pointer to a static buffer, so the name is copied at once.
  std::string terminal = ptsname(master);
  std::string typed = Set().clientEncryptedFiles.password + "\n";
  // What is written to the master side arrives as keyboard input on the terminal. The line break
  // completes the line, so a prompt would be answered immediately rather than block the test.
  ASSERT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
  const test::ClientFiles& files = Set().clientEncryptedFiles;
  int status = test::RunInChild([&] {
    // setsid leaves the child as a session leader without a controlling terminal, and the first
    // terminal it then opens without O_NOCTTY becomes that one. This must not happen in the test
    // process, hence the child. Exit code 2 means the setup failed, 1 that the load did not end in
    // a key mismatch.
    if (setsid() < 0 || open(terminal.c_str(), O_RDWR) < 0) return 2;
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    return Import(*info, files.certificate, files.key, "").status == kKeyMismatch ? 0 : 1;
  });
  // Closed after the child has finished: closing the master earlier would hang up the terminal and
  // discard the typed password.
  close(master);
  EXPECT_EQ(0, test::ExitCode(status));
}

TEST(PasswordCallbackTest, CopiesAtMostSizeMinusOneBytes) {
  char password[] = "secret";
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(6, tCertificateInfo::PasswordCallback(buffer, sizeof buffer, 0, password));
  EXPECT_STREQ("secret", buffer);
  std::memset(buffer, 'X', sizeof buffer);
  // Size 4 leaves room for three bytes and the terminator in buffer[3]; buffer[4] must still hold
  // the 'X' it was filled with. The flag is 1 here and 0 elsewhere and makes no difference.
  EXPECT_EQ(3, tCertificateInfo::PasswordCallback(buffer, 4, 1, password));
  EXPECT_STREQ("sec", buffer);
  EXPECT_EQ('X', buffer[4]);
  // With size 1 nothing can be copied, but the terminator is still written, so the buffer becomes
  // an empty string.
  EXPECT_EQ(0, tCertificateInfo::PasswordCallback(buffer, 1, 0, password));
  EXPECT_STREQ("", buffer);
}

// --- The stored copy of an imported candidate -----------------------------

// Every field a caller can read, as one text.
std::string Fields(const ICertificateInfo& c) {
  // The separators keep a value that slipped into a neighbouring field from giving the same text.
  // The load count and the printed mark are not part of it, as a copy and a fresh load are
  // compared by what the certificate says.
  std::string text = Text(NarrowString(c.GetId().ToString())) + "|" + std::to_string(c.GetType()) + "|" +
                     std::to_string(c.GetCertificateFormat()) + "|" + std::to_string(c.GetKeyFormat()) + "|" +
                     Text(c.GetCertificatePath()) + "|" + Text(c.GetKeyPath()) + "|" + Text(c.GetPasswordPath()) +
                     "|" + Text(c.GetPassword()) + "|" + Text(c.GetValidFrom()) + "|" + Text(c.GetValidTo()) + "|" +
                     std::to_string(c.GetVersion()) + "|" + Text(c.GetSignatureType()) + "|" +
                     std::to_string(c.GetSubjectNameHash()) + "|";
  for (uint8_t byte : c.GetSerialNumber()) text += std::to_string(byte) + ",";
  for (const ICertificateParty* party : {c.GetIssuer().Get(), c.GetSubject().Get()})
    text += "|" + Text(party->GetCommonName()) + "/" + Text(party->GetCountry()) + "/" +
            Text(party->GetStateOrProvince()) + "/" + Text(party->GetLocality()) + "/" +
            Text(party->GetOrganization()) + "/" + Text(party->GetOrganizationalUnit());
  return text;
}

// An import's candidate stands for its stored files exactly when they hold
// what it was loaded from; it then equals a load of those files.
TEST_F(CertificateInfoTest, StoredCopyOfAnImportedCandidate) {
  const test::ClientFiles& source = Set().clientEncryptedFiles;
  std::string directory = PathOf("stored-copy");
  mkdir(directory.c_str(), 0700);
  // The names carry the Guid that is handed to StoredCopy below, so that LoadFromStore on the same
  // files arrives at the same identifier.
  std::string certificate = directory + "/" + kGuidText + ".client.pem";
  std::string key = directory + "/" + kGuidText + ".key.pem";
  std::string password = directory + "/" + kGuidText + ".password";
  // Each rejected case changes a single file. The added line break shows that the password is
  // compared byte for byte, just as ReadPasswordFile would keep the break as part of the password.
  const struct {
    const char* label;
    std::string certificateBytes;
    std::string keyBytes;
    std::string passwordText;
    bool copied;
  } cases[] = {
      {"byte copies", test::ReadFile(source.certificate), test::ReadFile(source.key), source.password, true},
      {"another certificate", Set().clientEc.Pem(), test::ReadFile(source.key), source.password, false},
      {"another key", test::ReadFile(source.certificate), test::ReadFile(Set().leafKeyPem), source.password, false},
      {"another password", test::ReadFile(source.certificate), test::ReadFile(source.key), source.password + "\n",
       false},
  };
  // One candidate serves all cases: StoredCopy is const and reads the stored files afresh on each
  // call, comparing them with the bytes kept at import.
  RefCountedPtr<tCertificateInfo> candidate = NewInfo();
  ASSERT_EQ(0, Import(*candidate, source.certificate, source.key, source.password).status);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::WriteFile(certificate, c.certificateBytes);
    test::WriteFile(key, c.keyBytes);
    test::WriteFile(password, c.passwordText);
    RefCountedPtr<tCertificateInfo> copy =
        candidate->StoredCopy(ParseGuid(kGuidText), certificate.c_str(), key.c_str(), password.c_str());
    ASSERT_EQ(c.copied, copy != nullptr);
    if (!copy) continue;
    RefCountedPtr<tCertificateInfo> loaded = NewInfo();
    ASSERT_EQ(0, Store(*loaded, certificate, key, password).status);
    // The copy is built field by field in StoredCopy, so a member added to the class but forgotten
    // there shows up here, provided Fields reads it.
    EXPECT_EQ(Fields(*loaded), Fields(*copy));
    // The copy holds what a load gave: loading it again is its second load.
    EXPECT_EQ(copy->LoadCount(), 1u);
    ASSERT_EQ(0, Store(*copy, certificate, key, password).status);
    EXPECT_EQ(copy->LoadCount(), 2u);
  }

  // After the loop the certificate and key files hold the source's own bytes, and the password
  // file is now given this candidate's password. The three files thus match what it was loaded
  // from, and the copy is refused because the import failed.
  RefCountedPtr<tCertificateInfo> failed = NewInfo();
  ASSERT_NE(0, Import(*failed, source.certificate, source.key, "wrong").status);
  test::WriteFile(password, "wrong");
  EXPECT_FALSE(failed->StoredCopy(ParseGuid(kGuidText), certificate.c_str(), key.c_str(), password.c_str()));
}

// --- Stored certificates ----------------------------------------------------

class StoredCertificateTest : public CertificateInfoTest {
protected:
  // A directory whose name has a dot, so that a path's directory part is
  // never taken for the file name.
  void SetUp() override {
    store_ = PathOf("store.d");
    // The directory is shared by the tests of the suite, so from the second test on mkdir fails
    // with EEXIST and the result is not looked at. Files of earlier tests are still there.
    mkdir(store_.c_str(), 0700);
  }
  std::string Stored(const std::string& name, const std::string& contents) {
    std::string path = store_ + "/" + name;
    test::WriteFile(path, contents);
    return path;
  }
  // Returns the certificate's path and, as a side effect, sets key_ to the matching key, so it has
  // to run before key_ is used. The key is encrypted; a load needs the set's password.
  std::string StoredClient(const std::string& guid) {
    key_ = Stored(guid + ".key.pem", test::ReadFile(Set().clientEncryptedFiles.key));
    return Stored(guid + ".client.pem", test::ReadFile(Set().clientEncryptedFiles.certificate));
  }

  std::string store_;
  std::string key_;
};

TEST_F(StoredCertificateTest, IdComesFromTheFileName) {
  // The same identifier in upper and lower case must give equal Guids. No password path is passed,
  // which leaves the password empty.
  for (const std::string& guid : {std::string(kGuidText), std::string("{0000abcd-1234-11ee-8d70-0a0b0c0d0e0f}")}) {
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Store(*info, Stored(guid + ".ca.pem", Set().rootCa.Pem()));
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.output);
    EXPECT_EQ(ParseGuid(kGuidText), info->GetId());
    EXPECT_EQ(kCertificateTypeTrusted, info->GetType());
    EXPECT_TRUE(info->GetPassword().IsEmpty());
  }
}

TEST_F(StoredCertificateTest, FileNameThatIsNotAGuidThrows) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  // The text before the first dot is "cert". The identifier is taken before the certificate file
  // is read, so valid contents do not help.
  std::string path = Stored("cert.ca.pem", Set().rootCa.Pem());
  EXPECT_THROW(info->LoadFromStore(path.c_str(), "", ""), tav::exception::BadGuidString);
}

TEST_F(StoredCertificateTest, FileNameWithoutDotFails) {
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  // The name is the bare Guid, and the only dot in the path belongs to the directory "store.d". If
  // the search covered the whole path it would find that dot and throw instead of returning the
  // status.
  Result result = Store(*info, Stored(kGuidText, Set().rootCa.Pem()));
  EXPECT_EQ(kGeneralFailure, result.status);
  EXPECT_EQ("", result.output);
  EXPECT_EQ(kCertificateTypeNone, info->GetType());
}

TEST_F(StoredCertificateTest, ClientWithPasswordFile) {
  std::string guid = kGuidText;
  std::string certificate = StoredClient(guid);
  std::string passwordFile = Stored(guid + ".password", Set().clientEncryptedFiles.password);
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  Result result = Store(*info, certificate, key_, passwordFile);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.output);
  EXPECT_EQ(ParseGuid(kGuidText), info->GetId());
  EXPECT_EQ(kCertificateTypeClient, info->GetType());
  // The key is encrypted, so the status of 0 above already proves that the file's text reached the
  // key check; this line shows that the getter gives it as well.
  EXPECT_EQ(Set().clientEncryptedFiles.password, Text(info->GetPassword()));
  EXPECT_EQ(passwordFile, Text(info->GetPasswordPath()));
  EXPECT_EQ(key_, Text(info->GetKeyPath()));
  EXPECT_EQ(kFileFormatPem, info->GetKeyFormat());
}

struct PasswordFileCase {
  const char* label;
  std::string contents;
  int32_t status;
  std::string password;
};

TEST_F(StoredCertificateTest, PasswordFileIsTakenAsItIs) {
  const std::string right = Set().clientEncryptedFiles.password;
  // The explicit length 5 keeps the NUL that a plain literal would end at. ReadPasswordFile cuts
  // the chunk there and drops "tail", leaving the right password. The line break, in contrast, is
  // kept, and the key no longer opens.
  const PasswordFileCase cases[] = {
      {"LineBreakBelongsToThePassword", right + "\n", kKeyMismatch, right + "\n"},
      {"NulByteEndsTheChunk", right + std::string("\0tail", 5), 0, right},
  };
  std::string certificate = StoredClient(kGuidText);
  for (const PasswordFileCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string passwordFile = Stored(std::string(kGuidText) + ".password", c.contents);
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Store(*info, certificate, key_, passwordFile);
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(c.status == 0 ? "" : KeyFailure(certificate), result.output);
    EXPECT_EQ(c.password, Text(info->GetPassword()));
  }
}

TEST_F(StoredCertificateTest, PasswordLongerThanOneReadChunk) {
  std::string password;
  // 300 bytes are read as chunks of 127, 127 and 46. Since 127 is no multiple of 26, the chunks
  // begin with different letters ('a', 'x', 'u'), so a repeated, lost or swapped chunk changes the
  // text.
  for (int i = 0; password.size() < 300; ++i) password += static_cast<char>('a' + i % 26);
  std::string guid = kGuidText;
  std::string certificate = Stored(guid + ".client.pem", test::ReadFile(Set().clientEncryptedFiles.certificate));
  std::string key = store_ + "/" + guid + ".key.pem";
  // Writes the client's key encrypted under the long password, so the load succeeds when the
  // chunks were joined completely and in order.
  Set().clientEncrypted.Key().Write(key, Encoding::kPem, password);
  RefCountedPtr<tCertificateInfo> info = NewInfo();
  Result result = Store(*info, certificate, key, Stored(guid + ".password", password));
  EXPECT_EQ(0, result.status) << result.output;
  EXPECT_EQ(password, Text(info->GetPassword()));
}

// A password file that is no regular file, or a symbolic link (which could
// hand another file's content out as the password), is refused at once;
// a FIFO never makes the load wait for a writer.
TEST_F(StoredCertificateTest, UnreadablePasswordFile) {
  std::string certificate = StoredClient(kGuidText);
  std::string missing = store_ + "/missing.password";
  std::string directory = store_ + "/directory.password";
  std::string fifo = store_ + "/fifo.password";
  std::string link = store_ + "/link.password";
  mkdir(directory.c_str(), 0700);
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The link leads to the right password, so following it would make the load succeed. Opened with
  // O_NOFOLLOW it counts as a file that does not open, which is why its message is that of the
  // missing file.
  ASSERT_EQ(0, symlink(Stored("target", Set().clientEncryptedFiles.password).c_str(), link.c_str()));
  struct {
    std::string path;
    std::string output;
  } cases[] = {{missing, "Failed to open file '" + missing + "'\n"},
               {directory, "'" + directory + "' is not a regular file\n"},
               {fifo, "'" + fifo + "' is not a regular file\n"},
               {link, "Failed to open file '" + link + "'\n"}};
  for (const auto& c : cases) {
    RefCountedPtr<tCertificateInfo> info = NewInfo();
    Result result = Store(*info, certificate, key_, c.path);
    EXPECT_EQ(kGeneralFailure, result.status) << c.path;
    EXPECT_EQ(c.output, result.output);
    EXPECT_TRUE(info->GetPassword().IsEmpty()) << c.path;
    EXPECT_EQ(Guid(), info->GetId());  // stopped before the file name was read
  }
}

// Stored certificate files may be symbolic links, as they always could; a
// stored key may not, and no stored file may be a FIFO or device.
TEST_F(StoredCertificateTest, StoredFilesThatAreNoRegularFiles) {
  std::string guid = "{0000ABCD-1234-11EE-8D70-0A0B0C0D0E1F}";  // names no other test uses
  std::string password = Stored(guid + ".password", Set().clientEncryptedFiles.password);
  std::string keyLink = store_ + "/" + guid + ".key.pem";
  std::string caLink = store_ + "/" + guid + ".ca.pem";
  std::string fifo = store_ + "/" + guid + ".fifo.pem";
  // symlink and mkfifo fail when the name already exists, and files outlive the test that made
  // them; a Guid of its own keeps these names free.
  ASSERT_EQ(0, symlink(Set().clientEncryptedFiles.key.c_str(), keyLink.c_str()));
  ASSERT_EQ(0, symlink(Set().rootCaPem.c_str(), caLink.c_str()));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string client = Stored(guid + ".client.pem", test::ReadFile(Set().clientEncryptedFiles.certificate));

  RefCountedPtr<tCertificateInfo> ca = NewInfo();
  // The certificate is read without O_NOFOLLOW, so this link is followed and the identifier comes
  // from the link's name, not from its target's.
  Result linked = Store(*ca, caLink);
  EXPECT_EQ(0, linked.status) << linked.output;
  RefCountedPtr<tCertificateInfo> viaLink = NewInfo();
  // The linked key is the right one and the password matches, so the refusal to follow the link is
  // the sole cause of the failure. It ends like a missing key file, with -225788.
  Result key = Store(*viaLink, client, keyLink, password);
  EXPECT_EQ(kKeyMismatch, key.status);
  EXPECT_EQ(KeyFailure(client), key.output);
  RefCountedPtr<tCertificateInfo> fromFifo = NewInfo();
  Result certificate = Store(*fromFifo, fifo);
  EXPECT_EQ(kGeneralFailure, certificate.status);
  EXPECT_EQ("'" + fifo + "' is not a regular file\n", certificate.output);
  RefCountedPtr<tCertificateInfo> keyFifo = NewInfo();
  // The same FIFO gives another status in the key's place: -225787 rather than the -375100 it gave
  // as a certificate, because CheckPrivateKey maps a key that is no regular file to that value.
  // The message is identical.
  Result fifoKey = Store(*keyFifo, client, fifo, password);
  EXPECT_EQ(kNoKeyFiles, fifoKey.status);
  EXPECT_EQ("'" + fifo + "' is not a regular file\n", fifoKey.output);
}

}  // namespace
}  // namespace ka::credbox
