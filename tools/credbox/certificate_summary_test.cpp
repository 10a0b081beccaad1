// Fingerprints taken from the stored bytes against those of the parsing
// reader, over certificate files of every shape.
#include "tools/credbox/certificate_summary.h"

#include <gtest/gtest.h>

#include <string>

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include "tools/credbox/certificate_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox::cli {
namespace {

using test::CertificateBuilder;
using test::TestCertificate;
using test::TestKey;

std::string PemBlock(const char* name, const std::string& der) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), name, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string TrustedPem(const TestCertificate& certificate) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_AUX(bio.get(), certificate.Get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The DER with the outer length written in one byte more than needed.
std::string LongFormLength(const std::string& der) {
  size_t count = static_cast<unsigned char>(der[1]) - 0x80u;
  return std::string(1, der[0]) + static_cast<char>(0x80 + count + 1) + '\0' + der.substr(2);
}

// The DER with the unused-bits count of its signature set to 1 and the
// signature's last bit set, which a reader drops as padding.
std::string UnusedSignatureBits(std::string der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  long length = 0;
  int tag = 0;
  int objectClass = 0;
  ASN1_get_object(&cursor, &length, &tag, &objectClass, static_cast<long>(der.size()));  // the certificate
  for (int skipped = 0; skipped < 2; ++skipped) {  // to be signed, algorithm
    const unsigned char* element = cursor;
    ASN1_get_object(&cursor, &length, &tag, &objectClass, static_cast<long>(der.size()) - (element - start));
    cursor += length;
  }
  ASN1_get_object(&cursor, &length, &tag, &objectClass, static_cast<long>(der.size()) - (cursor - start));
  size_t unused = static_cast<size_t>(cursor - start);
  der[unused] = 1;
  der[unused + static_cast<size_t>(length) - 1] |= 1;
  return der;
}

TEST(StoredFingerprintTest, AgreesWithTheParsingReader) {
  test::TempDir dir;
  TestCertificate rsa = CertificateBuilder().CommonName("fingerprint rsa").Build();
  TestCertificate ec = CertificateBuilder().CommonName("fingerprint ec").Key(TestKey::Ec()).Build();
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"PEM", rsa.Pem()},
      {"EC PEM", ec.Pem()},
      {"DER", rsa.Der()},
      {"DER with bytes after it", rsa.Der() + "more"},
      {"text before the PEM", "subject=fingerprint\n" + rsa.Pem()},
      {"two certificates", ec.Pem() + rsa.Pem()},
      {"old block name", PemBlock("X509 CERTIFICATE", rsa.Der())},
      {"trusted form", TrustedPem(rsa)},
      {"bytes after the certificate in its block", PemBlock("CERTIFICATE", rsa.Der() + std::string("\x05\x00", 2))},
      {"long-form outer length", PemBlock("CERTIFICATE", LongFormLength(rsa.Der()))},
      {"long-form outer length, DER", LongFormLength(rsa.Der())},
      {"unused signature bits", PemBlock("CERTIFICATE", UnusedSignatureBits(rsa.Der()))},
      {"truncated DER", rsa.Der().substr(0, 200)},
      {"empty block", PemBlock("CERTIFICATE", "")},
      {"not a certificate", "hello\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.Join(c.label);
    test::WriteFile(path, c.bytes);
    EXPECT_EQ(FileFingerprint(path), StoredFingerprint(path)) << c.label;
  }
  EXPECT_EQ(std::nullopt, StoredFingerprint(dir.Join("missing")));
  ASSERT_TRUE(StoredFingerprint(dir.Join("PEM")));
  EXPECT_EQ(95u, StoredFingerprint(dir.Join("PEM"))->size());
}

}  // namespace
}  // namespace ka::credbox::cli
