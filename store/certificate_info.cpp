#include "store/certificate_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "store/asn1_time.h"
#include "store/certificate_bytes.h"
#include "store/certificate_party.h"
#include "store/openssl_handles.h"
#include "store/private_key_check.h"
#include "store/store_status.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;

static_assert(kFileFormatPem == SSL_FILETYPE_PEM && kFileFormatDer == SSL_FILETYPE_ASN1,
              "file formats are OpenSSL's file types");

namespace {

// 3.0 has no public version field; X509_get_version gives its value (0 for
// a certificate without the field), which OpenSSL does not range-check. The
// one-based version saturates at the ends of the 32-bit range instead of
// overflowing.
int32_t OneBasedVersion(long field) {
  if (field >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (field < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(field) + 1;
}

// The content octets of a DER INTEGER (what the 1.0 series' i2c_ASN1_INTEGER
// wrote, which 3.0 no longer offers): the DER encoding without its tag and
// length. Big-endian two's complement, 0x80 gives 00 80 and 1 gives 01.
std::vector<uint8_t> ContentOctets(const ASN1_INTEGER* integer) {
  unsigned char* der = nullptr;
  int length = i2d_ASN1_INTEGER(integer, &der);
  ScopedOpensslBytes owner(der);
  if (length <= 0) return {};
  const unsigned char* content = der;
  long contentLength = 0;
  int tag = 0;
  int objectClass = 0;
  if (ASN1_get_object(&content, &contentLength, &tag, &objectClass, length) & 0x80) return {};
  return std::vector<uint8_t>(content, content + contentLength);
}

void SetFromNameOrReplace(const X509_NAME* name, tav::RefCountedPtr<ICertificateParty>& party) {
  if (name)
    party->SetFromName(name);
  else
    party = new tCertificateParty();
}

}  // namespace

tCertificateInfo::tCertificateInfo() : issuer_(new tCertificateParty()), subject_(new tCertificateParty()) {}

void tCertificateInfo::BeginLoad() {
  // Counted before anything changes, so that a reader who sees the old
  // count saw the old contents.
  loads_.fetch_add(1, std::memory_order_acq_rel);
  printed_ = false;
}

void tCertificateInfo::Print(const char* format, ...) {
  printed_ = true;
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

void tCertificateInfo::PrintLine(const char* text) {
  printed_ = true;
  std::puts(text);
}

bool tCertificateInfo::ReportUnread(FileRead read, const char* path) {
  switch (read) {
    case FileRead::kRead:
    case FileRead::kCannotRead:
      return false;
    case FileRead::kCannotOpen:
      Print("Failed to open file '%s'\n", path);
      return true;
    case FileRead::kNotRegular:
      Print("'%s' is not a regular file\n", path);
      return true;
    case FileRead::kTooLarge:
      Print("Import source '%s' changed while it was read\n", path);
      return true;
  }
  return false;
}

int32_t tCertificateInfo::LoadFromStore(const NarrowString& certificatePath, const NarrowString& keyPath,
                                        const NarrowString& passwordPath) {
  BeginLoad();
  certificatePath_ = certificatePath;
  keyPath_ = keyPath;
  passwordPath_ = passwordPath;
  if (int32_t status = ReadPasswordFile()) return status;
  if (int32_t status = SetIdFromFileName()) return status;
  CertificateSource source;
  FileRead read = ReadFileBytes(certificatePath_.CStr(), source.bytes);
  if (int32_t status = ParseCertificate(read, source)) return status;
  if (type_ != kCertificateTypeClient) return 0;
  FileRead keyRead =
      keyPath_.IsEmpty() ? FileRead::kCannotOpen : ReadFileBytes(keyPath_.CStr(), source.keyBytes, O_NOFOLLOW);
  return CheckPrivateKey(source, keyRead);
}

int32_t tCertificateInfo::LoadForImport(const NarrowString& certificatePath, const NarrowString& keyPath,
                                        const NarrowString& password) {
  BeginLoad();
  id_ = tav::Guid();
  certificatePath_ = certificatePath;
  keyPath_ = keyPath;
  passwordPath_.Clear();
  password_ = password;
  CertificateSource source;
  FileRead read = ReadFileBytes(certificatePath_.CStr(), source.bytes);
  if (int32_t status = ParseCertificate(read, source)) return status;
  FileRead keyRead = FileRead::kCannotOpen;
  if (type_ == kCertificateTypeClient && !keyPath_.IsEmpty())
    keyRead = ReadFileBytes(keyPath_.CStr(), source.keyBytes);
  return FinishImport(keyRead, source);
}

int32_t tCertificateInfo::LoadForImport(const SourceFile& certificate, const SourceFile* key,
                                        const NarrowString& password) {
  BeginLoad();
  id_ = tav::Guid();
  certificatePath_ = certificate.Path();
  keyPath_ = key ? key->Path() : NarrowString();
  passwordPath_.Clear();
  password_ = password;
  CertificateSource source;
  if (int32_t status = ParseCertificate(certificate.Read(source.bytes), source)) return status;
  FileRead keyRead = FileRead::kCannotOpen;
  if (type_ == kCertificateTypeClient && key) keyRead = key->Read(source.keyBytes);
  return FinishImport(keyRead, source);
}

int32_t tCertificateInfo::FinishImport(FileRead keyRead, CertificateSource& source) {
  int32_t status = type_ == kCertificateTypeClient ? CheckPrivateKey(source, keyRead) : 0;
  if (status == kStatusOk) {
    importedCertificate_.swap(source.bytes);
    importedKey_.swap(source.keyBytes);
    imported_ = true;
  }
  return status;
}

namespace {

// Read as LoadFromStore reads the file: `extraFlags` O_NOFOLLOW for a key
// or password file.
bool HoldsExactly(const NarrowString& path, const std::string& bytes, int extraFlags = 0) {
  std::string stored;
  return ReadFileBytes(path.CStr(), stored, extraFlags) == FileRead::kRead && stored == bytes;
}

}  // namespace

tav::RefCountedPtr<tCertificateInfo> tCertificateInfo::StoredCopy(const tav::Guid& id,
                                                                  const NarrowString& certificatePath,
                                                                  const NarrowString& keyPath,
                                                                  const NarrowString& passwordPath) const {
  if (!imported_ || !HoldsExactly(certificatePath, importedCertificate_)) return nullptr;
  if (type_ == kCertificateTypeClient &&
      (!HoldsExactly(keyPath, importedKey_, O_NOFOLLOW) ||
       !HoldsExactly(passwordPath, std::string(password_.CStr(), password_.Length()), O_NOFOLLOW)))
    return nullptr;
  tav::RefCountedPtr<tCertificateInfo> copy(new tCertificateInfo());
  copy->id_ = id;
  copy->type_ = type_;
  copy->certificateFormat_ = certificateFormat_;
  copy->keyFormat_ = keyFormat_;
  copy->certificatePath_ = certificatePath;
  copy->keyPath_ = keyPath;
  copy->passwordPath_ = passwordPath;
  copy->password_ = password_;
  copy->validFrom_ = validFrom_;
  copy->validTo_ = validTo_;
  copy->version_ = version_;
  copy->serialNumber_ = serialNumber_;
  copy->signatureType_ = signatureType_;
  copy->issuer_ = issuer_;  // parties are read-only once loaded
  copy->subject_ = subject_;
  copy->subjectNameHash_ = subjectNameHash_;
  copy->printed_ = printed_;
  // It holds what a load gave, as one load.
  copy->loads_.store(1, std::memory_order_release);
  return copy;
}

int32_t tCertificateInfo::ReadPasswordFile() {
  if (passwordPath_.IsEmpty()) return 0;
  const char* path = passwordPath_.CStr();
  std::string bytes;
  FileRead read = ReadFileBytes(path, bytes, O_NOFOLLOW);
  if (ReportUnread(read, path)) return kStatusGeneralFailure;
  if (read == FileRead::kCannotRead) {
    // A half-read password would only fail the key check later; say why.
    Print("Failed to read file '%s'\n", path);
    return kStatusGeneralFailure;
  }
  // Taken in chunks of 127 bytes, each as a terminated string, as the
  // password has always been read: a NUL byte ends its chunk. Nothing is
  // trimmed: a final line break belongs to the password.
  NarrowString text;
  constexpr size_t kChunk = 127;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    size_t length = std::min(kChunk, bytes.size() - at);
    const char* chunk = bytes.data() + at;
    const void* nul = std::memchr(chunk, '\0', length);
    if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - chunk);
    text.Append(std::string(chunk, length).c_str());
  }
  password_ = text;
  return 0;
}

int32_t tCertificateInfo::SetIdFromFileName() {
  uint32_t slash = certificatePath_.ReverseFind('/');
  NarrowString fileName = slash == NarrowString::npos ? certificatePath_ : certificatePath_.Substring(slash + 1);
  uint32_t dot = fileName.Find('.');
  if (dot == NarrowString::npos) return kStatusGeneralFailure;
  id_ = tav::Guid::FromString(tav::WideString(fileName.Substring(0, dot)));
  return 0;
}

// The file has been read once into memory; the key check of a client
// certificate reuses the bytes, and DER is decoded from the same bytes
// when they hold no PEM certificate.
int32_t tCertificateInfo::ParseCertificate(FileRead read, CertificateSource& source) {
  const char* path = certificatePath_.CStr();
  // A file that opened but could not be read holds neither form.
  if (ReportUnread(read, path)) return kStatusGeneralFailure;
  if (read == FileRead::kRead) source.decoded = DecodePemCertificate(source.bytes);
  if (!source.decoded.certificate) {
    if (read == FileRead::kRead) DecodeDerCertificate(source.bytes, source.decoded);
    if (!source.decoded.certificate) {
      Print("Failed to parse DER file at '%s'\n", path);
      certificateFormat_ = kFileFormatNone;
      return kStatusBadCertificate;
    }
  }
  certificateFormat_ = source.decoded.format;
  X509* x = source.decoded.certificate.get();

  version_ = OneBasedVersion(X509_get_version(x));
  // A bad start is tolerated; ToRfc3339 has said why.
  if (ToRfc3339(X509_get0_notBefore(x), validFrom_) != 0) printed_ = true;
  int32_t status = ToRfc3339(X509_get0_notAfter(x), validTo_);
  if (status != 0) printed_ = true;
  std::vector<uint8_t> serial = ContentOctets(X509_get0_serialNumber(x));
  serialNumber_.assign(serial.size(), 0);
  if (status != 0) return status;
  serialNumber_ = serial;

  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, x);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  char name[128] = {};
  if (OBJ_obj2txt(name, sizeof name - 1, object, 0) < 1) {
    PrintLine("Failed to query signature type!");
    return kStatusBadCertificate;
  }
  signatureType_ = name;

  const X509_NAME* subject = X509_get_subject_name(x);
  SetFromNameOrReplace(subject, subject_);
  subjectNameHash_ = subject ? static_cast<uint32_t>(X509_subject_name_hash(x)) : 0;
  SetFromNameOrReplace(X509_get_issuer_name(x), issuer_);

  type_ = X509_check_ca(x) != 0 ? kCertificateTypeTrusted : kCertificateTypeClient;
  return 0;
}

int32_t tCertificateInfo::ToRfc3339(const ASN1_TIME* time, NarrowString& text) {
  ScopedAsn1GeneralizedTime generalized(ToGeneralizedTime(time));
  if (!generalized) {
    std::puts("Failed to convert to asn1 generalized time");
    return kStatusGeneralFailure;
  }
  const char* s = reinterpret_cast<const char*>(ASN1_STRING_get0_data(generalized.get()));
  size_t length = std::strlen(s);
  if (length < 14 || length > 23) {
    std::puts("Invalid-looking ASN1 Generalized time string");
    return kStatusGeneralFailure;
  }

  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char fraction[32] = {};
  // The fraction is the run of '.' and digits after the seconds, dot
  // included. The length check above keeps it far below the buffer size.
  if (std::sscanf(s, "%4u%2u%2u%2u%2u%2u%31[.0-9]", &year, &month, &day, &hour, &minute, &second, fraction) < 6) {
    std::puts("Failed to parse ASN1 Generalized time string date/time fields");
    return kStatusGeneralFailure;
  }

  char designator = 'Z';
  unsigned zoneHours = 0, zoneMinutes = 0;
  size_t zone = std::strcspn(s, "Z+-");
  // At the end of the text sscanf reports end of input, not 0: a time
  // without zone keeps 'Z'.
  if ((zone > 11 || zone < length) && std::sscanf(s + zone, "%c%2u%2u", &designator, &zoneHours, &zoneMinutes) == 0) {
    std::puts("Failed to parse ASN1 Generalized time string timezone");
    return kStatusGeneralFailure;
  }

  char buffer[32] = {};
  int written = designator == 'Z'
                    ? std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u%sZ", year, month, day,
                                    hour, minute, second, fraction)
                    : std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u%s%c%02u:%02u", year,
                                    month, day, hour, minute, second, fraction, designator, zoneHours, zoneMinutes);
  if (written == -1) {
    std::puts("Failed to write RFC 3339 time string");
    return kStatusGeneralFailure;
  }
  text = buffer;
  return 0;
}

// Reaches the verdicts of an SSL context at security level 0 (the 1.0
// series had no levels; 3.0 would refuse, for example, a 1024-bit RSA key)
// without one: store/private_key_check.h. The password callback is used
// also for an empty password, so that an encrypted key fails instead of
// OpenSSL asking for its password on the controlling terminal.
int32_t tCertificateInfo::CheckPrivateKey(CertificateSource& source, FileRead keyRead) {
  const char* certificatePath = certificatePath_.CStr();
  if (certificatePath_.IsEmpty() || keyPath_.IsEmpty()) {
    Print("I don't even have the right files to validate the key! - %s\n", certificatePath);
    return kStatusBadKey;
  }
  // A key file that does not open is what a key that does not load gives.
  if (keyRead != FileRead::kCannotOpen && ReportUnread(keyRead, keyPath_.CStr()))
    return keyRead == FileRead::kNotRegular ? kStatusBadKey : kStatusGeneralFailure;
  return credbox::CheckPrivateKey(source, keyRead == FileRead::kRead, certificatePath, password_.CStr(),
                                  certificateFormat_, keyFormat_);
}

int tCertificateInfo::PasswordCallback(char* buffer, int size, int /*flag*/, void* userData) {
  if (buffer == nullptr || size <= 0 || userData == nullptr) return 0;
  size_t count = std::strlen(static_cast<const char*>(userData));
  if (count > static_cast<size_t>(size - 1)) count = static_cast<size_t>(size - 1);
  std::memcpy(buffer, userData, count);
  buffer[count] = '\0';
  return static_cast<int>(count);
}

}  // namespace ka::credbox
