// Skipping a test that needs a privilege or facility of the machine: mounts,
// loop devices, namespaces, ptrace.
//
// Such a test may skip on a developer's machine that lacks the facility, but
// never where the run must prove it: on CI (CI=true) as root, the skip turns
// into a failure. Limits of the target itself (qemu-user emulates no ptrace)
// are no missing privilege: those tests skip with a plain GTEST_SKIP and say
// why in the reason.
#pragma once

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ka::test {

// True where every privileged test must run rather than skip.
inline bool PrivilegedRunRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0 && ::geteuid() == 0;
}

}  // namespace ka::test

// Skips the current test for `reason` (streamed), or fails it where
// PrivilegedRunRequired(). Returns from the test function, like GTEST_SKIP.
#define KA_SKIP_WITHOUT_PRIVILEGE(reason)                                              \
  do {                                                                               \
    if (::ka::test::PrivilegedRunRequired()) {                                       \
      GTEST_FAIL() << "this test must run on CI as root, but cannot: " << reason;    \
    } else {                                                                         \
      GTEST_SKIP() << reason;                                                        \
    }                                                                                \
  } while (false)
