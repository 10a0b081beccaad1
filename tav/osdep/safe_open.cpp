/*
 * Each opener runs its system call under RetryOnEintr and passes the result through
 * MoveAboveStandardDescriptors, either directly or by way of KeepCreated when the call is known to
 * have created the file. The stream openers wrap a descriptor from OpenDescriptor and close it
 * themselves when the wrapping fails. Cleanup saves and restores errno, so that the caller sees
 * the original error.
 */
#include "tav/osdep/safe_open.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"

namespace ka::tav::osdep {

namespace {

constexpr int kFirstFreeDescriptor = 3;

// The open flags and the fdopen mode of an fopen mode; false for a mode
// that fopen would not take.
bool ParseStreamMode(const char* mode, int& flags, char (&streamMode)[3]) {
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return false;
  }
  // Only the letter and '+' reach fdopen; the other options act at open. "wxe+" thus becomes "w+",
  // which with its terminator fills the array.
  streamMode[0] = mode[0];
  streamMode[1] = '\0';
  streamMode[2] = '\0';
  for (const char* option = mode + 1; *option != '\0'; ++option) {
    switch (*option) {
      case '+':
        // The access mode is a field, not a set of independent bits, so the old value is cleared
        // before O_RDWR goes in.
        flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        streamMode[1] = '+';
        break;
      case 'b': break;
      case 'x': flags |= O_EXCL; break;
      case 'e': flags |= O_CLOEXEC; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

int MoveAboveStandardDescriptors(int fd) {
  if (fd < 0 || fd >= kFirstFreeDescriptor) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
  int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

namespace {

// A file that this call created and could not keep goes again, so that a
// failed exclusive creation leaves the name free as it found it.
int KeepCreated(int fd, const char* path) {
  int moved = MoveAboveStandardDescriptors(fd);
  // A negative fd means nothing was created, as with EEXIST; unlinking then would delete somebody
  // else's file.
  if (fd >= 0 && moved < 0) {
    int error = errno;
    ::unlink(path);
    errno = error;
  }
  return moved;
}

}  // namespace

int OpenDescriptor(const char* path, int flags, mode_t mode) {
  int fd = RetryOnEintr([&] { return ::open(path, flags, mode); });
  // O_CREAT alone may have opened an existing file; only together with O_EXCL does success prove
  // that this call made it.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return KeepCreated(fd, path);
  return MoveAboveStandardDescriptors(fd);
}

FILE* OpenStream(const char* path, const char* mode) {
  int flags = 0;
  char streamMode[3];
  if (!ParseStreamMode(mode, flags, streamMode)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = OpenDescriptor(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, streamMode);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

DIR* OpenDirectoryStream(const char* path) {
  int fd = OpenDescriptor(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return directory;
}

int OpenSocket(int domain, int type, int protocol) {
  return MoveAboveStandardDescriptors(RetryOnEintr([&] { return ::socket(domain, type, protocol); }));
}

int MakeTemporaryFile(char* pathTemplate, int flags) {
  // By the time KeepCreated reads the template, mkostemp has written the real name into it.
  return KeepCreated(RetryOnEintr([&] { return ::mkostemp(pathTemplate, flags); }), pathTemplate);
}

}  // namespace ka::tav::osdep
