#include "tools/credbox/memory_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace ka::credbox::cli {
namespace {

// What the store reads through the path is what was written, and nobody
// can change it any more, not even through a descriptor opened for writing.
TEST(MemoryFileTest, ASealedFileKeepsItsBytes) {
  MemoryFile file = MemoryFile::Holding("test", "examined bytes");
  EXPECT_EQ(test::ReadFile(file.Path()), "examined bytes");
  int writer = open(file.Path().c_str(), O_WRONLY);
  if (writer >= 0) {
    EXPECT_LT(write(writer, "x", 1), 0);
    EXPECT_NE(ftruncate(writer, 0), 0);
    close(writer);
  }
  EXPECT_EQ(test::ReadFile(file.Path()), "examined bytes");
}

}  // namespace
}  // namespace ka::credbox::cli
