#include "tools/credbox/input_file.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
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
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

TEST(InputFileTest, ReadsUpToTheLimitAndRefusesMore) {
  test::TempDir dir;
  EXPECT_EQ(ReadWholeFile(FileOfSize(dir, "limit", kMaxInputBytes), "limit").size(), kMaxInputBytes);
  try {
    ReadWholeFile(FileOfSize(dir, "over", kMaxInputBytes + 1), "over");
    ADD_FAILURE() << "read a file over the limit";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.Code(), kExitInput);
    EXPECT_NE(std::string(error.what()).find("over holds more than 16777216 bytes"), std::string::npos)
        << error.what();
  }
}

struct OpenCase {
  const char* operand;  // below the test directory, or absolute
  const char* reason;
};

TEST(InputFileTest, NamesWhyAnOperandCannotBeUsed) {
  test::TempDir dir;
  test::WriteFile(dir.Join("file.pem"), "x");
  const OpenCase cases[] = {
      {"missing.pem", "missing.pem: No such file or directory"},
      {".", "not a regular file"},
      {"file.pem/below", "Not a directory"},
  };
  for (const OpenCase& c : cases) {
    try {
      InputFile::Open(dir.Join(c.operand));
      ADD_FAILURE() << "accepted " << c.operand;
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitInput);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  InputFile file = InputFile::Open(dir.Join("file.pem"));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.Join("file.pem").c_str(), resolved), nullptr);
  EXPECT_EQ(file.Path(), resolved);  // absolute, as the store needs
  EXPECT_EQ(file.Read(), "x");
}

}  // namespace
}  // namespace ka::credbox::cli
