// A private mount namespace for a test's child process, so that what it
// mounts is seen by nobody else and goes away with it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace ka::test {

// Makes the mounts of this process its own. Prints why and returns false
// when the machine does not allow it (no CAP_SYS_ADMIN, as in an
// unprivileged container).
inline bool EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    std::printf("unshare(CLONE_NEWNS) failed: %s\n", std::strerror(errno));
    return false;
  }
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("making the mounts private failed: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace ka::test
