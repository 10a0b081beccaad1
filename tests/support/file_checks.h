// Small checks on files that many tests share: existence, permission bits,
// a umask for the scope of a test, and the errno of a PosixError.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "tav/osdep/os_exception.h"

namespace ka::test {

// True when something (also a dangling symbolic link) has this name.
inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The permission bits (with set-id and sticky bits) of path itself.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for its lifetime.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t old_;
};

// The error number of the PosixError that call() raises, or -1 when it
// raises none.
template <typename Call>
int PosixErrnoOf(Call call) {
  try {
    call();
  } catch (const tav::osdep::PosixError& e) {
    return e.OSErrorCode();
  }
  return -1;
}

}  // namespace ka::test
