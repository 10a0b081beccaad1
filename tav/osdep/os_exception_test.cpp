/*
 * Checks that the operating-system exceptions keep their text and number and derive an error code
 * from that number. Error numbers are passed in or put into errno by hand, so no system call has
 * to fail. Objects are thrown only where a handler for a base class must still reach the derived
 * overrides.
 */
#include "tav/osdep/os_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

namespace ka::tav::osdep {
namespace {

// Besides the two mapped numbers, 0 and ENOENT, the table holds ordinary errors and -1, which must
// all fall through to 42.
TEST(PosixError, ErrorCodeFollowsTheErrorNumber) {
  const struct {
    int32_t errorNumber;
    int32_t errorCode;
  } cases[] = {{0, 0}, {ENOENT, 7}, {EACCES, 42}, {EEXIST, 42}, {EINTR, 42}, {-1, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorNumber);
    PosixError e(c.errorNumber);
    EXPECT_EQ(e.ErrorCode(), c.errorCode);
    EXPECT_EQ(e.OSErrorCode(), c.errorNumber);
    EXPECT_STREQ(e.what(), std::strerror(c.errorNumber));
  }
}

TEST(PosixError, DefaultTakesTheCurrentErrno) {
  errno = EACCES;
  PosixError e;
  EXPECT_EQ(e.OSErrorCode(), EACCES);
  EXPECT_STREQ(e.what(), std::strerror(EACCES));
}

TEST(PosixError, MessageAndNumberAreKept) {
  PosixError e("custom text", ENOENT);
  EXPECT_STREQ(e.what(), "custom text");
  EXPECT_EQ(e.ErrorCode(), 7);
  EXPECT_EQ(e.OSErrorCode(), ENOENT);
}

// Number 0 still gives 42 here; only PosixError maps 0 to 0.
TEST(OSException, DefaultIsUnknownErrorWithNumberZero) {
  OSException e;
  EXPECT_STREQ(e.what(), "Unknown error");
  EXPECT_EQ(e.OSErrorCode(), 0);
  EXPECT_EQ(e.ErrorCode(), 42);
  OSException given("text", 5);
  EXPECT_STREQ(given.what(), "text");
  EXPECT_EQ(given.OSErrorCode(), 5);
  EXPECT_EQ(given.ErrorCode(), 42);
}

TEST(OSException, HandlersForBasesCatchPosixError) {
  try {
    KA_THROW(PosixError(ENOENT));
  } catch (const OSException& e) {
    EXPECT_EQ(typeid(e), typeid(PosixError));
    EXPECT_EQ(e.ErrorCode(), 7);  // virtual: PosixError's mapping
    EXPECT_EQ(e.OSErrorCode(), ENOENT);
    EXPECT_GT(e.Line(), 0);
  }
  try {
    KA_THROW(PosixError(EACCES));
  } catch (const exception::Exception& e) {
    EXPECT_EQ(e.ErrorCode(), 42);
  }
}

// The class overrides what() alone, so -1 is the code inherited from Exception.
TEST(NotResolvedException, HasItsTextAndTheBaseCode) {
  try {
    KA_THROW(NotResolvedException());
  } catch (const exception::Exception& e) {
    EXPECT_STREQ(e.what(), "Not able to resolve the network name or address");
    EXPECT_EQ(e.ErrorCode(), -1);
  }
}

TEST(PosixError, CopyKeepsTextAndNumber) {
  PosixError copy(ENOENT);
  {
    PosixError original(EACCES);
    // The original is destroyed before the checks, so the copy's text must outlive it.
    copy = original;
  }
  EXPECT_STREQ(copy.what(), std::strerror(EACCES));
  EXPECT_EQ(copy.OSErrorCode(), EACCES);
}

}  // namespace
}  // namespace ka::tav::osdep
