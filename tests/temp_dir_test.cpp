// The test directories: removed with their contents by the process that made
// them, and only by it.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "tests/support/child_process.h"

namespace ka::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, GoesWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0700), 0);
    WriteFile(dir.Join("sub/file"), "x");
  }
  EXPECT_FALSE(Exists(path));
}

// A forked child that ends through the destructors (exit, or a test body that
// returns) must not take its parent's directory with it.
TEST(TempDirTest, AForkedChildLeavesItToItsParent) {
  auto dir = std::make_unique<TempDir>();
  WriteFile(dir->Join("file"), "x");
  EXPECT_EQ(ExitCode(RunInChild([&] {
              dir.reset();
              return 0;
            })),
            0);
  EXPECT_TRUE(Exists(dir->Join("file")));
}

}  // namespace
}  // namespace ka::test
