#include "tools/credbox/key_request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <set>

#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

int UsageCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const ToolError& error) {
    return error.Code();
  }
  return kExitOk;
}

TEST(KeyRequestTest, ReadsSubjectsInBothFormsAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused as a usage error
  };
  const Case cases[] = {
      {"/CN=dev1/O=KA Test", "CN = dev1, O = KA Test"},
      {"CN=dev1, O=KA Test", "CN = dev1, O = KA Test"},
      {"/CN=a\\/b/OU=x", "CN = a/b, OU = x"},
      {"CN=a\\, b", "CN = \"a, b\""},
      {"/CN=Z\xC3\xBCrich", "CN = Z\xC3\xBCrich"},
      {"", nullptr},
      {"CN", nullptr},
      {"/=x", nullptr},
      {"/CN=", nullptr},
      {"/NOSUCHTYPE=x", nullptr},
      {"/CN=a//O=b", nullptr},
      {"/C=DEU", nullptr},  // a country is two letters
  };
  for (const Case& c : cases) {
    if (!c.expected) {
      EXPECT_EQ(UsageCode([&] { ParseSubject(c.text); }), kExitUsage) << c.text;
      continue;
    }
    ScopedX509Name name = ParseSubject(c.text);
    EXPECT_EQ(SubjectText(name.get()), c.expected) << c.text;
  }
}

TEST(KeyRequestTest, PasswordsAreLongRandomAndPrintable) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string password = RandomKeyPassword();
    EXPECT_EQ(password.size(), 43u);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << password;
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The cipher of an encrypted PKCS#8 key: PBES2's encryption scheme.
int Pkcs8Cipher(const std::string& pem) {
  ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_SIG* sig = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
  if (!sig) return NID_undef;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  int cipher = NID_undef;
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type == V_ASN1_SEQUENCE) {
      const ASN1_STRING* sequence = static_cast<const ASN1_STRING*>(value);
      const unsigned char* data = ASN1_STRING_get0_data(sequence);
      PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &data, ASN1_STRING_length(sequence));
      if (pbe2) {
        cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
        PBE2PARAM_free(pbe2);
      }
    }
  }
  X509_SIG_free(sig);
  return cipher;
}

TEST(KeyRequestTest, KeysAreStoredWithAes256AndReadOnlyWithTheirPassword) {
  for (KeyType type : {KeyType::kEcP256, KeyType::kRsa2048}) {
    ScopedEvpPkey key = GenerateKey(type);
    ASSERT_TRUE(key);
    std::string name = KeyTypeName(key.get());
    EXPECT_EQ(name, type == KeyType::kEcP256 ? "ec-p256" : "rsa-2048");
    KeyType parsed;
    EXPECT_TRUE(ParseKeyType(name, parsed));
    EXPECT_EQ(parsed, type);
    std::string password = RandomKeyPassword();
    std::string pem = EncryptedKeyPem(key.get(), password);
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << pem;
    EXPECT_EQ(Pkcs8Cipher(pem), NID_aes_256_cbc) << name;
    ScopedEvpPkey back = ReadEncryptedKey(pem, password);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    EXPECT_FALSE(ReadEncryptedKey(pem, password.substr(1))) << "read with a wrong password";
    EXPECT_FALSE(ReadEncryptedKey("not a key", password));
  }
  KeyType unchanged = KeyType::kRsa3072;
  for (const char* wrong : {"", "ec", "rsa-1024", "EC-P256"}) EXPECT_FALSE(ParseKeyType(wrong, unchanged)) << wrong;
  EXPECT_EQ(unchanged, KeyType::kRsa3072);
}

// A certificate holding `subjectKey`, signed with `issuerKey`.
ScopedX509 CertificateFor(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey) {
  ScopedX509 certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_sign(certificate.get(), issuerKey, EVP_sha256());
  return certificate;
}

TEST(KeyRequestTest, RequestCarriesSubjectNamesAndKeyAndMatchesOnlyItsCertificate) {
  ScopedEvpPkey key = GenerateKey(KeyType::kEcP256);
  ScopedEvpPkey other = GenerateKey(KeyType::kEcP256);
  ScopedX509Name subject = ParseSubject("/CN=dev1/O=KA");
  ScopedX509Req request = BuildRequest(key.get(), subject.get(), {"DNS:dev1.example", "IP:192.0.2.7"});
  ScopedX509Req back = ReadRequest(RequestPem(request.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_REQ_verify(back.get(), key.get()), 1);
  EXPECT_EQ(SubjectText(X509_REQ_get_subject_name(back.get())), "CN = dev1, O = KA");
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(back.get());
  ASSERT_NE(extensions, nullptr);
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 2);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  // Without names, no extension (OpenSSL 3.0 gives an empty list then, 1.0 none).
  ScopedX509Req plain = BuildRequest(key.get(), subject.get(), {});
  STACK_OF(X509_EXTENSION)* none = X509_REQ_get_extensions(plain.get());
  EXPECT_EQ(none ? sk_X509_EXTENSION_num(none) : 0, 0);
  sk_X509_EXTENSION_pop_free(none, X509_EXTENSION_free);

  EXPECT_EQ(UsageCode([&] { BuildRequest(key.get(), subject.get(), {"dev1.example"}); }), kExitUsage);
  EXPECT_EQ(UsageCode([&] { BuildRequest(key.get(), subject.get(), {"IP:not-an-address"}); }), kExitUsage);

  // The names of a certificate, in the forms --san takes, for a renewal.
  ScopedX509 named = CertificateFor(key.get(), key.get());
  std::unique_ptr<X509_EXTENSION, void (*)(X509_EXTENSION*)> alternatives(
      X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name,
                           "DNS:dev1.example,IP:192.0.2.7,IP:2001:db8::1,email:dev1@example.org,URI:urn:dev:1"),
      X509_EXTENSION_free);
  ASSERT_TRUE(alternatives);
  ASSERT_EQ(X509_add_ext(named.get(), alternatives.get(), -1), 1);
  EXPECT_EQ(SubjectAltNames(named.get()),
            (std::vector<std::string>{"DNS:dev1.example", "IP:192.0.2.7", "IP:2001:db8::1", "email:dev1@example.org",
                                      "URI:urn:dev:1"}));
  EXPECT_EQ(SubjectAltNames(CertificateFor(key.get(), key.get()).get()), std::vector<std::string>());

  // The issuer's key does not matter, only the key the certificate holds.
  EXPECT_TRUE(CertificateMatchesKey(CertificateFor(key.get(), other.get()).get(), key.get()));
  EXPECT_FALSE(CertificateMatchesKey(CertificateFor(other.get(), key.get()).get(), key.get()));
  ScopedEvpPkey rsa = GenerateKey(KeyType::kRsa2048);
  EXPECT_FALSE(CertificateMatchesKey(CertificateFor(rsa.get(), rsa.get()).get(), key.get()));
}

}  // namespace
}  // namespace ka::credbox::cli
