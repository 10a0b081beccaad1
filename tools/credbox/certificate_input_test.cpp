#include "tools/credbox/certificate_input.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

using test::CertificateBuilder;
using test::TestKey;

struct Material {
  std::string ca, other, key, keyDer;
  Material() {
    ca = CertificateBuilder().CommonName("input CA").Key(TestKey::Ec(40)).Ca().Build().Pem();
    auto other = CertificateBuilder().CommonName("input other").Key(TestKey::Ec(41)).Ca().Build();
    this->other = other.Pem();
    test::TempDir dir;
    other.Key().Write(dir.Join("key.pem"));
    key = test::ReadFile(dir.Join("key.pem"));
    other.Key().Write(dir.Join("key.der"), test::Encoding::kDer);
    keyDer = test::ReadFile(dir.Join("key.der"));
  }
};

const Material& M() {
  static const Material material;
  return material;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Valid base64 of bytes that are no certificate.
const char kJunkBlock[] = "-----BEGIN CERTIFICATE-----\nam9rZSBibG9jaw==\n-----END CERTIFICATE-----\n";

struct RefusalCase {
  const char* name;
  std::string data;
  std::string message;  // in the error
};

TEST(CertificateInputTest, RefusesTheWholeFileNamingTheBlockAndLine) {
  std::string line2 = std::to_string(Lines(M().ca) + 1);
  std::string broken = M().ca;
  broken[broken.size() / 2] = '*';
  const RefusalCase cases[] = {
      {"empty", "", "not a certificate: in.pem is empty"},
      {"junk", "\x01\x02 junk", "not a certificate: in.pem is neither PEM nor a DER certificate"},
      {"text only", "-----BEGIN nothing", "not a certificate: in.pem holds no PEM block"},
      {"broken base64 in the second block", M().ca + broken + M().other,
       ("not a certificate: block 2 of in.pem (line " + line2 + ") cannot be decoded")},
      {"no certificate in the second block", M().ca + kJunkBlock,
       ("not a certificate: block 2 of in.pem (line " + line2 + ") does not hold a valid certificate")},
      {"no END line", M().ca + "-----BEGIN CERTIFICATE-----\nMIIB\n",
       ("block 2 of in.pem (line " + line2 + ") has no END line")},
      {"a request", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n",
       "not a certificate: block 1 of in.pem (line 1) is a \"CERTIFICATE REQUEST\" block"},
      {"a CA and its key", M().ca + M().key,
       ("in.pem holds a private key (block 2 of in.pem (line " + line2 + "))")},
      {"a key alone, PEM", M().key, "in.pem holds a private key (block 1"},
      {"a key alone, DER", M().keyDer, "in.pem holds a private key (DER)"},
  };
  for (const RefusalCase& c : cases) {
    const std::string& expected = c.message;
    try {
      ReadInputCertificates(c.data, "in.pem");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitInput) << c.name;
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << c.name << "\n" << error.what();
    }
  }
}

TEST(CertificateInputTest, KeepsEachBlockAsItStandsAndNothingAroundIt) {
  std::vector<InputCertificate> read =
      ReadInputCertificates("Bundle of two\r\n" + M().ca + "between\n" + M().other + "after", "bundle.pem");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].bytes, M().ca);
  EXPECT_EQ(read[1].bytes, M().other);
  EXPECT_EQ(read[0].line, 2u);
  EXPECT_EQ(read[1].line, 2 + Lines(M().ca) + 1);
  EXPECT_EQ(SubjectCommonName(read[1].certificate.get()), "input other");
  EXPECT_EQ(JoinedPem(read), M().ca + M().other);

  // DER: one certificate, and nothing after it.
  std::string der = CertificateBuilder().CommonName("input CA").Key(TestKey::Ec(40)).Ca().Build().Der();
  std::vector<InputCertificate> one = ReadInputCertificates(der, "ca.der");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].pem);
  EXPECT_EQ(one[0].bytes, der);
  EXPECT_THROW(ReadInputCertificates(der + "x", "ca.der"), ToolError);
}

}  // namespace
}  // namespace ka::credbox::cli
