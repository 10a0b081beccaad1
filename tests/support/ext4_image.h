// A small ext4 file system in an image file, mounted through a loop device:
// for a test's child that has entered a private mount namespace
// (mount_namespace.h), so that nobody else sees it. Needs root, mkfs.ext4
// and mount.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ka::test {

// Runs a shell command with its output discarded; true when it exits 0.
inline bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// `path` in single quotes, for a path without one.
inline std::string ShellQuoted(const std::string& path) { return "'" + path + "'"; }

// Makes `image` a 4 MiB ext4 file system of 1 KiB blocks with the further
// mkfs.ext4 `options` and mounts it at `at` with `mountOptions` (beside
// "loop"). Prints why and returns false when either step fails.
inline bool MountExt4Image(const std::string& image, const std::string& at, const std::string& options,
                           const std::string& mountOptions) {
  if (!RunQuietly("mkfs.ext4 -q -F -b 1024 " + options + " " + ShellQuoted(image) + " 4M")) {
    std::printf("mkfs.ext4 failed or is missing\n");
    return false;
  }
  std::string loop = mountOptions.empty() ? "loop" : "loop," + mountOptions;
  if (!RunQuietly("mount -o " + loop + " " + ShellQuoted(image) + " " + ShellQuoted(at))) {
    std::printf("mount -o loop of an ext4 image failed\n");
    return false;
  }
  return true;
}

}  // namespace ka::test
