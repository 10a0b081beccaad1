/*
 * Exercises opening and reading of operands against real files in a temporary directory: the size
 * limit at its exact edge, the refusals with their messages, and the independence of the bytes
 * read from later changes to the path. Refusals are checked by catching ToolError and searching
 * its text for a fragment, since the full message also contains the directory's name.
 */
#include "tools/credbox/input_file.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// A sparse file of `size` bytes.
std::string FileOfSize(const test::TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.Join(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Extends the empty file without writing data, so a 16 MiB case needs hardly any disk space.
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

TEST(InputFileTest, ReadsUpToTheLimitAndRefusesMore) {
  test::TempDir dir;
  EXPECT_EQ(InputFile::Open(FileOfSize(dir, "limit", kMaxInputBytes)).Read().size(), kMaxInputBytes);
  try {
    // One byte over, 16777217, is refused, while the 16777216 above is read whole; together they
    // fix the comparison as strictly greater.
    InputFile::Open(FileOfSize(dir, "over", kMaxInputBytes + 1));
    ADD_FAILURE() << "read a file over the limit";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.Code(), kExitInput);
    EXPECT_NE(std::string(error.what()).find("/over holds more than 16777216 bytes"), std::string::npos)
        << error.what();
  }
}

// One refused operand and a fragment that its error message must contain.
struct OpenCase {
  const char* operand;  // below the test directory, or absolute
  const char* reason;
};

TEST(InputFileTest, NamesWhyAnOperandCannotBeUsed) {
  test::TempDir dir;
  test::WriteFile(dir.Join("file.pem"), "x");
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const OpenCase cases[] = {
      {"missing.pem", "missing.pem: No such file or directory"},
      {".", "not a regular file"},
      {"file.pem/below", "Not a directory"},
      {"fifo", "fifo: not a regular file"},  // without waiting for a writer
      {"/dev/zero", "/dev/zero: not a regular file"},  // not read without end
  };
  for (const OpenCase& c : cases) {
    try {
      // A leading slash keeps the operand as it is; others are joined to the test directory, so
      // "." names that directory itself.
      InputFile::Open(c.operand[0] == '/' ? std::string(c.operand) : dir.Join(c.operand));
      ADD_FAILURE() << "accepted " << c.operand;
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitInput);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

// What was read is what is examined and imported: a file replaced once it
// was opened does not change the bytes.
TEST(InputFileTest, ReadsTheFileOnceWhenOpened) {
  test::TempDir dir;
  std::string path = dir.Join("ca.pem");
  test::WriteFile(path, "checked");
  InputFile file = InputFile::Open(path);
  test::WriteFile(dir.Join("twin.pem"), "twin");
  // The rename puts a different file at the same path, so reading the path again would give
  // "twin".
  ASSERT_EQ(rename(dir.Join("twin.pem").c_str(), path.c_str()), 0);
  EXPECT_EQ(file.Read(), "checked");
  EXPECT_EQ(file.Name(), path);
}

}  // namespace
}  // namespace ka::credbox::cli
