/*
 * Reads X.509 certificates from files or memory and derives fingerprints, validity times, names
 * and encodings from them. The readers accept PEM and DER and hand back owning pointers, while the
 * other functions only borrow the certificate. Failures come back as null, an empty value or a
 * count of 0. After parsing, the readers empty OpenSSL's error queue so that later calls do not
 * find stale errors.
 */
#include "tools/credbox/certificate_file.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "store/pem_block.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFile;

ScopedX509 ReadCertificateFile(const std::string& path) {
  ScopedFile file(RetryOnEintr([&] { return std::fopen(path.c_str(), "rbe"); }, static_cast<FILE*>(nullptr)));
  if (!file) return nullptr;
  ScopedX509 certificate(PEM_read_X509_AUX(file.Get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    // The PEM attempt has consumed the file, so the DER attempt must start again from the first
    // byte.
    std::rewind(file.Get());
    certificate.reset(d2i_X509_fp(file.Get(), nullptr));
  }
  // A failed PEM attempt leaves its reason on OpenSSL's error queue.
  ERR_clear_error();
  return certificate;
}

std::string HexPairs(const unsigned char* bytes, unsigned int length) {
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Holds ':', two digits and the closing NUL. The bytes 0A FF give "0A:FF", and a 32-byte
    // digest gives 32 * 2 + 31 = 95 characters.
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
  return HexPairs(digest, length);
}

std::optional<std::string> FileFingerprint(const std::string& path) {
  ScopedX509 certificate = ReadCertificateFile(path);
  if (!certificate) return std::nullopt;
  std::string fingerprint = Sha256Fingerprint(certificate.get());
  // Sha256Fingerprint reports failure as an empty string; here it becomes the same empty optional
  // as an unreadable file.
  if (fingerprint.empty()) return std::nullopt;
  return fingerprint;
}

std::string ShortFingerprint(const std::string& fingerprint) {
  std::string digits;
  for (char c : fingerprint) {
    // Colons are dropped before counting, so the 16 digits are the first 8 bytes of the digest. A
    // shorter input gives all the digits it has.
    if (c != ':') digits += c;
    if (digits.size() == 16) break;
  }
  return digits;
}

namespace {

std::optional<int64_t> Seconds(const ASN1_TIME* asn1) {
  std::tm time{};
  if (ASN1_TIME_to_tm(asn1, &time) != 1) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and is
  // passed on as 2025 and 3.
  return SecondsFromCivil(int64_t{time.tm_year} + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour,
                          time.tm_min, time.tm_sec);
}

std::string NameEntry(X509_NAME* name, int nid = NID_commonName) {
  char text[256] = {};
  // A negative result means the name has no such entry; callers see the same empty string as for
  // an empty entry.
  if (X509_NAME_get_text_by_NID(name, nid, text, sizeof text) < 0) return std::string();
  return text;
}

}  // namespace

std::optional<int64_t> NotAfter(X509* certificate) { return Seconds(X509_get0_notAfter(certificate)); }
std::optional<int64_t> NotBefore(X509* certificate) { return Seconds(X509_get0_notBefore(certificate)); }

std::vector<ScopedX509> ReadCertificates(const std::string& data) {
  std::vector<ScopedX509> certificates;
  if (data.find("-----BEGIN ") != std::string::npos) {
    ScopedBio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
      // Null stands both for the end of the data and for a certificate that cannot be decoded.
      // Either ends the loop, and the certificates read before it are kept.
      ScopedX509 certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
      if (!certificate) break;
      certificates.push_back(std::move(certificate));
    }
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    ScopedX509 certificate(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (certificate) certificates.push_back(std::move(certificate));
  }
  // The end of the PEM blocks leaves "no start line" on the queue.
  ERR_clear_error();
  return certificates;
}

size_t CertificateBlocksInFile(const std::string& path) {
  ScopedFile file(RetryOnEintr([&] { return std::fopen(path.c_str(), "rbe"); }, static_cast<FILE*>(nullptr)));
  if (!file) return 0;
  // BIO_NOCLOSE leaves the file to ScopedFile, which would otherwise close it a second time.
  ScopedBio bio(BIO_new_fp(file.Get(), BIO_NOCLOSE));
  size_t count = 0;
  PemBlock block;
  while (bio && block.Read(bio.get())) {
    if (IsPlainCertificateBlock(block) || block.IsNamed(PEM_STRING_X509_TRUSTED)) ++count;
  }
  ERR_clear_error();
  return count;
}

std::string SubjectCommonName(X509* certificate) { return NameEntry(X509_get_subject_name(certificate)); }
std::string IssuerCommonName(X509* certificate) { return NameEntry(X509_get_issuer_name(certificate)); }

std::string DisplayName(const std::string& commonName, const std::string& organization, const std::string& unit,
                        const std::string& locality, const std::string& state, const std::string& country) {
  if (!commonName.empty()) return commonName;
  const std::pair<const char*, const std::string*> others[] = {
      {"O=", &organization}, {"OU=", &unit}, {"L=", &locality}, {"ST=", &state}, {"C=", &country}};
  // The order of the array is the order of preference: with organization "Example" and unit "IT"
  // the result is "O=Example". When all are empty, so is the result.
  for (const auto& [label, value] : others) {
    if (!value->empty()) return label + *value;
  }
  return std::string();
}

std::string SubjectDisplayName(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  return DisplayName(NameEntry(name), NameEntry(name, NID_organizationName), NameEntry(name, NID_organizationalUnitName),
                     NameEntry(name, NID_localityName), NameEntry(name, NID_stateOrProvinceName),
                     NameEntry(name, NID_countryName));
}

std::string CertificatePem(X509* certificate) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_X509 writes a plain CERTIFICATE block without trust settings, which DecodeBlock
  // relies on to convert trusted blocks.
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::string();
  return MemoryBioText(bio.get());
}

std::string CertificateDer(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::string();
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace ka::credbox::cli
