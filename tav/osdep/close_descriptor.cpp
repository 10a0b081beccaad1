/*
 * Closes descriptors and stdio streams, first flushing writable ones to disk on a real-time
 * system. A failed flush does not stop the close; it only turns the result into -1.
 */
#include "tav/osdep/close_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tav/osdep/real_time.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::tav::osdep {
namespace {

// A descriptor whose flags cannot be read counts as writable.
bool IsOpenForWriting(int fd) {
  int flags = RetryOnEintr([fd] { return ::fcntl(fd, F_GETFL); });
  return flags < 0 || (flags & O_ACCMODE) != O_RDONLY;
}

// 0, or -1 when fsync failed.
int FlushToDiskIfWritable(int fd) {
  if (!IsOpenForWriting(fd)) return 0;
  return RetryOnEintr([fd] { return ::fsync(fd); }) == 0 ? 0 : -1;
}

}  // namespace

int CloseDescriptor(int fd) {
  int result = IsRealTimeSystem() ? FlushToDiskIfWritable(fd) : 0;
  // Keeps the errno of a failed flush across a successful close; a failed close reports its own.
  int savedErrno = errno;
  if (::close(fd) != 0) return -1;
  errno = savedErrno;
  return result;
}

int CloseStream(FILE* stream) {
  int result = 0;
  if (IsRealTimeSystem()) {
    int fd = ::fileno(stream);
    if (fd >= 0 && IsOpenForWriting(fd)) {
      // fflush must come first: fsync cannot see data still in the stream's buffer.
      if (RetryOnEintr([stream] { return std::fflush(stream); }, EOF) != 0) result = -1;
      if (RetryOnEintr([fd] { return ::fsync(fd); }) != 0) result = -1;
    }
  }
  int savedErrno = errno;
  if (std::fclose(stream) != 0) return -1;
  errno = savedErrno;
  return result;
}

}  // namespace ka::tav::osdep
