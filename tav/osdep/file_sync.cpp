/*
 * Flushes through a descriptor; the two path functions open a short-lived one, closed even when
 * the flush raises, and differ only in the open flag that makes the kernel refuse the wrong kind
 * of name.
 */
#include "tav/osdep/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include "tav/osdep/os_exception.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::tav::osdep {
namespace {

void OpenAndSync(const NarrowString& path, int flags) {
  ScopedFd fd(OpenDescriptor(path.CStr(), flags | O_RDONLY | O_CLOEXEC));
  if (!fd) throw PosixError();
  SyncDescriptor(fd.Get());
}

}  // namespace

void SyncDescriptor(int fd) {
  if (RetryOnEintr([fd] { return ::fsync(fd); }) != 0) throw PosixError();
}

void SyncFile(const NarrowString& path) { OpenAndSync(path, O_NOFOLLOW); }

void SyncDirectory(const NarrowString& path) { OpenAndSync(path, O_DIRECTORY); }

}  // namespace ka::tav::osdep
