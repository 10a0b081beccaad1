/*
 * Keeps one POSIX descriptor and builds exact transfers, buffer appends and length-prefixed blocks
 * on top of it. `fd_` is the only state: -1 means closed, and the public operations test it before
 * they touch the descriptor. ReadBlock goes through ReadInto and ReadAppending down to Read, and
 * on failure each layer undoes its own part: Read the position, ReadAppending the buffer size,
 * ReadBlock the four length bytes. Writes have no such undo.
 */
#include "tav/osdep/binary_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "tav/exception.h"
#include "tav/osdep/close_descriptor.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"

namespace ka::tav::osdep {
namespace {

// The largest int32_t, so a completed count can be returned as a non-negative result.
constexpr uint32_t kMaxCount = 2147483647u;
constexpr mode_t kNewFileMode = 0600;

int OpenFlags(uint32_t mode) {
  int flags = O_CLOEXEC;
  if (mode & OpenRead) flags |= O_RDONLY;
  if (mode & OpenWrite) flags |= O_WRONLY;
  if (mode & OpenReadWrite) flags |= O_RDWR;
  if (mode & OpenTruncate) flags |= O_TRUNC;
  if (mode & OpenCreate) flags |= O_CREAT;
  if (mode & OpenExclusive) flags |= O_EXCL;
  return flags;
}

void CheckCount(uint32_t count) {
  if (count > kMaxCount) KA_THROW(exception::OutOfRange());
}

void Reverse4(uint8_t* bytes) {
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
}

}  // namespace

BinaryFile::BinaryFile(const WideString& path, uint32_t mode, bool noThrow) {
  if (noThrow)
    Open(path, mode);
  else
    OpenOrThrow(path, mode);
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object closed.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int BinaryFile::Open(const WideString& path, uint32_t mode) {
  if (IsOpen()) {
    errno = EINVAL;
    return -1;
  }
  const int flags = OpenFlags(mode);
  NarrowString systemPath = ToSystemPath(path);
  int fd = OpenDescriptor(systemPath.CStr(), flags, (flags & O_CREAT) ? kNewFileMode : 0);
  if (fd < 0) return -1;
  fd_ = fd;
  return 0;
}

int BinaryFile::OpenOrThrow(const WideString& path, uint32_t mode) {
  if (Open(path, mode) != 0) KA_THROW(PosixError(errno));
  return 0;
}

int BinaryFile::Close() noexcept {
  if (!IsOpen()) return 0;
  // Clears `fd_` before closing, so a later Close or the destructor cannot close the same number
  // again after the system has reused it.
  return CloseDescriptor(std::exchange(fd_, -1));
}

int64_t BinaryFile::Seek(int32_t offset, int whence) {
  if (!IsOpen()) return -1;
  return RetryOnEintr([&] { return ::lseek(fd_, offset, whence); }, off_t(-1));
}

int32_t BinaryFile::ReadSome(void* buffer, uint32_t count) {
  if (!IsOpen()) return -1;
  // Linux transfers at most 0x7ffff000 bytes per call, so the result fits.
  return static_cast<int32_t>(RetryOnEintr([&] { return ::read(fd_, buffer, count); }));
}

int32_t BinaryFile::WriteSome(const void* data, uint32_t count) {
  if (!IsOpen()) return -1;
  return static_cast<int32_t>(RetryOnEintr([&] { return ::write(fd_, data, count); }));
}

void BinaryFile::MoveBack(uint32_t count) {
  if (count == 0) return;
  // The cast comes before the minus: negating the uint32_t 4 would give 4294967292 and move the
  // position forward.
  RetryOnEintr([&] { return ::lseek(fd_, -static_cast<off_t>(count), SEEK_CUR); }, off_t(-1));
}

int32_t BinaryFile::Read(void* buffer, uint32_t count) {
  if (!IsOpen()) return -1;
  if (count == 0) return 0;
  // Comes after the closed test, so an oversized count on a closed file gives -1, not an
  // exception.
  CheckCount(count);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // Reset because read returns 0 at the end of the file without setting errno; a stale EINTR
    // would then keep the loop running forever.
    errno = 0;
    ssize_t got = ::read(fd_, bytes + done, count - done);
    if (got > 0) {
      done += static_cast<uint32_t>(got);
    } else if (errno != EINTR) {  // end of file, or an error
      // Ten bytes asked of a four-byte file: the first read gives 4, the second 0, and the
      // position goes back by 4. The bytes already copied stay in `buffer`.
      MoveBack(done);
      return -1;
    }
  }
  return static_cast<int32_t>(count);
}

int32_t BinaryFile::Write(const void* data, uint32_t count) {
  if (!IsOpen()) return -1;
  if (count == 0) return 0;
  CheckCount(count);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < count) {
    errno = 0;
    ssize_t written = ::write(fd_, bytes + done, count - done);
    if (written > 0) {
      done += static_cast<uint32_t>(written);
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<int32_t>(count);
}

int BinaryFile::SetSize(int32_t length) {
  if (!IsOpen()) return -1;
  if (RetryOnEintr([&] { return ::ftruncate(fd_, length); }) != 0) KA_THROW(PosixError(errno));
  return 0;
}

int BinaryFile::Sync() {
  if (!IsOpen()) return -1;
  if (RetryOnEintr([&] { return ::fsync(fd_); }) != 0) KA_THROW(PosixError(errno));
  return 0;
}

namespace {

// Grows `buffer` by `count`, reads into the new space with `read` and gives
// back what did not arrive. -1 when growing fails or the read raises.
template <typename ReadCall>
int32_t ReadAppending(AutoBuffer& buffer, uint32_t count, ReadCall read) {
  uint8_t* space = nullptr;
  try {
    space = buffer.Grow(count);
  } catch (const std::exception&) {
    return -1;
  }
  int32_t got;
  try {
    got = read(space, count);
  } catch (const std::exception&) {
    got = -1;
  }
  // With 100 asked and 4 read, 96 are given back; at the end of the file or on an error, all 100
  // are.
  buffer.Shrink(got > 0 ? count - static_cast<uint32_t>(got) : count);
  return got;
}

}  // namespace

int32_t BinaryFile::ReadSomeInto(AutoBuffer& buffer, uint32_t count) {
  if (!IsOpen()) return -1;
  return ReadAppending(buffer, count, [this](uint8_t* space, uint32_t n) { return ReadSome(space, n); });
}

int32_t BinaryFile::ReadInto(AutoBuffer& buffer, uint32_t count) {
  if (!IsOpen()) return -1;
  if (count > kMaxCount) return -1;  // Read would refuse it; do not grow for it first
  return ReadAppending(buffer, count, [this](uint8_t* space, uint32_t n) { return Read(space, n); });
}

int32_t BinaryFile::ReadBlock(AutoBuffer& buffer, bool swap) {
  if (!IsOpen()) return -1;
  uint8_t lengthBytes[4];
  if (Read(lengthBytes, sizeof lengthBytes) != 4) return -1;
  // Reversed as raw bytes before the copy into `length`, so the range test below sees the value in
  // machine order.
  if (swap) Reverse4(lengthBytes);
  int32_t length;
  std::memcpy(&length, lengthBytes, sizeof length);
  // A length whose result length + 4 would not fit is as malformed as a
  // negative one.
  if (length < 0 || length > INT32_MAX - 4 ||
      ReadInto(buffer, static_cast<uint32_t>(length)) != length) {
    // ReadInto has already stepped back over any data it read, so only the prefix remains to be
    // undone.
    MoveBack(sizeof lengthBytes);
    return -1;
  }
  return length + 4;
}

int32_t BinaryFile::WriteBlock(const void* data, int32_t length, bool swap) {
  if (!IsOpen()) return -1;
  // The largest length accepted is 2147483643, whose result is 2147483647. Testing before the
  // first Write keeps a refused block from leaving a prefix in the file.
  if (length < 0 || length > INT32_MAX - 4) return -1;
  uint8_t lengthBytes[4];
  std::memcpy(lengthBytes, &length, sizeof length);
  if (swap) Reverse4(lengthBytes);
  if (Write(lengthBytes, sizeof lengthBytes) != 4) return -1;
  // If this write fails, the prefix and any data already written stay in the file.
  if (Write(data, static_cast<uint32_t>(length)) != length) return -1;
  return length + 4;
}

}  // namespace ka::tav::osdep
