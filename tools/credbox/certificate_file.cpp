#include "tools/credbox/certificate_file.h"

#include <cstdio>
#include <ctime>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFile;

ScopedX509 ReadCertificateFile(const std::string& path) {
  ScopedFile file(RetryOnEintr([&] { return std::fopen(path.c_str(), "rbe"); }, static_cast<FILE*>(nullptr)));
  if (!file) return nullptr;
  ScopedX509 certificate(PEM_read_X509_AUX(file.Get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    std::rewind(file.Get());
    certificate.reset(d2i_X509_fp(file.Get(), nullptr));
  }
  // A failed PEM attempt leaves its reason on OpenSSL's error queue.
  ERR_clear_error();
  return certificate;
}

std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

std::optional<std::string> FileFingerprint(const std::string& path) {
  ScopedX509 certificate = ReadCertificateFile(path);
  if (!certificate) return std::nullopt;
  std::string fingerprint = Sha256Fingerprint(certificate.get());
  if (fingerprint.empty()) return std::nullopt;
  return fingerprint;
}

std::string ShortFingerprint(const std::string& fingerprint) {
  std::string digits;
  for (char c : fingerprint) {
    if (c != ':') digits += c;
    if (digits.size() == 16) break;
  }
  return digits;
}

std::optional<int64_t> NotAfter(X509* certificate) {
  std::tm time{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) return std::nullopt;
  return SecondsFromCivil(int64_t{time.tm_year} + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour,
                          time.tm_min, time.tm_sec);
}

}  // namespace ka::credbox::cli
