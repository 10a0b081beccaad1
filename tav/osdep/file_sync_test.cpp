/*
 * Calls each flushing function on good and bad targets and compares the errno carried by the
 * PosixError, with 0 standing for success. This shows that the failure of the open or the fsync
 * reaches the caller unchanged; that the data reached the device is not something these tests can
 * observe.
 */
#include "tav/osdep/file_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tav/osdep/os_exception.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

NarrowString N(const std::string& text) { return NarrowString(text.c_str()); }

// errno of the PosixError that `call` raises, 0 when it raises nothing.
int ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixError& error) {
    return error.OSErrorCode();
  }
  return 0;
}

class FileSyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.Join("file");
    test::WriteFile(file_, "data");
    // The link leads to an existing file, so ELOOP can only come from refusing the link and not
    // from a missing target.
    link_ = dir_.Join("link");
    ASSERT_EQ(symlink(file_.c_str(), link_.c_str()), 0);
  }

  test::TempDir dir_;
  std::string file_;
  std::string link_;
};

TEST_F(FileSyncTest, FlushesFilesAndDirectoriesAndNamesWhatFailed) {
  struct Case {
    const char* what;
    std::function<void()> call;
    int error;
  };
  const Case cases[] = {
      {"a file", [&] { SyncFile(N(file_)); }, 0},
      {"a directory", [&] { SyncDirectory(N(dir_.Path())); }, 0},
      {"a missing file", [&] { SyncFile(N(dir_.Join("missing"))); }, ENOENT},
      {"a missing directory", [&] { SyncDirectory(N(dir_.Join("missing/"))); }, ENOENT},
      {"a file through a link", [&] { SyncFile(N(link_)); }, ELOOP},
      {"a file as a directory", [&] { SyncDirectory(N(file_)); }, ENOTDIR},
      {"a closed descriptor", [] { SyncDescriptor(-1); }, EBADF},
  };
  // A mismatch does not stop the loop, and the label says which case it was.
  for (const Case& c : cases) EXPECT_EQ(c.error, ErrorOf(c.call)) << c.what;
}

// A descriptor that cannot be flushed at all: fsync's own failure arrives.
TEST_F(FileSyncTest, DescriptorThatCannotBeFlushedRaises) {
  // A pipe has no storage behind it, so fsync answers EINVAL although the descriptor is open and
  // valid.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(EINVAL, ErrorOf([&] { SyncDescriptor(fds[1]); }));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ka::tav::osdep
