// Scope-bound owners of the C library's handles: a file descriptor, a FILE
// stream and a directory stream. Each closes its handle exactly once when it
// goes away (close is never retried, see retry_on_eintr.h); each can be moved
// but not copied.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <unistd.h>
#include <utility>

namespace ka::tav::osdep {

template <typename Handle, Handle kNone, typename Closer>
class ScopedHandle {
public:
  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle Get() const { return handle_; }
  bool IsValid() const { return handle_ != kNone; }
  explicit operator bool() const { return IsValid(); }

  // Gives up ownership without closing.
  Handle Release() { return std::exchange(handle_, kNone); }

  // Closes the current handle, if any, and takes `handle`. Returns the
  // result of the close (0 when there was nothing to close).
  int Reset(Handle handle = kNone) {
    Handle old = std::exchange(handle_, handle);
    return old != kNone ? Closer()(old) : 0;
  }

private:
  Handle handle_ = kNone;
};

struct CloseFd {
  int operator()(int fd) const { return ::close(fd); }
};
struct CloseFile {
  int operator()(FILE* file) const { return std::fclose(file); }
};
struct CloseDir {
  int operator()(DIR* dir) const { return ::closedir(dir); }
};

using ScopedFd = ScopedHandle<int, -1, CloseFd>;
using ScopedFile = ScopedHandle<FILE*, nullptr, CloseFile>;
using ScopedDir = ScopedHandle<DIR*, nullptr, CloseDir>;

}  // namespace ka::tav::osdep
