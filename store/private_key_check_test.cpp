// The key check against the SSL-context sequence it replaces: both run over
// the same files, and status, formats and messages must agree.
#include "store/private_key_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "store/certificate_info.h"
#include "store/openssl_handles.h"
#include "store/store_status.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using tav::RefCountedPtr;
using test::CertificateBuilder;
using test::TestCertificate;
using test::TestKey;

// Everything a caller can observe of one check. The printed text is part of it, so a message that
// is missing, doubled or names another path counts as a difference even when status and formats
// agree.
struct Outcome {
  int32_t status;
  FileFormat certificateFormat;
  FileFormat keyFormat;
  std::string output;

  // Used by EXPECT_EQ and, in the unreadable-key test, directly inside the child, where the answer
  // leaves as an exit code.
  bool operator==(const Outcome& other) const {
    return status == other.status && certificateFormat == other.certificateFormat &&
           keyFormat == other.keyFormat && output == other.output;
  }
};

// Lets a failed EXPECT_EQ show both outcomes field by field. It stands in the namespace of Outcome
// so that googletest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "status " << o.status << ", certificate format " << o.certificateFormat << ", key format "
             << o.keyFormat << ", output \"" << o.output << "\"";
}

// --- The reference: the certificate's formats read from its file, then the
// key checked in an SSL context, as the store did it before.

FileFormat ReferenceCertificateFormat(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return kFileFormatNone;
  // The AUX reader takes the trusted PEM form as well as the plain one; the context's PEM reading
  // in ReferenceCheck does not. The two can therefore disagree about one file.
  ScopedX509 pem(PEM_read_X509_AUX(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (pem) return kFileFormatPem;
  // Opened afresh so that the DER reading starts at the first byte, not where the PEM search
  // stopped.
  file = std::fopen(path.c_str(), "r");
  ScopedX509 der(file ? d2i_X509_fp(file, nullptr) : nullptr);
  if (file) std::fclose(file);
  return der ? kFileFormatDer : kFileFormatNone;
}

// Runs the SSL-context sequence on the files themselves. The steps depend on their order: the
// certificate goes in before the key, because loading a key into the slot that holds a certificate
// also compares the two.
Outcome ReferenceCheck(const std::string& certificate, const std::string& key, const std::string& password) {
  // The format starts as the one the certificate reading found and is replaced only when the
  // context loads a certificate. For a file with just the trusted form the context loads none, so
  // the format stays PEM while the status ends as kStatusKeyMismatch.
  Outcome o{kStatusOk, ReferenceCertificateFormat(certificate), kFileFormatNone, ""};
  // A certificate that does not parse is never checked against a key.
  if (o.certificateFormat == kFileFormatNone)
    return {kStatusBadCertificate, kFileFormatNone, kFileFormatNone,
            "Failed to parse DER file at '" + certificate + "'\n"};
  test::CaptureStdout capture;
  ScopedSslCtx context(SSL_CTX_new(TLS_method()));
  // Level 0 keeps the library's default level from refusing a key for its size, which matters for
  // the RSA 1024 kind.
  SSL_CTX_set_security_level(context.get(), 0);
  if (SSL_CTX_use_certificate_file(context.get(), certificate.c_str(), SSL_FILETYPE_PEM) == 1) {
    o.certificateFormat = kFileFormatPem;
  } else if (SSL_CTX_use_certificate_file(context.get(), certificate.c_str(), SSL_FILETYPE_ASN1) == 1) {
    o.certificateFormat = kFileFormatDer;
  } else {
    // The key branch below prints the same text, also with the certificate's path, so a pair in
    // which both fail yields the line twice.
    std::printf("Failed to open private key as PEM or DER. %s\n", certificate.c_str());
    o.status = kStatusBadKey;
  }
  // Set before the key is read, since an encrypted PEM key asks for its password during that call.
  // The user data points into `password`, which outlives the context.
  SSL_CTX_set_default_passwd_cb(context.get(), tCertificateInfo::PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), const_cast<char*>(password.c_str()));
  // A key of the certificate's slot that does not match is refused here: another RSA key for an
  // RSA certificate leaves keyFormat at kFileFormatNone and prints a line. An EC key for that
  // certificate goes into its own slot, sets PEM and prints nothing.
  if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) == 1) {
    o.keyFormat = kFileFormatPem;
  } else if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_ASN1) == 1) {
    o.keyFormat = kFileFormatDer;
  } else {
    std::printf("Failed to open private key as PEM or DER. %s\n", certificate.c_str());
    o.status = kStatusBadKey;
  }
  // Replaces an earlier kStatusBadKey: without a loaded certificate and its matching key this
  // check cannot succeed.
  if (SSL_CTX_check_private_key(context.get()) != 1) o.status = kStatusKeyMismatch;
  o.output = capture.Finish();
  return o;
}

// The store's load of a candidate, which runs the new check.
Outcome StoreCheck(const std::string& certificate, const std::string& key, const std::string& password) {
  // A fresh object for each call, so formats set by one load cannot show up in the next outcome.
  RefCountedPtr<tCertificateInfo> info(new tCertificateInfo());
  test::CaptureStdout capture;
  int32_t status = info->LoadForImport(certificate.c_str(), key.c_str(), password.c_str());
  std::string output = capture.Finish();
  return {status, info->GetCertificateFormat(), info->GetKeyFormat(), output};
}

// --- Key and certificate files in every encoding

std::string BioBytes(const std::function<int(BIO*)>& write) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  // An empty string stands for a failed write; a caller that needs real bytes must test for it.
  if (write(bio.get()) != 1) return std::string();
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied into the string before the
  // BIO is freed on return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

const char kPassword[] = "Pa55 word!";

// One way to write a private key. The flags only steer the first test: `encrypted` decides whether
// a wrong password is tried, `traditional` whether Ed25519 skips the form.
struct KeyForm {
  const char* label;
  bool encrypted;
  bool traditional;  // no such form for Ed25519
  std::function<int(BIO*, EVP_PKEY*)> write;
};

const EVP_CIPHER* Cipher() { return EVP_aes_256_cbc(); }
// With a null key string and a null callback, OpenSSL's writers take their last argument as a
// terminated passphrase. The cast only satisfies its non-const type.
char* Password() { return const_cast<char*>(kPassword); }

const std::vector<KeyForm>& KeyForms() {
  static const std::vector<KeyForm> forms = {
      {"traditional PEM", false, true,
       [](BIO* b, EVP_PKEY* k) {
         return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
       }},
      {"traditional PEM encrypted", true, true,
       [](BIO* b, EVP_PKEY* k) {
         return PEM_write_bio_PrivateKey_traditional(b, k, Cipher(), nullptr, 0, nullptr, Password());
       }},
      {"PKCS#8 PEM", false, false,
       [](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }},
      {"PKCS#8 PEM encrypted", true, false,
       [](BIO* b, EVP_PKEY* k) {
         return PEM_write_bio_PKCS8PrivateKey(b, k, Cipher(), nullptr, 0, nullptr, Password());
       }},
      {"traditional DER", false, true, [](BIO* b, EVP_PKEY* k) { return i2d_PrivateKey_bio(b, k); }},
      {"PKCS#8 DER", false, false,
       [](BIO* b, EVP_PKEY* k) { return i2d_PKCS8PrivateKey_bio(b, k, nullptr, nullptr, 0, nullptr, nullptr); }},
      {"PKCS#8 DER encrypted", true, false,
       [](BIO* b, EVP_PKEY* k) {
         // The key check hands no password to its DER readings, so even the right password does
         // not open this form there; the case holds both sides to the same failure.
         return i2d_PKCS8PrivateKey_bio(b, k, Cipher(), nullptr, 0, nullptr, Password());
       }},
  };
  return forms;
}

// A key type under test. Different `slot` values stand for different keys of the type: the
// failing-keys test takes 0 for the certificate's key and 1 for a foreign one.
struct KeyKind {
  const char* label;
  TestKey (*make)(int slot);
};

// Order and labels matter: the failing-keys test picks entries 1 and 2 by index, and the first
// test recognises Ed25519 by its label.
const KeyKind kKeyKinds[] = {
    {"RSA 1024", [](int slot) { return TestKey::Rsa(1024, slot); }},
    {"RSA 2048", [](int slot) { return TestKey::Rsa(2048, slot); }},
    {"EC P-256", [](int slot) { return TestKey::Ec(slot); }},
    {"Ed25519", [](int slot) { return TestKey::Ed25519(slot); }},
};

std::string Pem(const TestCertificate& c) { return c.Pem(); }
std::string Der(const TestCertificate& c) { return c.Der(); }
std::string TrustedPem(const TestCertificate& c) {
  return BioBytes([&](BIO* b) { return PEM_write_bio_X509_AUX(b, c.Get()); });
}
std::string KeyPem(const TestKey& k) {
  return BioBytes([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k.Get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

// A CERTIFICATE block whose DER is followed by two more bytes.
std::string PemWithTrailingBytes(const TestCertificate& c) {
  // The length is given because the second byte is NUL, which would end the literal early.
  std::string der = c.Der() + std::string("\x05\x00", 2);
  return BioBytes([&](BIO* b) {
    // PEM_write_bio returns a byte count, while BioBytes takes only 1 as success, hence the
    // mapping.
    return PEM_write_bio(b, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                         static_cast<long>(der.size())) > 0
               ? 1
               : 0;
  });
}

// The tests share one directory for the whole suite, so each must choose file names that no other
// uses for different content.
class PrivateKeyCheckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { dir_ = new test::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_->Join(name);
    test::WriteFile(path, bytes);
    return path;
  }

  static TestCertificate Client(const TestKey& key, const std::string& name) {
    return CertificateBuilder().CommonName(name).Key(key).Build();
  }

  // Compares the two checks on one pair of files. They run one after the other because each
  // captures standard output for itself. A difference does not end the test, so the remaining
  // cases still run.
  static void ExpectSame(const std::string& label, const std::string& certificate, const std::string& key,
                         const std::string& password) {
    SCOPED_TRACE(label + " / password \"" + password + "\"");
    Outcome expected = ReferenceCheck(certificate, key, password);
    EXPECT_EQ(expected, StoreCheck(certificate, key, password));
  }

  static test::TempDir* dir_;
};

test::TempDir* PrivateKeyCheckTest::dir_ = nullptr;

// Every key type with its certificate in PEM and DER, and every key form
// with the right, a wrong and an empty password.
TEST_F(PrivateKeyCheckTest, AgreesOverKeyTypesFormsAndPasswords) {
  // One counter numbers both kinds of file, so no name repeats: the first certificate is c0, its
  // seven keys k1 to k7, the next certificate c8.
  int file = 0;
  for (const KeyKind& kind : kKeyKinds) {
    TestKey key = kind.make(0);
    TestCertificate certificate = Client(key, std::string("check ") + kind.label);
    bool ed25519 = std::string(kind.label) == "Ed25519";
    for (const auto& [encoding, certificateBytes] : {std::pair{"PEM", Pem(certificate)}, {"DER", Der(certificate)}}) {
      std::string certificatePath = Write("c" + std::to_string(file++), certificateBytes);
      for (const KeyForm& form : KeyForms()) {
        if (ed25519 && form.traditional) continue;
        std::string keyBytes = BioBytes([&](BIO* b) { return form.write(b, key.Get()); });
        // An empty key file would make both sides fail alike and the case pass without testing its
        // form.
        ASSERT_FALSE(keyBytes.empty()) << kind.label << " " << form.label;
        std::string keyPath = Write("k" + std::to_string(file++), keyBytes);
        std::string label = std::string(kind.label) + ", certificate " + encoding + ", key " + form.label;
        for (const char* password : {kPassword, "wrong", ""}) {
          // A plain key needs no password, so it runs twice and an encrypted one three times. With
          // three encrypted and four plain forms that is 17 runs per certificate file, 10 for
          // Ed25519, which skips three forms, and 122 in all.
          if (!form.encrypted && std::string(password) == "wrong") continue;
          ExpectSame(label, certificatePath, keyPath, password);
        }
      }
    }
  }
}

// Keys that do not belong, do not decode or are no keys, against an RSA
// and an EC certificate.
TEST_F(PrivateKeyCheckTest, AgreesOverKeysThatFail) {
  for (const KeyKind& kind : {kKeyKinds[1], kKeyKinds[2]}) {
    TestKey key = kind.make(0);
    TestCertificate certificate = Client(key, std::string("failing ") + kind.label);
    std::string prefix = std::string(kind.label) + ": ";
    std::string certificatePath = Write(prefix + "certificate", Pem(certificate));
    std::string pemKey = KeyPem(key);
    std::string derKey = BioBytes([&](BIO* b) { return i2d_PrivateKey_bio(b, key.Get()); });
    std::string publicKey = BioBytes([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.Get()); });
    // A key type without parameters to write gives an empty string here, and the case built from
    // it is then just the key.
    std::string parameters = BioBytes([&](BIO* b) { return PEM_write_bio_Parameters(b, key.Get()); });
    // Each foreign key meets both certificates, so it is tried in the certificate's slot and
    // outside it: the EC key is refused on loading against the EC certificate, but loads against
    // the RSA one and fails only the final check.
    const struct {
      const char* label;
      std::string bytes;
    } cases[] = {
        {"key of another certificate, PEM", KeyPem(kind.make(1))},
        {"key of another certificate, DER",
         BioBytes([&](BIO* b) { return i2d_PrivateKey_bio(b, kind.make(1).Get()); })},
        {"RSA key", KeyPem(TestKey::Rsa(2048, 2))},
        {"EC key", KeyPem(TestKey::Ec(2))},
        {"Ed25519 key", KeyPem(TestKey::Ed25519(2))},
        {"truncated PEM key", pemKey.substr(0, pemKey.size() / 2)},
        {"truncated DER key", derKey.substr(0, derKey.size() - 7)},
        {"empty file", ""},
        {"text", "not a key\n"},
        {"the certificate", Pem(certificate)},
        {"public key", publicKey},
        {"parameters before the key", parameters + pemKey},
        {"certificate before the key", Pem(certificate) + pemKey},
        {"key after garbage DER", std::string("\x30\x03\x02\x01\x00", 5) + derKey},
    };
    for (const auto& c : cases) {
      std::string keyPath = Write(prefix + c.label, c.bytes);
      ExpectSame(prefix + c.label, certificatePath, keyPath, kPassword);
    }
    // This path is never written, so both sides meet a file that cannot be opened.
    ExpectSame(prefix + "missing key file", certificatePath, dir_->Join("no such key"), "");
  }
}

// Certificate files that an SSL context reads otherwise than the store's
// certificate reading.
TEST_F(PrivateKeyCheckTest, AgreesOverUnusualCertificateFiles) {
  TestKey key = TestKey::Ec(0);
  TestCertificate certificate = Client(key, "unusual");
  // An RSA certificate beside the EC one, so taking the wrong certificate from a file changes the
  // outcome. With the trusted RSA form first, the context passes over it to the plain EC
  // certificate, and the EC key matches.
  TestCertificate other = Client(TestKey::Rsa(2048, 0), "other");
  std::string keyPath = Write("unusual key", KeyPem(key));
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"trusted form", TrustedPem(certificate)},
      {"trusted form before the plain form", TrustedPem(other) + Pem(certificate)},
      {"key before the certificate", KeyPem(key) + Pem(certificate)},
      {"text before the certificate", "Subject: unusual\n" + Pem(certificate)},
      {"bytes after the certificate in its block", PemWithTrailingBytes(certificate)},
      {"two certificates", Pem(certificate) + Pem(other)},
      {"DER with bytes after it", Der(certificate) + "trailing"},
  };
  for (const auto& c : cases) {
    std::string certificatePath = Write(std::string("unusual ") + c.label, c.bytes);
    ExpectSame(c.label, certificatePath, keyPath, "");
  }
}

// A key file that exists but cannot be opened by an unprivileged process.
TEST_F(PrivateKeyCheckTest, AgreesOverAnUnreadableKeyFile) {
  // A directory of its own, because its mode is opened to other users and the child must be able
  // to pass through it.
  test::TempDir open;
  ASSERT_EQ(0, chmod(open.Path().c_str(), 0755));
  TestKey key = TestKey::Ec(0);
  std::string certificatePath = open.Join("readable.pem");
  test::WriteFile(certificatePath, Pem(Client(key, "unreadable key")));
  ASSERT_EQ(0, chmod(certificatePath.c_str(), 0644));
  std::string keyPath = open.Join("unreadable.key");
  test::WriteFile(keyPath, KeyPem(key));
  ASSERT_EQ(0, chmod(keyPath.c_str(), 0600));
  // The child reports through its return value: 0 for agreement, 1 for a difference, 2 when the
  // permissions are not what the case needs.
  int status = test::RunAsNobody([&] {
    // Guards the premise: a process that can still read the key, or cannot read the certificate,
    // would be testing something else.
    if (access(keyPath.c_str(), R_OK) == 0 || access(certificatePath.c_str(), R_OK) != 0) return 2;
    Outcome expected = ReferenceCheck(certificatePath, keyPath, "");
    Outcome actual = StoreCheck(certificatePath, keyPath, "");
    // Agreement alone is not enough: the status must be kStatusKeyMismatch, so two equal failures
    // over the certificate file do not pass.
    return expected == actual && actual.status == kStatusKeyMismatch ? 0 : 1;
  });
  EXPECT_EQ(0, test::ExitCode(status));
}

}  // namespace
}  // namespace ka::credbox
