#include "tav/osdep/shared_unix_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/sleep.h"
#include "tav/osdep/safe_open.h"

namespace ka::tav::osdep {
namespace {

constexpr int kOpenAttemptsOnEacces = 3;
// Bounds the race with processes that create and remove the file while we
// alternate between opening and creating it.
constexpr int kCreateRaces = 100;

// open of an existing file first: with fs.protected_regular set, O_CREAT on
// another user's file in a sticky directory fails with EACCES even when the
// file itself is writable. Only a missing file is created, exclusively.
int OpenOrCreate(const char* path) {
  for (int race = 0; race < kCreateRaces; ++race) {
    int fd = OpenDescriptor(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Creates what is missing of `directory`. Other processes create the same
// directories at the same time (the first use of a mutex on a fresh system),
// and losing that race is no failure: each lost race leaves one more level
// existing, so as many tries as there are levels always get through.
// ObjectAlreadyExists stays for a name that a non-directory holds.
void CreateMissingSharedDirectories(const WideString& directory) {
  uint32_t levels = 0;
  for (wchar_t c : directory) levels += IsPathSeparator(c) ? 1 : 0;
  for (uint32_t attempt = 0; !IsDirectory(directory); ++attempt) {
    try {
      CreateDirectory(directory, kSharedDirMode);
      return;
    } catch (const exception::ObjectAlreadyExists&) {
      if (attempt >= levels) throw;
    }
  }
}

}  // namespace

WideString GetSharedFileDir() {
  if (const char* value = std::getenv("KATAVTMPSHAREDFILEDIR")) {
    WideString directory = FromSystemPath(value);
    if (IsAbsolutePath(directory)) return directory;
  }
  return WideString(L"/var/tmp/vantree/shared");
}

void CreateSharedUnixDir(const WideString& directory) {
  CreateMissingSharedDirectories(directory);
  if (!IsDirectory(directory)) KA_THROW(PosixError(ENOTDIR));

  // A trailing '/' would make lstat and chmod follow a link at the end.
  uint32_t last = directory.FindLastNotOf(kPathSeparator);
  NarrowString systemPath = ToSystemPath(last == WideString::npos ? directory : directory.Substring(0, last + 1));
  // A directory that someone replaced by a link would let them pick where
  // our shared files go, and chmod would widen the link's target.
  if (IsSymbolicLink(systemPath)) KA_THROW(PosixError(ELOOP));
  if (RetryOnEintr([&] { return ::chmod(systemPath.CStr(), kSharedDirMode); }) != 0 && errno != EPERM)
    KA_THROW(PosixError(errno));
}

ScopedDescriptor CreateSharedUnixFile(const NarrowString& path) {
  ScopedDescriptor file;
  for (int attempt = 1;; ++attempt) {
    file.Reset(OpenOrCreate(path.CStr()));
    if (file) break;
    if (errno != EACCES) KA_THROW(PosixError(errno));
    SleepMilliseconds(1);
    if (attempt == kOpenAttemptsOnEacces) KA_THROW(PosixError(EACCES));
  }

  struct stat status;
  if (RetryOnEintr([&] { return ::fstat(file.Get(), &status); }) != 0) KA_THROW(PosixError(errno));
  // A device or FIFO is no lock file.
  if (!S_ISREG(status.st_mode)) KA_THROW(PosixError(EINVAL));
  // A file with a second name may be another file that someone linked here,
  // which fchmod must not widen. It is still used as it is: anyone may link
  // the world-writable file, and the sticky directory keeps us from removing
  // that link, so refusing it would lock every process out for good.
  if (status.st_nlink != 1) return file;

  if (RetryOnEintr([&] { return ::fchmod(file.Get(), kSharedFileMode); }) != 0 && errno != EPERM)
    KA_THROW(PosixError(errno));
  return file;
}

}  // namespace ka::tav::osdep
