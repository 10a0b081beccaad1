#include "tav/osdep/safe_open.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// One opener of the helpers; each gives a descriptor (or -1) and closes
// nothing else.
struct Opener {
  const char* what;
  std::function<int(const test::TempDir&)> open;
};

// The child that opens them exits with them open; kept here, they are not
// reported as lost.
FILE* volatile openedStream = nullptr;
DIR* volatile openedDirectory = nullptr;

int StreamDescriptor(FILE* stream) {
  openedStream = stream;
  return stream ? ::fileno(stream) : -1;
}
int DirectoryDescriptor(DIR* directory) {
  openedDirectory = directory;
  return directory ? ::dirfd(directory) : -1;
}

const Opener kOpeners[] = {
    {"OpenDescriptor", [](const test::TempDir& dir) { return OpenDescriptor(dir.Join("file").c_str(), O_RDONLY); }},
    {"OpenDescriptor creating",
     [](const test::TempDir& dir) {
       return OpenDescriptor(dir.Join("new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
     }},
    {"OpenStream", [](const test::TempDir& dir) { return StreamDescriptor(OpenStream(dir.Join("file").c_str(), "re")); }},
    {"OpenDirectoryStream",
     [](const test::TempDir& dir) { return DirectoryDescriptor(OpenDirectoryStream(dir.Path().c_str())); }},
    {"OpenSocket", [](const test::TempDir&) { return OpenSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }},
    {"MakeTemporaryFile",
     [](const test::TempDir& dir) {
       std::string name = dir.Join("tmp.XXXXXX");
       return MakeTemporaryFile(&name[0], O_CLOEXEC);
     }},
};

// With the standard descriptors closed, each helper hands out 3 or above
// and leaves 0, 1 and 2 free; the descriptor moved up is close-on-exec.
TEST(SafeOpen, NothingLandsOnAStandardDescriptor) {
  test::TempDir dir;
  test::WriteFile(dir.Join("file"), "contents");
  for (const Opener& opener : kOpeners) {
    ::unlink(dir.Join("new").c_str());
    int status = test::RunInChild([&] {
      for (int fd = 0; fd < 3; ++fd) ::close(fd);
      int fd = opener.open(dir);
      if (fd < 3) return 1;
      if (IsOpen(0) || IsOpen(1) || IsOpen(2)) return 2;
      if (!IsCloseOnExec(fd)) return 3;
      return 0;
    });
    EXPECT_EQ(test::ExitCode(status), 0) << opener.what;
  }
}

// With them open, descriptors are what the system call gave.
TEST(SafeOpen, OtherDescriptorsStayWhereTheyAre) {
  test::TempDir dir;
  test::WriteFile(dir.Join("file"), "contents");
  int fd = OpenDescriptor(dir.Join("file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  EXPECT_FALSE(IsCloseOnExec(fd));  // not asked for, and not moved
  ::close(fd);
  EXPECT_EQ(MoveAboveStandardDescriptors(-1), -1);
}

struct ModeCase {
  const char* mode;
  bool existing;       // the file is there before
  bool opens;
  std::string after;   // the file's contents after writing "new" (when it opens)
};

TEST(SafeOpen, StreamModesAreFopensModes) {
  const ModeCase cases[] = {
      {"r", true, true, "old"},       // read-only: the write fails
      {"rb+", true, true, "new"},     // overwrites from the start
      {"w", true, true, "new"},       // truncates
      {"a", true, true, "oldnew"},    // appends
      {"a+e", true, true, "oldnew"},
      {"wxe", true, false, "old"},    // exclusive: an existing file stays
      {"wxe", false, true, "new"},
      {"r", false, false, ""},
      {"q", true, false, "old"},      // no such mode
      {"rz", true, false, "old"},
  };
  for (const ModeCase& c : cases) {
    test::TempDir dir;
    std::string path = dir.Join("file");
    if (c.existing) test::WriteFile(path, "old");
    errno = 0;
    FILE* stream = OpenStream(path.c_str(), c.mode);
    EXPECT_EQ(stream != nullptr, c.opens) << c.mode;
    if (!stream) {
      EXPECT_NE(errno, 0) << c.mode;
    } else {
      std::fputs("new", stream);
      std::fclose(stream);
    }
    struct stat st;
    if (c.existing || c.opens) {
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.mode;
      EXPECT_EQ(test::ReadFile(path), c.after) << c.mode;
    }
  }
}

}  // namespace
}  // namespace ka::tav::osdep
