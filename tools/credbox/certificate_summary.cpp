#include "tools/credbox/certificate_summary.h"

#include <cstdio>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "store/pem_block.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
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

// --- Fingerprints from the stored bytes ------------------------------------
//
// The fingerprint is the SHA-256 of the certificate's DER encoding as
// OpenSSL writes it again after reading it. For a certificate encoded in
// plain DER that is the bytes of the file (DER) or of its first certificate
// block (PEM), so these are hashed without parsing the certificate. Any
// other shape (a trusted-certificate block, headers, bytes after the
// certificate in its block, a length not in its shortest form) goes through
// the parsing reader, which decides as before.

struct DerElement {
  unsigned char tag = 0;
  size_t header = 0;
  size_t length = 0;
};

// One element at the start of `data` with its length in the shortest form
// (the lengths of certificate files need at most three bytes).
bool ReadElement(const unsigned char* data, size_t size, DerElement& element) {
  if (size < 2) return false;
  element.tag = data[0];
  unsigned char first = data[1];
  size_t count = first < 0x80 ? 0 : first - 0x80u;
  if (count > 3 || size < 2 + count || (count > 0 && data[2] == 0)) return false;
  size_t length = first < 0x80 ? first : 0;
  for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
  if (count == 1 && length < 0x80) return false;
  element.header = 2 + count;
  element.length = length;
  return element.length <= size - element.header;
}

// The size of the certificate at the start of `data` when it is plain DER:
// a SEQUENCE of a SEQUENCE (to be signed), a SEQUENCE (the algorithm) and a
// BIT STRING without unused bits, exactly filling it; 0 otherwise.
size_t PlainDerCertificate(const unsigned char* data, size_t size) {
  DerElement outer;
  if (!ReadElement(data, size, outer) || outer.tag != 0x30) return 0;
  const unsigned char* cursor = data + outer.header;
  size_t left = outer.length;
  const unsigned char kTags[] = {0x30, 0x30, 0x03};
  for (unsigned char tag : kTags) {
    DerElement element;
    if (!ReadElement(cursor, left, element) || element.tag != tag) return 0;
    if (tag == 0x03 && (element.length == 0 || cursor[element.header] != 0)) return 0;
    cursor += element.header + element.length;
    left -= element.header + element.length;
  }
  return left == 0 ? outer.header + outer.length : 0;
}

// Fetched once: EVP_sha256() is looked up among the providers at every use.
// Kept for the life of the process.
const EVP_MD* Sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

std::optional<std::string> Sha256Text(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, Sha256(), nullptr) != 1) return std::nullopt;
  return HexPairs(digest, length);
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  tav::osdep::ScopedFile file(
      tav::osdep::RetryOnEintr([&] { return std::fopen(path.c_str(), "rbe"); }, static_cast<FILE*>(nullptr)));
  if (!file) return false;
  char chunk[4096];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file.Get())) > 0) bytes.append(chunk, count);
  return std::ferror(file.Get()) == 0;
}

enum class Shape { kNoPem, kPlain, kOther };

// The first certificate block, as the reader finds it (skipping blocks of
// other names, stopping at one it cannot read).
Shape FirstCertificateBlock(const std::string& bytes, PemBlock& block) {
  ScopedBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return Shape::kOther;
  for (;;) {
    if (!block.Read(bio.get())) return Shape::kNoPem;
    if (block.IsNamed(PEM_STRING_X509_TRUSTED)) return Shape::kOther;
    if (!IsPlainCertificateBlock(block)) continue;
    return block.HasHeaders() ? Shape::kOther : Shape::kPlain;
  }
}

}  // namespace

std::optional<std::string> StoredFingerprint(const std::string& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes) || bytes.size() > 0x7FFFFFFF) return FileFingerprint(path);
  PemBlock block;
  switch (FirstCertificateBlock(bytes, block)) {
    case Shape::kPlain: {
      size_t length = static_cast<size_t>(block.Length());
      if (PlainDerCertificate(block.Data(), length) == length) return Sha256Text(block.Data(), length);
      break;
    }
    case Shape::kNoPem: {
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      if (size_t length = PlainDerCertificate(data, bytes.size())) return Sha256Text(data, length);
      break;
    }
    case Shape::kOther:
      break;
  }
  return FileFingerprint(path);
}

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
  summary.fingerprint = StoredFingerprint(summary.certificatePath).value_or(std::string());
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
