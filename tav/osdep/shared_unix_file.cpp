#include "tav/osdep/shared_unix_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"
#include "tav/osdep/sleep.h"
#include "tav/osdep/standard_dirs.h"

namespace ka::tav::osdep {
namespace {

constexpr int kOpenAttemptsOnEacces = 3;
// Bounds the race with processes that create and remove a name while we
// alternate between opening and creating it.
constexpr int kCreateRaces = 100;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int OpenAt(int directory, const char* name, int flags, mode_t mode = 0) {
  return MoveAboveStandardDescriptors(RetryOnEintr([&] { return ::openat(directory, name, flags, mode); }));
}

struct stat StatusOf(int fd) {
  struct stat status;
  if (RetryOnEintr([&] { return ::fstat(fd, &status); }) != 0) KA_THROW(PosixError(errno));
  return status;
}

void RequireTrustedOwner(const struct stat& status) {
  if (!IsTrustedOwner(status.st_uid)) KA_THROW(PosixError(EPERM));
}

// With O_NOFOLLOW a link ends in ELOOP, or in ENOTDIR with O_DIRECTORY on
// some kernels; tell the two apart so that a link is reported as one.
[[noreturn]] void ThrowOpenFailure(int directory, const char* name, int error) {
  struct stat status;
  if (error == ENOTDIR && ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
    error = ELOOP;
  KA_THROW(PosixError(error));
}

// One step of a walk: the directory `name` below `parent`, created with
// `createMode` when missing and creation is asked for. `created` tells
// whether this call made it.
ScopedDescriptor StepInto(int parent, const char* name, bool create, mode_t createMode, bool& created) {
  created = false;
  for (int race = 0; race < kCreateRaces; ++race) {
    ScopedDescriptor next(OpenAt(parent, name, kDirectoryFlags));
    if (next) {
      RequireTrustedOwner(StatusOf(next.Get()));
      return next;
    }
    if (errno != ENOENT || !create) ThrowOpenFailure(parent, name, errno);
    // Losing the race to another creator is no failure: open what it made.
    if (RetryOnEintr([&] { return ::mkdirat(parent, name, createMode); }) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      KA_THROW(PosixError(errno));
    }
  }
  KA_THROW(PosixError(EEXIST));
}

// Walks the absolute `path`; every directory along it must have a trusted
// owner. Missing directories are created 01777 when `create` is set, and
// then get that mode exactly, as does the last one. The first component is
// opened by its absolute name ("/var"), every later one relative to the
// descriptor of the one before. "/" itself is root's and never a link; and
// an emulator that serves "/" from a system root of its own (qemu-user -L)
// serves from there only names that exist there.
ScopedDescriptor Walk(const NarrowString& path, bool create) {
  if (path.IsEmpty() || path[0] != '/') KA_THROW(exception::InvalidArgument());
  ScopedDescriptor current;

  const char* text = path.CStr();
  const char* end = text + path.Length();
  bool lastCreated = false;
  for (const char* start = text; start < end;) {
    const char* stop = static_cast<const char*>(std::memchr(start, '/', static_cast<size_t>(end - start)));
    if (stop == nullptr) stop = end;
    NarrowString name(start, static_cast<uint32_t>(stop - start));
    start = stop + 1;
    if (name.IsEmpty() || name.Compare(".") == 0) continue;
    if (!current) name = NarrowString("/") + name;
    bool created = false;
    ScopedDescriptor next = StepInto(current ? current.Get() : AT_FDCWD, name.CStr(), create, kSharedDirMode, created);
    // The umask may have narrowed a new directory's mode.
    if (created && RetryOnEintr([&] { return ::fchmod(next.Get(), kSharedDirMode); }) != 0)
      KA_THROW(PosixError(errno));
    lastCreated = created;
    current = std::move(next);
  }
  if (!current) {  // the path is "/"
    current.Reset(MoveAboveStandardDescriptors(
        RetryOnEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); })));
    if (!current) KA_THROW(PosixError(errno));
    RequireTrustedOwner(StatusOf(current.Get()));
  }
  if (create && !lastCreated) {
    struct stat status = StatusOf(current.Get());
    // root's directory stays as it is for other users (EPERM for them).
    if (status.st_uid == ::geteuid() && RetryOnEintr([&] { return ::fchmod(current.Get(), kSharedDirMode); }) != 0)
      KA_THROW(PosixError(errno));
  }
  return current;
}

// An existing file is opened first: with fs.protected_regular set, O_CREAT
// on another user's file in a sticky directory fails with EACCES even when
// the file itself is writable. Only a missing file is created, exclusively.
int OpenOrCreateAt(int directory, const char* name) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int race = 0; race < kCreateRaces; ++race) {
    int fd = OpenAt(directory, name, kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = OpenAt(directory, name, kFlags | O_CREAT | O_EXCL, kSharedFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

WideString GetSharedFileDir() {
  WideString directory;
  if (PathFromEnvironment("KATAVTMPSHAREDFILEDIR", directory)) return directory;
  return WideString(L"/var/tmp/vantree/shared");
}

ScopedDescriptor CreateSharedUnixDir(const WideString& directory) {
  if (!IsAbsolutePath(directory)) KA_THROW(exception::InvalidArgument());
  return Walk(ToSystemPath(directory), true);
}

ScopedDescriptor OpenCheckedDirectory(const NarrowString& path) { return Walk(path, false); }

ScopedDescriptor CreateSharedUnixFileAt(int directory, const NarrowString& name) {
  ScopedDescriptor file;
  for (int attempt = 1;; ++attempt) {
    file.Reset(OpenOrCreateAt(directory, name.CStr()));
    if (file) break;
    if (errno != EACCES) KA_THROW(PosixError(errno));
    SleepMilliseconds(1);
    if (attempt == kOpenAttemptsOnEacces) KA_THROW(PosixError(EACCES));
  }

  struct stat status = StatusOf(file.Get());
  // A device or FIFO is no lock file.
  if (!S_ISREG(status.st_mode)) KA_THROW(PosixError(EINVAL));
  // Another user's file: whoever owns it can take it away or let others in.
  RequireTrustedOwner(status);
  // A file with a second name may be another file that someone linked here,
  // which fchmod must not widen. It is still used as it is: anyone may link
  // the world-writable file, and the sticky directory keeps us from removing
  // that link, so refusing it would lock every process out for good.
  if (status.st_nlink != 1 || status.st_uid != ::geteuid()) return file;
  if (RetryOnEintr([&] { return ::fchmod(file.Get(), kSharedFileMode); }) != 0) KA_THROW(PosixError(errno));
  return file;
}

ScopedDescriptor CreateSharedUnixFile(const NarrowString& path) {
  uint32_t slash = path.ReverseFind('/');
  if (slash == NarrowString::npos || slash + 1 == path.Length()) KA_THROW(exception::InvalidArgument());
  ScopedDescriptor directory = Walk(path.Substring(0, slash + 1), false);
  return CreateSharedUnixFileAt(directory.Get(), path.Substring(slash + 1));
}

}  // namespace ka::tav::osdep
