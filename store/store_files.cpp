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

#include "store/kacredbox.h"
#include "store/openssl_handles.h"
#include "store/store_status.h"
#include "tav/exception.h"
#include "tav/guid.h"
#include "tav/osdep/file_copy.h"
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

ScopedFile OpenForRead(const NarrowString& path) {
  return ScopedFile(tav::osdep::OpenStream(path.CStr(), "re"));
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
int CountCertificateBlocks(FILE* file, int limit) {
  ERR_set_mark();
  int count = 0;
  while (count < limit) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read(file, &name, &header, &data, &length) != 1) break;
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

int32_t CopyPem(const NarrowString& source, const NarrowString& destination, bool* created) {
  try {
    tav::osdep::CopyFile(WideString(source), WideString(destination), false);
  } catch (const tav::exception::FileReadFailed&) {
    // The copy had created the destination and stopped half way.
    Unlink(destination);
    return kStatusCopyFailed;
  } catch (const tav::exception::FileWriteFailed&) {
    Unlink(destination);
    return kStatusCopyFailed;
  } catch (const tav::exception::Exception&) {
    // Nothing was created: the paths were refused, the destination existed
    // or a file could not be opened.
    return kStatusCopyFailed;
  }
  // The copy is on the disk before anything gives it its final name.
  try {
    tav::osdep::SyncFile(destination);
  } catch (const tav::osdep::PosixError&) {
    Unlink(destination);
    return kStatusCopyFailed;
  }
  if (created) *created = true;
  return kStatusOk;
}

// ConvertCertificateToPem writing `path`, its messages naming `shown`.
int32_t ConvertCertificate(const NarrowString& source, const NarrowString& path, const NarrowString& shown,
                           bool trustedForm) {
  ScopedFile in = OpenForRead(source);
  if (!in) {
    std::printf("Failed to open DER file at '%s'\n", source.CStr());
    return kStatusBadCertificate;
  }
  ScopedX509 certificate(d2i_X509_fp(in.Get(), nullptr));
  if (!certificate) {
    std::printf("Failed to parse pem file at '%s'\n", source.CStr());
    return kStatusBadCertificate;
  }
  ScopedFile out(tav::osdep::OpenStream(path.CStr(), "wxe"));
  if (!out) {
    std::printf("Failed to open PEM file for write at '%s'\n", shown.CStr());
    return kStatusBadCertificate;
  }
  bool written = trustedForm ? PEM_write_X509_AUX(out.Get(), certificate.get()) == 1
                             : PEM_write_X509(out.Get(), certificate.get()) == 1;
  if (!FlushAndClose(out)) written = false;
  if (!written) {
    std::printf(trustedForm ? "Failed to write trusted/ca pem file at '%s'\n"
                            : "Failed to write client pem file at '%s'\n",
                shown.CStr());
    Unlink(path);
    return kStatusPemWriteFailed;
  }
  return kStatusOk;
}

// StoreCertificateFile writing `path`, its messages naming `shown`.
int32_t Store(int32_t kind, int32_t format, const NarrowString& source, const NarrowString& path,
              const NarrowString& shown, bool* created) {
  if (created) *created = false;
  int32_t status = kStatusOk;
  if (format == kFileFormatPem) return CopyPem(source, path, created);
  if (format != kFileFormatDer) return kStatusOk;
  switch (kind) {
    case kStoredTrustedCertificate:
      status = ConvertCertificate(source, path, shown, true);
      break;
    case kStoredClientCertificate:
      status = ConvertCertificate(source, path, shown, false);
      break;
    case kStoredPrivateKey:
      status = ConvertKeyToPem(source, path);
      break;
    default:
      return kStatusOk;
  }
  if (created) *created = status == kStatusOk;
  return status;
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
  return Store(kind, format, source, destination, destination, created);
}

NarrowString PartialPath(const NarrowString& destination) { return HiddenPath(destination, kPartialSuffix); }

int32_t StorePartialFile(int32_t kind, int32_t format, const NarrowString& source,
                         const NarrowString& destination, bool* created) {
  return Store(kind, format, source, PartialPath(destination), destination, created);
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

int32_t CheckSingleCertificate(const NarrowString& source) {
  ScopedFile file = OpenForRead(source);
  if (!file || CountCertificateBlocks(file.Get(), 2) < 2) return kStatusOk;
  std::printf("Trusted certificate file '%s' holds more than one certificate\n", source.CStr());
  return kStatusBadCertificate;
}

int32_t ConvertCertificateToPem(const NarrowString& source, const NarrowString& destination,
                                bool trustedForm) {
  return ConvertCertificate(source, destination, destination, trustedForm);
}

int32_t ConvertKeyToPem(const NarrowString& source, const NarrowString& destination) {
  ScopedFile in = OpenForRead(source);
  if (!in) {
    std::printf("Failed to open Private Key file for read at '%s'\n", source.CStr());
    return kStatusBadKey;
  }
  ScopedEvpPkey key(d2i_PrivateKey_fp(in.Get(), nullptr));
  if (!key) {
    std::printf("Failed to parse DER Private Key file at '%s'\n", source.CStr());
    return kStatusBadKey;
  }
  ScopedFile out = CreateExclusive(destination, 0600);
  if (!out) {
    std::printf("Failed to open PEM file for write at '%s'\n", destination.CStr());
    return kStatusBadCertificate;
  }
  bool written =
      PEM_write_PrivateKey(out.Get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!FlushAndClose(out)) written = false;
  if (!written) {
    std::printf("Failed to write PEM private key at '%s'\n", destination.CStr());
    Unlink(destination);
    return kStatusBadCertificate;
  }
  return kStatusOk;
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
