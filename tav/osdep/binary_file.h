// A thin owner of a raw POSIX file descriptor: open with a few mode bits,
// read and write exactly or once, seek, resize, sync, close.
//
// Mode bits map one to one onto open flags and are OR-ed, so a mode without
// an access bit opens read-only (O_RDONLY is 0) and OpenRead | OpenWrite is
// write-only: ask for both with OpenReadWrite. A file created through
// OpenCreate gets mode 0600 less the umask. Every descriptor is close-on-exec.
//
// Errors: operations return -1 (with errno) where the table of each says so;
// OpenOrThrow and the throwing constructor raise PosixError; SetSize and Sync
// raise PosixError; Read and Write raise exception::OutOfRange for counts
// above 2147483647. Every operation on a closed file returns -1 without a
// system call, except Open (which opens) and Close (which does nothing).
// System calls are repeated while they fail with EINTR.
//
// Ownership and threads: the object owns its descriptor and closes it when
// destroyed; it can be moved, not copied. One thread at a time; files are not
// locked against other processes.
#pragma once

#include <cstdint>

#include "tav/auto_buffer.h"
#include "tav/string_base.h"

namespace ka::tav::osdep {

enum OpenModeBit : uint32_t {
  OpenRead = 1,        // O_RDONLY (0)
  OpenWrite = 2,       // O_WRONLY
  OpenReadWrite = 4,   // O_RDWR
  OpenTruncate = 8,    // O_TRUNC
  OpenCreate = 16,     // O_CREAT, new files 0600 less the umask
  OpenExclusive = 32,  // O_EXCL: with OpenCreate, fail (EEXIST) on any existing name
};

class BinaryFile {
public:
  BinaryFile() noexcept = default;
  // Opens at once: with noThrow as Open (a failure leaves the file closed),
  // otherwise as OpenOrThrow.
  BinaryFile(const WideString& path, uint32_t mode, bool noThrow = false);
  ~BinaryFile() { Close(); }
  BinaryFile(BinaryFile&& other) noexcept;
  BinaryFile& operator=(BinaryFile&& other) noexcept;
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;

  // 0, or -1 with errno: EINVAL when a file is already open (it stays open
  // and unchanged), else that of open.
  int Open(const WideString& path, uint32_t mode);
  // 0; PosixError when Open fails.
  int OpenOrThrow(const WideString& path, uint32_t mode);
  // Closes with CloseDescriptor (a flush to disk first on a real-time
  // system). The file is closed afterwards whatever happened; the result is
  // 0, or -1 when the flush or the close failed.
  int Close() noexcept;

  bool IsOpen() const noexcept { return fd_ >= 0; }
  int Descriptor() const noexcept { return fd_; }

  // The new position from lseek, or -1.
  int64_t Seek(int32_t offset, int whence);
  // One read or write: the bytes transferred, 0 at the end of the file (for
  // a read), -1 on error.
  int32_t ReadSome(void* buffer, uint32_t count);
  int32_t WriteSome(const void* data, uint32_t count);
  // All `count` bytes, or -1. A failed or short Read moves the position back
  // to where it was; a failed Write leaves what it wrote.
  int32_t Read(void* buffer, uint32_t count);
  int32_t Write(const void* data, uint32_t count);
  // 0; PosixError when ftruncate or fsync fails.
  int SetSize(int32_t length);
  int Sync();

  // As ReadSome and Read, appending to `buffer`: it grows by `count` and
  // gives back what did not arrive. -1 also when the buffer cannot grow.
  int32_t ReadSomeInto(AutoBuffer& buffer, uint32_t count);
  int32_t ReadInto(AutoBuffer& buffer, uint32_t count);

  // A length-prefixed block: a 32-bit signed length in machine byte order
  // (reversed with `swap`), then that many bytes. Both give length + 4, or
  // -1; ReadBlock then moves the position back to the start of the block.
  int32_t ReadBlock(AutoBuffer& buffer, bool swap);
  int32_t WriteBlock(const void* data, int32_t length, bool swap);

private:
  // Moves the position back by `count` bytes read in the failing call.
  void MoveBack(uint32_t count);

  int fd_ = -1;
};

}  // namespace ka::tav::osdep
