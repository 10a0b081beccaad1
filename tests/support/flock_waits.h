// Telling whether a process waits in flock for a file or directory, from
// the kernel's list of locks (/proc/locks), for tests of exclusion that must
// not guess from timing.
#pragma once

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include "tav/osdep/sleep.h"

namespace ka::test {

// True when the kernel lists process `pid` as blocked in flock on `path`
// (a "->" line of /proc/locks for the file's device and inode).
inline bool IsWaitingInFlock(pid_t pid, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  char file[64];
  snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  const std::string who = " " + std::to_string(pid) + file;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// Success once process `pid` waits in flock on `path`; a failure after
// `patienceMs`, which the caller asserts so that the test ends there (and
// its children are killed) instead of waiting on.
inline ::testing::AssertionResult WaitUntilBlockedInFlock(pid_t pid, const std::string& path, int patienceMs) {
  for (int waited = 0; !IsWaitingInFlock(pid, path); ++waited) {
    if (waited >= patienceMs) return ::testing::AssertionFailure() << "process " << pid << " never waited for the lock";
    tav::osdep::SleepMilliseconds(1);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ka::test
