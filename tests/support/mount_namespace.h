// A private mount namespace for a test's child process, so that what it
// mounts is seen by nobody else and goes away with it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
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

// Makes a small ext4 file system (mkfs.ext4 with `options`) in the file
// `image` and mounts it at `at` through a loop device; for a process in its
// own mount namespace. Prints why and returns false when it cannot.
inline bool MountExt4Image(const std::string& image, const std::string& at, const std::string& options) {
  auto quoted = [](const std::string& path) { return "'" + path + "'"; };
  std::string make = "mkfs.ext4 -q -F " + options + " " + quoted(image) + " 4M >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    std::printf("mkfs.ext4 failed or is missing\n");
    return false;
  }
  if (std::system(("mount -o loop " + quoted(image) + " " + quoted(at) + " >/dev/null 2>&1").c_str()) != 0) {
    std::printf("mount -o loop of an ext4 image failed\n");
    return false;
  }
  return true;
}

}  // namespace ka::test
