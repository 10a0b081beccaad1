#include "store/store_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_bytes.h"
#include "store/kacredbox.h"
#include "store/openssl_handles.h"
#include "store/store_status.h"
#include "tav/exception.h"
#include "tav/guid.h"
#include "tav/osdep/path.h"
#include "tav/osdep/file_sync.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::WideString;
using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;
using tav::osdep::ScopedFile;

namespace {

void Unlink(const NarrowString& path) {
  RetryOnEintr([&] { return ::unlink(path.CStr()); });
}

constexpr char kPartialSuffix[] = ".partial";
constexpr char kRemovalSuffix[] = ".removing";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The 38-character text of a Guid, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
bool IsIdText(const char* text) {
  if (text[0] != '{' || text[tav::Guid::kTextLength - 1] != '}') return false;
  for (uint32_t i = 1; i + 1 < tav::Guid::kTextLength; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

// ".<id text>.<anything>.partial", the name PartialPath gives a stored file.
bool IsPartialName(const char* name) {
  size_t length = std::strlen(name);
  size_t suffixLength = sizeof kPartialSuffix - 1;
  size_t stem = 1 + tav::Guid::kTextLength + 1;  // ".", the id, "."
  return length >= stem + suffixLength && name[0] == '.' && IsIdText(name + 1) &&
         name[stem - 1] == '.' && std::strcmp(name + length - suffixLength, kPartialSuffix) == 0;
}

// "<directory>.<name><suffix>" for "<directory><name>": a name beside it
// that no listing shows.
NarrowString HiddenPath(const NarrowString& path, const char* suffix) {
  uint32_t slash = path.ReverseFind('/');
  uint32_t nameStart = slash == NarrowString::npos ? 0 : slash + 1;
  return path.Substring(0, nameStart) + "." + path.Substring(nameStart) + suffix;
}

// ".<id text>.client.pem<suffix>", the mark of a client import (".partial")
// or removal (".removing"); `id` gets the id text.
bool IsClientMark(const char* name, const char* suffix, std::string& id) {
  size_t idEnd = 1 + tav::Guid::kTextLength;
  std::string expected = std::string(kClientSuffix) + suffix;
  if (name[0] != '.' || std::strlen(name) != idEnd + expected.size() || !IsIdText(name + 1) ||
      expected.compare(name + idEnd) != 0)
    return false;
  id.assign(name + 1, tav::Guid::kTextLength);
  return true;
}

// False, with errno, when `path` could not be removed and is still there.
bool Removed(const NarrowString& path) {
  return RetryOnEintr([&] { return ::unlink(path.CStr()); }) == 0 || errno == ENOENT;
}

// Unlinks the companions of "<id>.client.pem" in `directory` unless that
// certificate is there; false when one stays, or the certificate cannot be
// looked for.
bool RemoveUnlistedCompanions(const NarrowString& directory, const std::string& id) {
  NarrowString stem = directory + NarrowString(id.c_str());
  struct stat st {};
  if (RetryOnEintr([&] { return ::lstat((stem + kClientSuffix).CStr(), &st); }) == 0) return true;
  if (errno != ENOENT) return false;
  // The password first, as a removal takes them.
  bool password = Removed(stem + kPasswordSuffix);
  bool key = Removed(stem + kKeySuffix);
  return password && key;
}

// Completes the cut-short operation that `name` in `directory` marks, if it
// is a mark; false when something stays. A name reported by the watch may
// be gone already: only a mark that is there takes companions along.
bool FinishCutShortOperation(const NarrowString& directory, const std::string& name) {
  std::string id;
  bool client = IsClientMark(name.c_str(), kPartialSuffix, id) || IsClientMark(name.c_str(), kRemovalSuffix, id);
  if (!client && !IsPartialName(name.c_str())) return true;
  NarrowString mark = directory + NarrowString(name.c_str());
  if (client) {
    struct stat st {};
    if (RetryOnEintr([&] { return ::lstat(mark.CStr(), &st); }) != 0) return errno == ENOENT;
    if (!RemoveUnlistedCompanions(directory, id)) return false;
  }
  return Removed(mark);
}

// The PEM block names that hold a certificate.
bool IsCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// The well-formed certificate blocks of a PEM file, counted up to `limit`.
// The errors that the end of the file leaves on OpenSSL's queue are taken
// off again.
int CountCertificateBlocks(BIO* bio, int limit) {
  ERR_set_mark();
  int count = 0;
  while (count < limit) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (IsCertificateBlock(name)) ++count;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_pop_to_mark();
  return count;
}

// A new file for writing: fails when anything, a dangling symbolic link
// included, already holds the name.
ScopedFile CreateExclusive(const NarrowString& path, mode_t mode) {
  int fd = tav::osdep::OpenDescriptor(path.CStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ScopedFile();
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    Unlink(path);
  }
  return ScopedFile(file);
}

// fsync; false when it fails.
bool Synced(int fd) {
  try {
    tav::osdep::SyncDescriptor(fd);
    return true;
  } catch (const tav::osdep::PosixError&) {
    return false;
  }
}

// Closes a file this step wrote, once its data is on the disk; false when
// buffered data could not be written (a full disk shows here, not in the
// PEM writer) or flushed.
bool FlushAndClose(ScopedFile& file) {
  bool flushed = std::fflush(file.Get()) == 0 && Synced(::fileno(file.Get()));
  return file.Reset() == 0 && flushed;
}

// The failures of an operation that the file system does not offer, as
// opposed to one that failed on these paths.
bool IsUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == ENOTSUP;
}

// Gives the complete file at `from` the name `to` in one step, never
// replacing anything that holds that name.
bool MoveIntoPlace(const NarrowString& from, const NarrowString& to) {
  if (RetryOnEintr([&] {
        return ::renameat2(AT_FDCWD, from.CStr(), AT_FDCWD, to.CStr(), RENAME_NOREPLACE);
      }) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exclusive rename: a second name, which never
  // replaces either; the caller's guard then removes the hidden one.
  if (RetryOnEintr([&] { return ::link(from.CStr(), to.CStr()); }) == 0) return true;
  if (!IsUnsupported(errno)) return false;
  // Neither (vfat has no hard links, for one): look whether the name is
  // free, then rename. Every writer of the store's names holds the store
  // mutex, so nothing can take the name in between.
  struct stat st {};
  if (RetryOnEintr([&] { return ::lstat(to.CStr(), &st); }) == 0 || errno != ENOENT) return false;
  return RetryOnEintr([&] { return ::rename(from.CStr(), to.CStr()); }) == 0;
}

// A new file at `path`, mode 0600, holding exactly `bytes` and flushed;
// false, with nothing left at `path`, when it cannot be.
bool WriteNewFile(const NarrowString& path, const std::string& bytes) {
  ScopedFile out = CreateExclusive(path, 0600);
  if (!out) return false;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out.Get()) == bytes.size();
  if (!FlushAndClose(out)) written = false;
  if (!written) Unlink(path);
  return written;
}

// The byte copy of a PEM source. Paths are absolute only, as the copy of
// the foundation has always required.
int32_t CopyPem(const std::string& bytes, const NarrowString& source, const NarrowString& path) {
  if (!tav::osdep::IsAbsolutePath(WideString(source)) || !tav::osdep::IsAbsolutePath(WideString(path)))
    return kStatusCopyFailed;
  return WriteNewFile(path, bytes) ? kStatusOk : kStatusCopyFailed;
}

// Creates `path` (0600) and lets `write` fill it; when that or the flush
// fails, prints `failure` naming `shown`, removes the file and returns
// `failed`. A destination that cannot be created is -225785.
template <typename Write>
int32_t WritePemFile(const NarrowString& path, const NarrowString& shown, Write write, const char* failure,
                     int32_t failed) {
  ScopedFile out = CreateExclusive(path, 0600);
  if (!out) {
    std::printf("Failed to open PEM file for write at '%s'\n", shown.CStr());
    return kStatusBadCertificate;
  }
  bool written = write(out.Get()) == 1;
  if (!FlushAndClose(out)) written = false;
  if (written) return kStatusOk;
  std::printf(failure, shown.CStr());
  Unlink(path);
  return failed;
}

// ConvertCertificateToPem from `bytes` of `source`, writing `path`, its
// messages naming `shown`.
int32_t ConvertCertificate(const std::string& bytes, const NarrowString& source, const NarrowString& path,
                           const NarrowString& shown, bool trustedForm) {
  ScopedBio in = MemoryBio(bytes);
  ScopedX509 certificate(d2i_X509_bio(in.get(), nullptr));
  if (!certificate) {
    std::printf("Failed to parse pem file at '%s'\n", source.CStr());
    return kStatusBadCertificate;
  }
  X509* x = certificate.get();
  if (trustedForm)
    return WritePemFile(path, shown, [x](FILE* out) { return PEM_write_X509_AUX(out, x); },
                        "Failed to write trusted/ca pem file at '%s'\n", kStatusPemWriteFailed);
  return WritePemFile(path, shown, [x](FILE* out) { return PEM_write_X509(out, x); },
                      "Failed to write client pem file at '%s'\n", kStatusPemWriteFailed);
}

// ConvertKeyToPem from `bytes` of `source`, writing `path`, its messages
// naming `shown`.
int32_t ConvertKey(const std::string& bytes, const NarrowString& source, const NarrowString& path,
                   const NarrowString& shown) {
  ScopedBio in = MemoryBio(bytes);
  ScopedEvpPkey key(d2i_PrivateKey_bio(in.get(), nullptr));
  if (!key) {
    std::printf("Failed to parse DER Private Key file at '%s'\n", source.CStr());
    return kStatusBadKey;
  }
  EVP_PKEY* k = key.get();
  return WritePemFile(path, shown,
                      [k](FILE* out) { return PEM_write_PrivateKey(out, k, nullptr, nullptr, 0, nullptr, nullptr); },
                      "Failed to write PEM private key at '%s'\n", kStatusBadCertificate);
}

// StoreCertificateBytes writing `path`, its messages naming `shown`.
int32_t Store(int32_t kind, int32_t format, const std::string& bytes, const NarrowString& source,
              const NarrowString& path, const NarrowString& shown, bool* created) {
  if (created) *created = false;
  int32_t status = kStatusOk;
  switch (format == kFileFormatPem ? -1 : format == kFileFormatDer ? kind : -2) {
    case -1:
      status = CopyPem(bytes, source, path);
      break;
    case kStoredTrustedCertificate:
      status = ConvertCertificate(bytes, source, path, shown, true);
      break;
    case kStoredClientCertificate:
      status = ConvertCertificate(bytes, source, path, shown, false);
      break;
    case kStoredPrivateKey:
      status = ConvertKey(bytes, source, path, shown);
      break;
    default:
      return kStatusOk;
  }
  if (created) *created = status == kStatusOk;
  return status;
}

// Store from the file `source`, read once here. A source that cannot be
// read fails as the step that reads it has always failed.
int32_t StoreFromPath(int32_t kind, int32_t format, const NarrowString& source, const NarrowString& path,
                      const NarrowString& shown, bool* created) {
  if (created) *created = false;
  bool der = format == kFileFormatDer;
  bool known = kind == kStoredTrustedCertificate || kind == kStoredClientCertificate || kind == kStoredPrivateKey;
  if (format != kFileFormatPem && !(der && known)) return kStatusOk;
  std::string bytes;
  if (ReadFileBytes(source.CStr(), bytes) != FileRead::kRead) {
    if (!der) return kStatusCopyFailed;
    if (kind == kStoredPrivateKey) {
      std::printf("Failed to open Private Key file for read at '%s'\n", source.CStr());
      return kStatusBadKey;
    }
    std::printf("Failed to open DER file at '%s'\n", source.CStr());
    return kStatusBadCertificate;
  }
  return Store(kind, format, bytes, source, path, shown, created);
}

// Whether `bytes` hold a PEM private-key block: a "-----BEGIN <label>-----"
// whose label ends in "PRIVATE KEY" (PRIVATE KEY, ENCRYPTED PRIVATE KEY,
// RSA PRIVATE KEY, ...). The text itself is searched, not what a PEM reader
// gives, since a reader stops at the first block it cannot read and would
// miss a key after it.
bool HoldsPrivateKeyBlock(const std::string& bytes) {
  static constexpr char kBegin[] = "-----BEGIN ";
  static constexpr char kDashes[] = "-----";
  static constexpr char kPrivateKey[] = "PRIVATE KEY";
  for (size_t at = bytes.find(kBegin); at != std::string::npos; at = bytes.find(kBegin, at + 1)) {
    size_t label = at + sizeof kBegin - 1;
    size_t end = bytes.find(kDashes, label);
    if (end == std::string::npos) return false;
    size_t length = end - label;
    if (bytes.find('\n', label) < end || length < sizeof kPrivateKey - 1) continue;
    if (bytes.compare(end - (sizeof kPrivateKey - 1), sizeof kPrivateKey - 1, kPrivateKey) == 0) return true;
  }
  return false;
}

}  // namespace

bool EndsWith(const NarrowString& text, const NarrowString& suffix) {
  if (suffix.Length() > text.Length()) return false;
  return std::memcmp(text.CStr() + (text.Length() - suffix.Length()), suffix.CStr(),
                     suffix.Length()) == 0;
}

int32_t ReplaceSuffix(const NarrowString& text, const NarrowString& oldSuffix,
                      const NarrowString& newSuffix, NarrowString& result) {
  if (!EndsWith(text, oldSuffix)) return kStatusGeneralFailure;
  result = text.Substring(0, text.Length() - oldSuffix.Length()) + newSuffix;
  return kStatusOk;
}

int32_t GetCompanionPaths(const NarrowString& certificatePath, NarrowString& keyPath,
                          NarrowString& passwordPath) {
  int32_t status = ReplaceSuffix(certificatePath, kClientSuffix, kKeySuffix, keyPath);
  if (status != kStatusOk) return status;
  return ReplaceSuffix(certificatePath, kClientSuffix, kPasswordSuffix, passwordPath);
}

FileRemovalGuard::~FileRemovalGuard() {
  if (!armed_) return;
  if (removal_ == kStoredClient)
    RemoveStoredClient(path_);
  else
    Unlink(path_);
}

int32_t StoreCertificateFile(int32_t kind, int32_t format, const NarrowString& source,
                             const NarrowString& destination, bool* created) {
  return StoreFromPath(kind, format, source, destination, destination, created);
}

int32_t StoreCertificateBytes(int32_t kind, int32_t format, const std::string& bytes, const NarrowString& source,
                              const NarrowString& destination, bool* created) {
  return Store(kind, format, bytes, source, destination, destination, created);
}

NarrowString PartialPath(const NarrowString& destination) { return HiddenPath(destination, kPartialSuffix); }

int32_t StorePartialFile(int32_t kind, int32_t format, const NarrowString& source,
                         const NarrowString& destination, bool* created) {
  return StoreFromPath(kind, format, source, PartialPath(destination), destination, created);
}

int32_t StorePartialBytes(int32_t kind, int32_t format, const std::string& bytes, const NarrowString& source,
                          const NarrowString& destination, bool* created) {
  return Store(kind, format, bytes, source, PartialPath(destination), destination, created);
}

int32_t PublishPartialFile(int32_t format, const NarrowString& destination) {
  if (MoveIntoPlace(PartialPath(destination), destination)) return kStatusOk;
  if (format == kFileFormatPem) return kStatusCopyFailed;
  std::printf("Failed to open PEM file for write at '%s'\n", destination.CStr());
  return kStatusBadCertificate;
}

int32_t SyncStoreDirectory(const NarrowString& directory) {
  try {
    tav::osdep::SyncDirectory(directory);
    return kStatusOk;
  } catch (const tav::osdep::PosixError& error) {
    std::printf("Failed to flush directory %s: %s\n", directory.CStr(), error.what());
    return kStatusGeneralFailure;
  }
}

int32_t StoreListedFile(int32_t kind, int32_t format, const NarrowString& source,
                        const NarrowString& destination, bool* created) {
  if (created) *created = false;
  // Removes the hidden name whatever happens; once published, the data
  // lives on under the final name.
  FileRemovalGuard partial(PartialPath(destination));
  bool written = false;
  int32_t status = StorePartialFile(kind, format, source, destination, &written);
  if (written) partial.Arm();
  if (status != kStatusOk || !written) return status;
  status = PublishPartialFile(format, destination);
  if (created) *created = status == kStatusOk;
  return status;
}

NarrowString RemovalMarkPath(const NarrowString& certificatePath) {
  return HiddenPath(certificatePath, kRemovalSuffix);
}

bool RemoveStoredClient(const NarrowString& certificatePath) {
  NarrowString keyPath;
  NarrowString passwordPath;
  if (GetCompanionPaths(certificatePath, keyPath, passwordPath) != kStatusOk) {
    errno = EINVAL;
    return false;
  }
  NarrowString mark = RemovalMarkPath(certificatePath);
  bool marked = RetryOnEintr([&] { return ::rename(certificatePath.CStr(), mark.CStr()); }) == 0;
  if (!marked && errno != ENOENT) return false;
  bool password = Removed(passwordPath);
  bool key = Removed(keyPath);
  if (marked && password && key) Removed(mark);
  return true;
}

bool FinishCutShortOperations(const NarrowString& directory) {
  tav::osdep::ScopedDir dir(tav::osdep::OpenDirectoryStream(directory.CStr()));
  if (!dir) return false;
  std::vector<std::string> names;
  for (;;) {
    // readdir reports its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir.Get());
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') names.emplace_back(entry->d_name);
  }
  bool complete = errno == 0;
  return FinishCutShortOperations(directory, names) && complete;
}

bool FinishCutShortOperations(const NarrowString& directory, const std::vector<std::string>& names) {
  bool complete = true;
  for (const std::string& name : names)
    if (!FinishCutShortOperation(directory, name)) complete = false;
  return complete;
}

int32_t CheckImportedCertificate(int32_t kind, int32_t format, const std::string& bytes,
                                 const NarrowString& source) {
  // A DER source is converted, so only the certificate itself is stored.
  if (format != kFileFormatPem) return kStatusOk;
  if (HoldsPrivateKeyBlock(bytes)) {
    std::printf("Certificate file '%s' holds a private key, which is never stored with a certificate\n",
                source.CStr());
    return kStatusBadCertificate;
  }
  if (kind != kStoredTrustedCertificate) return kStatusOk;
  ScopedBio in = MemoryBio(bytes);
  if (CountCertificateBlocks(in.get(), 2) < 2) return kStatusOk;
  std::printf("Trusted certificate file '%s' holds more than one certificate\n", source.CStr());
  return kStatusBadCertificate;
}

int32_t ConvertCertificateToPem(const NarrowString& source, const NarrowString& destination,
                                bool trustedForm) {
  return StoreFromPath(trustedForm ? kStoredTrustedCertificate : kStoredClientCertificate, kFileFormatDer, source,
                       destination, destination, nullptr);
}

int32_t ConvertKeyToPem(const NarrowString& source, const NarrowString& destination) {
  return StoreFromPath(kStoredPrivateKey, kFileFormatDer, source, destination, destination, nullptr);
}

int32_t WritePasswordFile(const NarrowString& path, const NarrowString& password) {
  ScopedFd fd(tav::osdep::OpenDescriptor(path.CStr(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return kStatusGeneralFailure;
  ssize_t written = password.IsEmpty()
                        ? 0
                        : RetryOnEintr([&] { return ::write(fd.Get(), password.CStr(), password.Length()); });
  if (written != static_cast<ssize_t>(password.Length()) || !Synced(fd.Get())) {
    fd.Reset();
    Unlink(path);
    return kStatusGeneralFailure;
  }
  return kStatusOk;
}

}  // namespace ka::credbox
