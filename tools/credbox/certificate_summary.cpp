#include "tools/credbox/certificate_summary.h"

#include <cstdio>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox::cli {
namespace {

PartySummary SummarizeParty(const tav::RefCountedPtr<ICertificateParty>& party) {
  PartySummary summary;
  if (!party) return summary;
  summary.commonName = FromNarrow(party->GetCommonName());
  summary.country = FromNarrow(party->GetCountry());
  summary.stateOrProvince = FromNarrow(party->GetStateOrProvince());
  summary.locality = FromNarrow(party->GetLocality());
  summary.organization = FromNarrow(party->GetOrganization());
  summary.organizationalUnit = FromNarrow(party->GetOrganizationalUnit());
  return summary;
}

}  // namespace

CertificateSummary Summarize(const ICertificateInfo& certificate, int64_t now, int64_t expiringDays) {
  CertificateSummary summary;
  summary.id = FormatGuid(certificate.GetId());
  summary.type = certificate.GetType();
  summary.subject = SummarizeParty(certificate.GetSubject());
  summary.issuer = SummarizeParty(certificate.GetIssuer());
  summary.validFrom = FromNarrow(certificate.GetValidFrom());
  summary.validTo = FromNarrow(certificate.GetValidTo());
  summary.version = certificate.GetVersion();
  summary.serialNumber = certificate.GetSerialNumber();
  summary.signatureType = FromNarrow(certificate.GetSignatureType());
  summary.subjectNameHash = certificate.GetSubjectNameHash();
  summary.certificateFormat = certificate.GetCertificateFormat();
  summary.keyFormat = certificate.GetKeyFormat();
  summary.certificatePath = FromNarrow(certificate.GetCertificatePath());
  summary.keyPath = FromNarrow(certificate.GetKeyPath());
  summary.passwordPath = FromNarrow(certificate.GetPasswordPath());
  summary.fingerprint = FileFingerprint(summary.certificatePath).value_or(std::string());
  summary.expiry = MarkValidity(summary.validFrom, summary.validTo, now, expiringDays);
  return summary;
}

std::vector<CertificateSummary> SummarizeStore(ICertificateRepository& repository, int64_t now,
                                               int64_t expiringDays) {
  std::vector<CertificateSummary> summaries;
  RepositoryLock lock(repository);
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
    if (*entry) summaries.push_back(Summarize(**entry, now, expiringDays));
  }
  return summaries;
}

const char* TypeName(CertificateType type) {
  switch (type) {
    case kCertificateTypeTrusted: return "trusted";
    case kCertificateTypeClient: return "client";
    case kCertificateTypeNone: break;
  }
  return "none";
}

const char* FormatName(FileFormat format) {
  switch (format) {
    case kFileFormatPem: return "PEM";
    case kFileFormatDer: return "DER";
    case kFileFormatNone: break;
  }
  return "none";
}

std::string SerialText(const std::vector<uint8_t>& serial) {
  std::string text;
  for (size_t i = 0; i < serial.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", serial[i]);
    text += pair;
  }
  return text;
}

std::string HashText(uint32_t hash) {
  char text[9];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(hash));
  return text;
}

}  // namespace ka::credbox::cli
