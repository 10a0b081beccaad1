/*
 * Checks replacement and mode detection against real files in a temporary directory. The first
 * test covers an existing, a new and a symlinked target, and the second flips the mode of one open
 * file.
 */
#include "tools/credbox/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// Uses lstat so that a link is not followed. A missing file gives 0, which matches no expected
// mode.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(PrivateFileTest, ReplacesTheFileWithOneOnlyItsOwnerCanRead) {
  test::TempDir dir;
  // With no mask, a mode of 0600 can only come from the code under test.
  mode_t old = umask(0);
  std::string path = dir.Join("eap.conf");
  // Longer than the new content, so leftover bytes would show.
  test::WriteFile(path, "old and longer");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  std::string target = dir.Join("target");
  test::WriteFile(target, "untouched");
  std::string link = dir.Join("link.conf");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  ReplaceWithPrivateFile(path, "new");
  ReplaceWithPrivateFile(dir.Join("fresh.conf"), "fresh");
  ReplaceWithPrivateFile(link, "not through the link");
  umask(old);
  EXPECT_EQ(test::ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("fresh.conf")), 0600u);
  EXPECT_EQ(test::ReadFile(target), "untouched");
  EXPECT_EQ(ModeOf(link), 0600u);  // a regular file now
  // No hidden file is left beside them.
  size_t entries = 0;
  if (DIR* listing = opendir(dir.Path().c_str())) {
    while (dirent* entry = readdir(listing)) entries += std::string(entry->d_name) == "." || std::string(entry->d_name) == ".." ? 0 : 1;
    closedir(listing);
  }
  // The four are eap.conf, target, link.conf and fresh.conf.
  EXPECT_EQ(entries, 4u);
  // The temporary cannot be created in a directory that does not exist.
  EXPECT_THROW(ReplaceWithPrivateFile(dir.Join("missing/eap.conf"), "x"), ToolError);
}

TEST(PrivateFileTest, TellsAFileOthersCanReadFromOneTheyCannot) {
  test::TempDir dir;
  std::string path = dir.Join("out");
  test::WriteFile(path, "");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Both group and others, group alone, then others alone.
  for (mode_t mode : {0644u, 0640u, 0604u}) {
    ASSERT_EQ(fchmod(fd, mode), 0);
    EXPECT_TRUE(IsFileOthersCanRead(fd)) << std::oct << mode;
  }
  ASSERT_EQ(fchmod(fd, 0600), 0);
  EXPECT_FALSE(IsFileOthersCanRead(fd));
  close(fd);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(IsFileOthersCanRead(pipeFds[1]));  // a pipe is no file others find
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace ka::credbox::cli
