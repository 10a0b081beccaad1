/*
 * Checks the closing functions on /dev/null, which needs no file of its own, by asking the kernel
 * afterwards whether the descriptor number is still in use.
 */
#include "tav/osdep/close_descriptor.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ka::tav::osdep {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(CloseDescriptorTest, ClosesOnceAndReportsFailure) {
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    int fd = open("/dev/null", flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CloseDescriptor(fd), 0);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(CloseDescriptor(fd), -1);  // already closed
    EXPECT_EQ(errno, EBADF);
  }
}

TEST(CloseDescriptorTest, ScopedDescriptorClosesWhenItGoes) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { ScopedDescriptor owner(fd); }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(CloseStreamTest, ClosesAWrittenStream) {
  FILE* stream = fopen("/dev/null", "we");
  ASSERT_NE(stream, nullptr);
  // The number is read before the close, because the stream may not be touched afterwards, not
  // even by fileno.
  int fd = fileno(stream);
  fputs("data", stream);
  EXPECT_EQ(CloseStream(stream), 0);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
}  // namespace ka::tav::osdep
