// Everything the store's interfaces say about one certificate, copied into
// plain values, with the tool's additions: the SHA-256 fingerprint and the
// expiry mark. Summaries are taken while the repository is locked and used
// after the lock is given back.
//
// The password is deliberately not part of a summary: nothing the tool
// prints may contain it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/kacredbox.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {

struct PartySummary {
  std::string commonName;
  std::string country;
  std::string stateOrProvince;
  std::string locality;
  std::string organization;
  std::string organizationalUnit;
};

struct CertificateSummary {
  std::string id;
  CertificateType type = kCertificateTypeNone;
  PartySummary subject;
  PartySummary issuer;
  std::string validFrom;
  std::string validTo;
  int32_t version = 0;
  std::vector<uint8_t> serialNumber;
  std::string signatureType;
  uint32_t subjectNameHash = 0;
  FileFormat certificateFormat = kFileFormatNone;
  FileFormat keyFormat = kFileFormatNone;
  std::string certificatePath;
  std::string keyPath;
  std::string passwordPath;
  std::string fingerprint;  // empty when the file cannot be read
  ExpiryMark expiry;
};

// The fingerprint of a certificate file, as FileFingerprint gives it, from
// the file's bytes: a certificate in plain DER, alone in its file or first
// in its PEM, is hashed without being parsed again (the store has parsed
// it); any other file goes through FileFingerprint.
std::optional<std::string> StoredFingerprint(const std::string& path);

// Reads the certificate's fields and its file's fingerprint.
CertificateSummary Summarize(const ICertificateInfo& certificate, int64_t now, int64_t expiringDays);

// Summaries of every loaded certificate, in the store's order, taken under
// the repository's lock.
std::vector<CertificateSummary> SummarizeStore(ICertificateRepository& repository, int64_t now,
                                               int64_t expiringDays);

// "trusted", "client" or "none".
const char* TypeName(CertificateType type);
// "PEM", "DER" or "none".
const char* FormatName(FileFormat format);
// Upper-case hexadecimal pairs separated by colons, like openssl x509.
std::string SerialText(const std::vector<uint8_t>& serial);
// Eight lower-case hexadecimal digits, the form of the trusted links.
std::string HashText(uint32_t hash);

}  // namespace ka::credbox::cli
