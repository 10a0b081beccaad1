/*
 * Makes X.509 certificates and private keys with OpenSSL and writes them to files for tests. Keys
 * come from a cache in this process, then from key files, and are generated only when both lack
 * them. A builder collects settings without touching OpenSSL objects for them; its final step
 * turns them into names, times and extensions and signs the result. Failures of OpenSSL or the
 * file system become exceptions, so callers see no half-made object. The certificate set at the
 * end uses all of this to fill an existing directory with a fixed collection.
 */
#include "tests/support/test_certificates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "store/openssl_handles.h"
#include "tav/osdep/scoped_handles.h"
#include "tests/support/key_file_cache.h"

namespace ka::test {

using credbox::ScopedAsn1Time;
using credbox::ScopedBio;
using credbox::ScopedX509;
using credbox::ScopedX509Name;
using tav::osdep::ScopedFile;

namespace {

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure is
// not explained by errors left over from this one.
[[noreturn]] void Fail(const std::string& what) {
  char detail[256] = "";
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + what + ": " + detail);
}

// Call it right after the OpenSSL call it judges, while that call's error is still in the queue.
// The text of `what` is built even when the check passes.
void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// Truncates an existing file but creates no directories. The reason comes from errno because fopen
// reports nothing to OpenSSL's error queue. The "e" in the mode keeps the descriptor from programs
// that a test executes.
ScopedFile OpenForWriting(const std::string& path) {
  ScopedFile file(std::fopen(path.c_str(), "wbe"));
  if (!file) throw std::runtime_error("test certificates: cannot write " + path + ": " + std::strerror(errno));
  return file;
}

// Stdio buffers what is written, so a full disk may show only when the file is closed. Writers
// therefore close explicitly and check the result instead of leaving it to the destructor.
void Close(ScopedFile& file, const std::string& path) {
  if (file.Reset() != 0) throw std::runtime_error("test certificates: cannot write " + path);
}

// The data pointer refers to memory inside the BIO, so the bytes are copied while the caller still
// holds it. The explicit length keeps zero bytes, which DER may contain.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// `bits` matters for RSA only; a kind other than RSA and Ed25519 gives a prime256v1 key. The
// caller owns the result.
EVP_PKEY* Generate(int kind, int bits) {
  EVP_PKEY* key = kind == EVP_PKEY_RSA       ? EVP_RSA_gen(static_cast<unsigned int>(bits))
                  : kind == EVP_PKEY_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_EC_gen("prime256v1");
  Check(key != nullptr, "key generation");
  return key;
}

// A key of this build's key files (the same in every test process), made
// when there is none yet.
EVP_PKEY* LoadOrGenerate(int kind, int bits, int slot) {
  // RSA 2048 in slot 1 becomes "rsa-2048-1". EC and Ed25519 share the prefix "ec" and are told
  // apart by the bits their factories pass: "ec-256-0" and "ec-0-0".
  const std::string name = std::string(kind == EVP_PKEY_RSA ? "rsa" : "ec") + "-" + std::to_string(bits) + "-" +
                           std::to_string(slot);
  if (EVP_PKEY* stored = LoadKeyFile(name)) return stored;
  // A failed load may leave errors queued. Since Fail reports the oldest one, they would otherwise
  // hide the cause of a failed generation.
  ERR_clear_error();
  EVP_PKEY* key = Generate(kind, bits);
  StoreKeyFile(name, key);
  return key;
}

// The lock is held while a key is loaded or generated, so two threads asking for the same key get
// one key; threads asking for other keys wait as well. Callers receive shared ownership, so a key
// outlives the cache entry if need be.
std::shared_ptr<EVP_PKEY> CachedKey(int kind, int bits, int slot) {
  static std::mutex lock;
  static std::map<std::tuple<int, int, int>, std::shared_ptr<EVP_PKEY>> cache;
  std::lock_guard<std::mutex> hold(lock);
  // The lookup inserts an empty pointer for a new combination. If loading or generating throws,
  // that empty entry stays and the next call tries again.
  auto& key = cache[std::make_tuple(kind, bits, slot)];
  if (!key) key.reset(LoadOrGenerate(kind, bits, slot), EVP_PKEY_free);
  return key;
}

// Checked texts pass through OpenSSL's parser and a malformed one throws. Unchecked texts only get
// the type tag: RawUtc("230101120000"), which has no zone, is stored as exactly those 12 bytes.
ScopedAsn1Time MakeTime(const AsnTime& time) {
  int type = time.kind == AsnTime::kUtcTime ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  ScopedAsn1Time result(ASN1_STRING_type_new(type));
  Check(result != nullptr, "ASN1_STRING_type_new");
  if (!time.checked) {
    Check(ASN1_STRING_set(result.get(), time.text.data(), static_cast<int>(time.text.size())) == 1, "time " + time.text);
  } else if (type == V_ASN1_UTCTIME) {
    Check(ASN1_UTCTIME_set_string(result.get(), time.text.c_str()) == 1, "UTCTime " + time.text);
  } else {
    Check(ASN1_GENERALIZEDTIME_set_string(result.get(), time.text.c_str()) == 1, "GeneralizedTime " + time.text);
  }
  return result;
}

void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  Check(extension != nullptr, std::string("extension ") + value);
  int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed in either case, and before the check, which
  // may throw.
  X509_EXTENSION_free(extension);
  Check(added == 1, "X509_add_ext");
}

// Needs the certificate's public key to be set already, because the subject key identifier is a
// hash of it. A null issuer means self-signed: the certificate then serves as its own issuer in
// the context and gets no default authority key identifier.
void AddExtensions(X509* certificate, X509* issuer, bool ca,
                   const std::vector<std::pair<int, std::string>>& given) {
  X509V3_CTX context;
  // The context is an uninitialised local, so its configuration database pointer must be cleared.
  // Extension values therefore cannot refer to sections of a configuration file.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : given) AddExtension(certificate, &context, nid, value.c_str());
  // The defaults, unless given: X509_add_ext would add a second one.
  auto addDefault = [&](X509* to, X509V3_CTX* in, int nid, const char* value) {
    // Only the NID is compared, so a given extension replaces the whole default. A CA given key
    // usage "digitalSignature" has just that, without keyCertSign and cRLSign and not marked
    // critical.
    for (const auto& extension : given) {
      if (extension.first == nid) return;
    }
    AddExtension(to, in, nid, value);
  };
  if (ca) {
    addDefault(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
    addDefault(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addDefault(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
    addDefault(certificate, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addDefault(certificate, &context, NID_ext_key_usage, "clientAuth,serverAuth");
  }
  addDefault(certificate, &context, NID_subject_key_identifier, "hash");
  // "keyid" takes the identifier from the issuer's own subject key identifier extension.
  if (issuer) addDefault(certificate, &context, NID_authority_key_identifier, "keyid");
}

}  // namespace

ScopedX509Name MakeName(const Name& name) {
  ScopedX509Name result(X509_NAME_new());
  Check(result != nullptr, "X509_NAME_new");
  for (const NameEntry& entry : name) {
    // A string type rather than an MBSTRING_* flag stores the bytes as given,
    // without the length limits of the attribute table.
    int type = entry.field == "C" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // Position -1 appends and set 0 starts a new relative name, so two OU entries stay separate
    // and in the given order. The explicit length lets a value contain zero bytes.
    Check(X509_NAME_add_entry_by_txt(result.get(), entry.field.c_str(), type,
                                     reinterpret_cast<const unsigned char*>(entry.value.data()),
                                     static_cast<int>(entry.value.size()), -1, 0) == 1,
          "name attribute " + entry.field);
  }
  return result;
}

// ---------------------------------------------------------------------------
// TestKey

TestKey TestKey::Rsa(int bits, int slot) { return TestKey(CachedKey(EVP_PKEY_RSA, bits, slot)); }

// The 256 only identifies the key in the cache and its file name; the curve is fixed in Generate.
TestKey TestKey::Ec(int slot) { return TestKey(CachedKey(EVP_PKEY_EC, 256, slot)); }

TestKey TestKey::Ed25519(int slot) { return TestKey(CachedKey(EVP_PKEY_ED25519, 0, slot)); }

void TestKey::Write(const std::string& path, Encoding encoding, const std::string& password) const {
  ScopedFile file = OpenForWriting(path);
  // Cipher and password are null together. A cipher without a password would make OpenSSL ask for
  // one through its default callback, which can prompt on the terminal.
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  char* pass = password.empty() ? nullptr : const_cast<char*>(password.c_str());
  int length = static_cast<int>(password.size());
  int ok = 0;
  if (encoding == Encoding::kPem)
    ok = PEM_write_PKCS8PrivateKey(file.Get(), key_.get(), cipher, pass, length, nullptr, nullptr);
  else if (password.empty())
    ok = i2d_PrivateKey_fp(file.Get(), key_.get());
  else
    ok = i2d_PKCS8PrivateKey_fp(file.Get(), key_.get(), cipher, pass, length, nullptr, nullptr);
  Check(ok == 1, "writing key " + path);
  Close(file, path);
}

// ---------------------------------------------------------------------------
// TestCertificate

unsigned long TestCertificate::SubjectHash() const { return X509_subject_name_hash(certificate_.get()); }

void TestCertificate::Write(const std::string& path, Encoding encoding) const {
  ScopedFile file = OpenForWriting(path);
  int ok = encoding == Encoding::kPem ? PEM_write_X509(file.Get(), certificate_.get())
                                      : i2d_X509_fp(file.Get(), certificate_.get());
  Check(ok == 1, "writing certificate " + path);
  Close(file, path);
}

std::string TestCertificate::Pem() const {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  // When BIO_new fails, the && stops before the null BIO is used and Check throws.
  Check(bio && PEM_write_bio_X509(bio.get(), certificate_.get()) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string TestCertificate::Der() const {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  Check(bio && i2d_X509_bio(bio.get(), certificate_.get()) == 1, "i2d_X509_bio");
  return BioText(bio.get());
}

// ---------------------------------------------------------------------------
// CertificateBuilder

CertificateBuilder::CertificateBuilder()
    : subject_{{"CN", "ka test"}},
      key_(TestKey::Rsa()),
      notBefore_(AsnTime::Utc("200101000000Z")),
      notAfter_(AsnTime::Utc("491231235959Z")) {}

CertificateBuilder& CertificateBuilder::Subject(Name name) {
  subject_ = std::move(name);
  return *this;
}

// Replaces the whole subject, including attributes set by an earlier Subject call.
CertificateBuilder& CertificateBuilder::CommonName(const std::string& commonName) {
  return Subject({{"CN", commonName}});
}

CertificateBuilder& CertificateBuilder::Key(TestKey key) {
  key_ = std::move(key);
  return *this;
}

CertificateBuilder& CertificateBuilder::IssuedBy(const TestCertificate& issuer) {
  // Keeps a copy that shares the issuer's certificate and key, so the caller's object may be gone
  // before Build. A null pointer here stands for self-signed.
  issuer_ = std::make_shared<TestCertificate>(issuer);
  return *this;
}

CertificateBuilder& CertificateBuilder::Ca(bool isCa) {
  ca_ = isCa;
  return *this;
}

CertificateBuilder& CertificateBuilder::Serial(int64_t serial) {
  serial_ = serial;
  return *this;
}

CertificateBuilder& CertificateBuilder::Validity(AsnTime notBefore, AsnTime notAfter) {
  notBefore_ = std::move(notBefore);
  notAfter_ = std::move(notAfter);
  return *this;
}

CertificateBuilder& CertificateBuilder::Version1() {
  version1_ = true;
  return *this;
}

CertificateBuilder& CertificateBuilder::Extension(int nid, std::string value) {
  // Given extensions are added in the order of these calls and are not merged with each other;
  // only defaults give way to them.
  extensions_.emplace_back(nid, std::move(value));
  return *this;
}

// Leaves the builder unchanged, so it can be adjusted and built again. The order matters: names
// and public key come before the extensions derived from them, and signing comes last because the
// signature covers everything set before it.
TestCertificate CertificateBuilder::Build() const {
  ScopedX509 certificate(X509_new());
  X509* x = certificate.get();
  Check(x != nullptr, "X509_new");
  Check(X509_set_version(x, version1_ ? X509_VERSION_1 : X509_VERSION_3) == 1, "X509_set_version");
  Check(ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial_) == 1, "serial number");

  ScopedX509Name subject = MakeName(subject_);
  Check(X509_set_subject_name(x, subject.get()) == 1, "X509_set_subject_name");
  X509* issuer = issuer_ ? issuer_->Get() : nullptr;
  Check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : subject.get()) == 1, "X509_set_issuer_name");

  // The set1 setters copy the time, so the temporary from MakeTime may be freed at the end of the
  // statement.
  Check(X509_set1_notBefore(x, MakeTime(notBefore_).get()) == 1, "notBefore");
  Check(X509_set1_notAfter(x, MakeTime(notAfter_).get()) == 1, "notAfter");
  Check(X509_set_pubkey(x, key_.Get()) == 1, "X509_set_pubkey");
  if (!version1_) AddExtensions(x, issuer, ca_, extensions_);

  // The public key set above is the subject's own, whereas the signature is made with the issuer's
  // key when there is one.
  EVP_PKEY* signingKey = issuer_ ? issuer_->Key().Get() : key_.Get();
  // Ed25519 signs the whole message itself and takes no digest.
  const EVP_MD* digest = EVP_PKEY_is_a(signingKey, "ED25519") ? nullptr : EVP_sha256();
  // X509_sign returns the size of the signature, not 1, on success.
  Check(X509_sign(x, signingKey, digest) > 0, "X509_sign");
  return TestCertificate(std::shared_ptr<X509>(certificate.release(), X509_free), key_);
}

void WriteTextFile(const std::string& path, const std::string& text) {
  ScopedFile file = OpenForWriting(path);
  Check(std::fwrite(text.data(), 1, text.size(), file.Get()) == text.size(), "writing " + path);
  Close(file, path);
}

// ---------------------------------------------------------------------------
// TestCertificateSet

namespace {

// The serial stays at the builder's default of 1. Two CAs made with the same name thus agree in
// subject, issuer and serial, and differ by the key of their slot.
TestCertificate MakeCa(const std::string& commonName, int slot) {
  return CertificateBuilder().Subject({{"CN", commonName}, {"O", "KA Test"}}).Key(TestKey::Rsa(2048, slot)).Ca().Build();
}

TestCertificate MakeIssued(const std::string& commonName, TestKey key, const TestCertificate& issuer, int64_t serial) {
  return CertificateBuilder()
      .Subject({{"CN", commonName}, {"O", "KA Test"}})
      .Key(std::move(key))
      .IssuedBy(issuer)
      .Serial(serial)
      .Build();
}

// The name "client-der" with DER gives "client-der.der" and "client-der.key.der". Without a
// password no password file is written and `passwordFile` stays empty. With one, the file holds
// exactly the password, with no newline added.
ClientFiles WriteClient(const TestCertificate& client, const std::string& directory, const std::string& name,
                        Encoding encoding, const std::string& password) {
  const char* suffix = encoding == Encoding::kPem ? ".pem" : ".der";
  ClientFiles files;
  files.certificate = directory + "/" + name + suffix;
  files.key = directory + "/" + name + ".key" + suffix;
  files.password = password;
  client.Write(files.certificate, encoding);
  client.Key().Write(files.key, encoding, password);
  if (!password.empty()) {
    files.passwordFile = directory + "/" + name + ".password";
    WriteTextFile(files.passwordFile, password);
  }
  return files;
}

}  // namespace

// Members are initialised in the order the class declares them, so rootCa must stay declared
// before the certificates it signs. Slot 1 is used by derCa, leaf and nonCa, which therefore share
// one key pair. The serials of certificates issued by rootCa are distinct: 2 and 10 to 13.
TestCertificateSet::TestCertificateSet(const std::string& directory)
    : rootCa(MakeCa("KA Test Root CA", 0)),
      derCa(MakeCa("KA Test DER CA", 1)),
      twinCaFirst(MakeCa("KA Test Twin CA", 2)),
      twinCaSecond(MakeCa("KA Test Twin CA", 3)),
      leaf(MakeIssued("KA Test Leaf", TestKey::Rsa(2048, 1), rootCa, 2)),
      nonCa(CertificateBuilder().CommonName("KA Test Non-CA").Key(TestKey::Rsa(2048, 1)).Serial(3).Build()),
      clientEncrypted(MakeIssued("KA Test Client Encrypted", TestKey::Rsa(2048, 4), rootCa, 10)),
      clientDer(MakeIssued("KA Test Client DER", TestKey::Rsa(2048, 5), rootCa, 11)),
      clientEc(MakeIssued("KA Test Client EC", TestKey::Ec(), rootCa, 12)),
      clientRsa1024(MakeIssued("KA Test Client 1024", TestKey::Rsa(1024), rootCa, 13)) {
  rootCaPem = directory + "/root-ca.pem";
  rootCaDer = directory + "/root-ca.der";
  derCaDer = directory + "/der-ca.der";
  twinCaFirstPem = directory + "/twin-ca-1.pem";
  twinCaSecondPem = directory + "/twin-ca-2.pem";
  leafPem = directory + "/leaf.pem";
  leafKeyPem = directory + "/leaf.key.pem";
  nonCaPem = directory + "/non-ca.pem";

  rootCa.Write(rootCaPem);
  rootCa.Write(rootCaDer, Encoding::kDer);
  derCa.Write(derCaDer, Encoding::kDer);
  twinCaFirst.Write(twinCaFirstPem);
  twinCaSecond.Write(twinCaSecondPem);
  leaf.Write(leafPem);
  leaf.Key().Write(leafKeyPem);
  nonCa.Write(nonCaPem);

  clientEncryptedFiles = WriteClient(clientEncrypted, directory, "client-enc", Encoding::kPem, "Pa55 word!");
  clientDerFiles = WriteClient(clientDer, directory, "client-der", Encoding::kDer, "");
  clientEcFiles = WriteClient(clientEc, directory, "client-ec", Encoding::kPem, "");
  clientRsa1024Files = WriteClient(clientRsa1024, directory, "client-1024", Encoding::kPem, "");
}

}  // namespace ka::test
