// Certificates and private keys made at test time with the OpenSSL API.
//
// No key material is committed to the tree: every key is generated when a
// test first asks for it and cached for the rest of the process (RSA key
// generation takes a noticeable fraction of a second, more under qemu and the
// sanitizers). Everything here throws std::runtime_error when OpenSSL or the
// file system refuses, so that a broken fixture fails the test loudly.
//
// Three layers:
//   TestKey             an RSA, EC (prime256v1) or Ed25519 key, written as PEM
//                       (optionally encrypted with a password) or DER;
//   CertificateBuilder  one X.509 certificate: subject attributes in order
//                       (repeats allowed, any length, raw bytes), issuer,
//                       key, CA flag, serial number, validity as UTCTime or
//                       GeneralizedTime text (checked by OpenSSL, or stored
//                       exactly as given for malformed values), version 1 or 3;
//   TestCertificateSet  a ready-made collection written into a directory:
//                       CAs in PEM and DER, two CAs with the same subject, a
//                       leaf signed by a CA, a non-CA certificate and client
//                       certificates with every kind of key the store takes.
//
// Example:
//   auto ca = CertificateBuilder().CommonName("Root").Ca().Build();
//   auto client = CertificateBuilder().CommonName("device")
//                     .Key(TestKey::Ec()).IssuedBy(ca).Serial(0x80).Build();
//   client.Write(dir + "/client.der", Encoding::kDer);
//   client.Key().Write(dir + "/client.key", Encoding::kPem, "secret");
//
// Thread-safety: the key cache is locked; builders and certificates are
// plain values for one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "store/openssl_handles.h"

namespace ka::test {

enum class Encoding { kPem, kDer };

// A private key with its public half. Copies share one EVP_PKEY.
class TestKey {
public:
  // The same arguments give the same key within a process; another slot
  // gives another key of the same kind.
  static TestKey Rsa(int bits = 2048, int slot = 0);
  static TestKey Ec(int slot = 0);  // named curve prime256v1
  static TestKey Ed25519(int slot = 0);

  EVP_PKEY* Get() const { return key_.get(); }

  // PEM: PKCS#8, encrypted with AES-256-CBC under `password` when it is not
  // empty. DER: the key's own structure (RSAPrivateKey, ECPrivateKey) when
  // `password` is empty, else encrypted PKCS#8.
  void Write(const std::string& path, Encoding encoding = Encoding::kPem,
             const std::string& password = std::string()) const;

private:
  explicit TestKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// One attribute of a distinguished name: its short name ("CN", "C", "ST",
// "L", "O", "OU", or any name OpenSSL knows) and its value as stored bytes.
struct NameEntry {
  std::string field;
  std::string value;
};
using Name = std::vector<NameEntry>;

// The OpenSSL name with these attributes, in this order. Values are stored
// as UTF8String (PrintableString for "C") byte for byte, without the length
// limits of OpenSSL's attribute table.
credbox::ScopedX509Name MakeName(const Name& name);

// A validity time as it goes into the certificate.
struct AsnTime {
  // Checked by OpenSSL's setters: "230101120000Z"; "20230101120000.5Z",
  // "20230101120000+0530".
  static AsnTime Utc(std::string text) { return {kUtcTime, std::move(text), true}; }
  static AsnTime Generalized(std::string text) { return {kGeneralizedTime, std::move(text), true}; }
  // Stored byte for byte, for texts OpenSSL would refuse to set (no zone,
  // missing seconds, letters in place of digits).
  static AsnTime RawUtc(std::string text) { return {kUtcTime, std::move(text), false}; }
  static AsnTime RawGeneralized(std::string text) { return {kGeneralizedTime, std::move(text), false}; }

  enum Kind { kUtcTime, kGeneralizedTime };
  Kind kind;
  std::string text;
  bool checked;
};

// A built certificate together with the key its public key belongs to.
class TestCertificate {
public:
  X509* Get() const { return certificate_.get(); }
  const TestKey& Key() const { return key_; }
  unsigned long SubjectHash() const;  // X509_subject_name_hash

  void Write(const std::string& path, Encoding encoding = Encoding::kPem) const;
  std::string Pem() const;
  std::string Der() const;

private:
  friend class CertificateBuilder;
  TestCertificate(std::shared_ptr<X509> certificate, TestKey key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}
  std::shared_ptr<X509> certificate_;
  TestKey key_;
};

// Builds one certificate. Defaults: subject CN "ka test", RSA 2048 key of
// slot 0, self-signed, version 3, not a CA, serial 1, valid from
// 200101000000Z to 491231235959Z (UTCTime), signed with SHA-256.
//
// Version 3 certificates carry basicConstraints (CA:TRUE with keyUsage
// keyCertSign and cRLSign, or CA:FALSE with digitalSignature and
// keyEncipherment and the extended key usages clientAuth and serverAuth), a
// subjectKeyIdentifier and, when issued by another certificate, an
// authorityKeyIdentifier. Version 1 certificates have no extensions and no
// version field.
class CertificateBuilder {
public:
  CertificateBuilder();

  CertificateBuilder& Subject(Name name);
  CertificateBuilder& CommonName(const std::string& commonName);  // subject {CN}
  CertificateBuilder& Key(TestKey key);
  // Takes the issuer name from `issuer` and signs with its key.
  CertificateBuilder& IssuedBy(const TestCertificate& issuer);
  CertificateBuilder& Ca(bool isCa = true);
  CertificateBuilder& Serial(int64_t serial);
  CertificateBuilder& Validity(AsnTime notBefore, AsnTime notAfter);
  CertificateBuilder& Version1();
  // An extension in openssl's configuration syntax ("DNS:a.example",
  // "serverAuth"); it replaces the default one of the same NID.
  CertificateBuilder& Extension(int nid, std::string value);

  TestCertificate Build() const;

private:
  Name subject_;
  TestKey key_;
  std::shared_ptr<TestCertificate> issuer_;
  bool ca_ = false;
  bool version1_ = false;
  int64_t serial_ = 1;
  AsnTime notBefore_;
  AsnTime notAfter_;
  std::vector<std::pair<int, std::string>> extensions_;
};

// Writes a text file (a password file, for example) byte for byte.
void WriteTextFile(const std::string& path, const std::string& text);

// The files of one client certificate. `password` is the key password;
// `passwordFile` holds it when it is not empty.
struct ClientFiles {
  std::string certificate;
  std::string key;
  std::string password;
  std::string passwordFile;
};

// A standard collection, generated and written into an existing directory
// on construction (file names inside it are fixed; see the members). All
// certificates are valid from 2020 to 2049.
class TestCertificateSet {
public:
  explicit TestCertificateSet(const std::string& directory);

  // CA certificates.
  TestCertificate rootCa;        // CN "KA Test Root CA", O "KA Test"; serial 1
  TestCertificate derCa;         // CN "KA Test DER CA"
  TestCertificate twinCaFirst;   // both CN "KA Test Twin CA", different keys
  TestCertificate twinCaSecond;
  std::string rootCaPem;         // "root-ca.pem"
  std::string rootCaDer;         // "root-ca.der", the same certificate in DER
  std::string derCaDer;          // "der-ca.der"
  std::string twinCaFirstPem;    // "twin-ca-1.pem"
  std::string twinCaSecondPem;   // "twin-ca-2.pem"

  // Certificates that are not CAs.
  TestCertificate leaf;          // CN "KA Test Leaf", signed by rootCa
  TestCertificate nonCa;         // CN "KA Test Non-CA", self-signed
  std::string leafPem;           // "leaf.pem", key "leaf.key.pem"
  std::string leafKeyPem;
  std::string nonCaPem;          // "non-ca.pem"

  // Client certificates, all signed by rootCa.
  TestCertificate clientEncrypted;  // RSA 2048, PEM; key "AES-256" encrypted
  TestCertificate clientDer;        // RSA 2048, certificate and key in DER
  TestCertificate clientEc;         // prime256v1, PEM, key without password
  TestCertificate clientRsa1024;    // RSA 1024, PEM, key without password
  ClientFiles clientEncryptedFiles; // "client-enc.pem", "client-enc.key.pem",
                                    // password "Pa55 word!", "client-enc.password"
  ClientFiles clientDerFiles;       // "client-der.der", "client-der.key.der"
  ClientFiles clientEcFiles;        // "client-ec.pem", "client-ec.key.pem"
  ClientFiles clientRsa1024Files;   // "client-1024.pem", "client-1024.key.pem"
};

}  // namespace ka::test
