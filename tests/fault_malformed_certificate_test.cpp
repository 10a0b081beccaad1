// Malformed certificate files that the fuzz targets found to break the
// certificate checks, kept as regression tests. The faults they show are
// undefined behaviour that only the sanitizer build reports, so the asan
// stage is where these tests fail.
#include <climits>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>

#include "store/certificate_info.h"
#include "store/store_status.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

// A CA certificate whose version field holds `version`, re-signed so that
// it is well-formed apart from that value. OpenSSL 3.0 parses any version.
std::string WriteCaWithVersion(const test::TempDir& dir, long version, test::Encoding encoding) {
  test::TestCertificate ca = test::CertificateBuilder().CommonName("KA Test Odd Version").Ca().Build();
  if (X509_set_version(ca.Get(), version) != 1 || X509_sign(ca.Get(), ca.Key().Get(), EVP_sha256()) <= 0)
    throw std::runtime_error("cannot set the version");
  std::string path = dir.Join(encoding == test::Encoding::kPem ? "ca.pem" : "ca.der");
  ca.Write(path, encoding);
  return path;
}

int32_t LoadForImport(const std::string& path, tav::RefCountedPtr<ICertificateInfo>& info) {
  test::CaptureStdout quiet;
  info = new tCertificateInfo();
  return info->LoadForImport(tav::NarrowString(path.c_str()), tav::NarrowString(), tav::NarrowString());
}

// OpenSSL does not range-check the version field: a field of 2147483647
// must not overflow the one-based 32-bit version (on the 32-bit target long
// is 32 bits wide too). Found by load_for_import_fuzz.
TEST(MalformedCertificateTest, VersionFieldOfInt32MaxSaturatesTheOneBasedVersion) {
  test::TempDir dir;
  for (test::Encoding encoding : {test::Encoding::kPem, test::Encoding::kDer}) {
    tav::RefCountedPtr<ICertificateInfo> info;
    EXPECT_EQ(kStatusOk, LoadForImport(WriteCaWithVersion(dir, INT_MAX, encoding), info));
    EXPECT_EQ(kCertificateTypeTrusted, info->GetType());
    EXPECT_EQ(INT_MAX, info->GetVersion());
  }
}

// The other odd versions that OpenSSL lets through load with the field's
// value plus one, as the rule says.
TEST(MalformedCertificateTest, OddVersionFieldsGiveTheirValuePlusOne) {
  test::TempDir dir;
  for (long version : {-79L, 34L, static_cast<long>(INT_MIN)}) {
    SCOPED_TRACE(version);
    tav::RefCountedPtr<ICertificateInfo> info;
    ASSERT_EQ(kStatusOk, LoadForImport(WriteCaWithVersion(dir, version, test::Encoding::kDer), info));
    EXPECT_EQ(static_cast<int32_t>(version + 1), info->GetVersion());
  }
}

}  // namespace
}  // namespace ka::credbox
