/*
 * Checks BinaryFile against real files and a pipe, comparing its results with what fcntl, access
 * and a separate read of the file report. Most tests share a fixture that supplies a temporary
 * directory, one file holding "abcd" and one name that does not exist yet. Failure cases look at
 * the position and the buffer size as well as the result, since callers depend on both being
 * restored. The last test stands apart from the fixture because it needs a signal handler and a
 * second thread.
 */
#include "tav/osdep/binary_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/sleep.h"
#include "tests/support/file_checks.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using test::ModeOf;

WideString W(const std::string& s) { return WideString(s.c_str()); }


class BinaryFileTest : public ::testing::Test {
protected:
  void SetUp() override { test::WriteFile(Existing(), "abcd"); }
  std::string Existing() const { return dir_.Join("abcd"); }
  std::string Fresh() const { return dir_.Join("fresh"); }
  // A seek by 0 from the current position reports the position without changing it.
  int64_t Position(BinaryFile& f) { return f.Seek(0, SEEK_CUR); }

  test::TempDir dir_;
};

struct AccessCase {
  uint32_t mode;
  int accessMode;
};

TEST_F(BinaryFileTest, ModeBitsAreOredOpenFlags) {
  const AccessCase cases[] = {
      {0, O_RDONLY},                       // no access bit: read-only
      {OpenRead, O_RDONLY},
      {OpenWrite, O_WRONLY},
      {OpenRead | OpenWrite, O_WRONLY},    // not read-write
      {OpenReadWrite, O_RDWR},
      {OpenRead | OpenReadWrite, O_RDWR},
  };
  for (const AccessCase& c : cases) {
    BinaryFile f;
    ASSERT_EQ(f.Open(W(Existing()), c.mode), 0) << c.mode;
    // Asks the kernel for the flags in force, so the test does not depend on how the mode bits
    // were translated.
    int flags = fcntl(f.Descriptor(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.accessMode) << c.mode;
    EXPECT_TRUE(fcntl(f.Descriptor(), F_GETFD) & FD_CLOEXEC) << c.mode;
  }
  EXPECT_EQ(test::ReadFile(Existing()), "abcd");
  { BinaryFile truncating(W(Existing()), OpenWrite | OpenTruncate); }
  EXPECT_EQ(test::ReadFile(Existing()), "");
}

// The expected modes are 0600 with the umask bits cleared: 022 and 077 take nothing from the
// owner, while 0200 removes owner write and leaves 0400.
TEST_F(BinaryFileTest, CreateGivesNewFiles0600LessTheUmask) {
  struct {
    mode_t umask;
    mode_t expected;
  } cases[] = {{022, 0600}, {077, 0600}, {0200, 0400}};
  for (const auto& c : cases) {
    // Each round needs a new file, because the creation mode is ignored for one that exists.
    unlink(Fresh().c_str());
    mode_t old = umask(c.umask);
    BinaryFile f(W(Fresh()), OpenReadWrite | OpenCreate);
    // The umask belongs to the whole process, so it is put back before anything else can create a
    // file.
    umask(old);
    EXPECT_EQ(ModeOf(Fresh()), c.expected) << std::oct << c.umask;
  }
  // An existing file keeps its mode.
  ASSERT_EQ(chmod(Existing().c_str(), 0644), 0);
  BinaryFile f(W(Existing()), OpenReadWrite | OpenCreate);
  EXPECT_EQ(ModeOf(Existing()), 0644u);
}

TEST_F(BinaryFileTest, OpenFailures) {
  BinaryFile f;
  EXPECT_EQ(f.Open(W(Fresh()), OpenReadWrite), -1);  // no OpenCreate
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Open(W(Existing()), OpenReadWrite | OpenCreate | OpenExclusive), -1);
  EXPECT_EQ(errno, EEXIST);

  try {
    BinaryFile thrown(W(Fresh()), OpenRead);
    FAIL() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.OSErrorCode(), ENOENT);
  }
  BinaryFile quiet(W(Fresh()), OpenRead, true);
  EXPECT_FALSE(quiet.IsOpen());
}

// The refused Open asks for creation, so the missing "other" shows that no system open was tried.
// Reading "bcd" next shows that the first descriptor and its position survived.
TEST_F(BinaryFileTest, OpenOnAnOpenFileChangesNothing) {
  BinaryFile f(W(Existing()), OpenRead);
  char byte;
  ASSERT_EQ(f.Read(&byte, 1), 1);
  EXPECT_EQ(f.Open(W(dir_.Join("other")), OpenReadWrite | OpenCreate), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(access(dir_.Join("other").c_str(), F_OK), 0);
  char rest[3];
  ASSERT_EQ(f.Read(rest, 3), 3);
  EXPECT_EQ(std::string(rest, 3), "bcd");
}

TEST_F(BinaryFileTest, EveryOperationOnAClosedFileFails) {
  BinaryFile f;
  char buffer[4] = {};
  AutoBuffer grown;
  EXPECT_EQ(f.Seek(0, SEEK_SET), -1);
  EXPECT_EQ(f.ReadSome(buffer, 4), -1);
  EXPECT_EQ(f.WriteSome(buffer, 4), -1);
  EXPECT_EQ(f.Read(buffer, 4), -1);
  // A count of 0 succeeds on an open file, but the closed test comes first.
  EXPECT_EQ(f.Read(buffer, 0), -1);
  EXPECT_EQ(f.Write(buffer, 4), -1);
  EXPECT_EQ(f.SetSize(0), -1);
  EXPECT_EQ(f.Sync(), -1);
  EXPECT_EQ(f.ReadSomeInto(grown, 4), -1);
  EXPECT_EQ(f.ReadInto(grown, 4), -1);
  EXPECT_EQ(f.ReadBlock(grown, false), -1);
  EXPECT_EQ(f.WriteBlock(buffer, 4, false), -1);
  EXPECT_EQ(grown.Size(), 0u);
  EXPECT_EQ(f.Close(), 0);
}

TEST_F(BinaryFileTest, AShortReadMovesThePositionBack) {
  BinaryFile f(W(Existing()), OpenRead);
  char buffer[10];
  EXPECT_EQ(f.Read(buffer, 10), -1);
  EXPECT_EQ(Position(f), 0);
  // Starting from 1 tells a relative step back from a rewind to 0: the read gets 3 of 4 bytes,
  // then moves back by 3.
  ASSERT_EQ(f.Seek(1, SEEK_SET), 1);
  EXPECT_EQ(f.Read(buffer, 4), -1);
  EXPECT_EQ(Position(f), 1);
  EXPECT_EQ(f.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "bcd");
  EXPECT_EQ(f.Read(buffer, 0), 0);
  EXPECT_EQ(f.ReadSome(buffer, 10), 0);  // end of file
}

TEST_F(BinaryFileTest, WriteKeepsWhatItWrote) {
  BinaryFile f(W(Fresh()), OpenReadWrite | OpenCreate);
  EXPECT_EQ(f.Write("hello", 5), 5);
  EXPECT_EQ(f.Write("", 0), 0);
  EXPECT_EQ(f.WriteSome("!", 1), 1);
  // The exact writes add 5 and 0 bytes and the single write adds 1, which makes 6.
  EXPECT_EQ(Position(f), 6);
  EXPECT_EQ(test::ReadFile(Fresh()), "hello!");

  BinaryFile readOnly(W(Existing()), OpenRead);
  EXPECT_EQ(readOnly.Write("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(BinaryFileTest, CountsBeyondTheSignedRangeAreRefused) {
  BinaryFile f(W(Existing()), OpenReadWrite);
  char byte = 0;
  // 0x80000000 is 2147483648, one above the limit. A one-byte buffer is enough because the
  // exception comes before any transfer.
  EXPECT_THROW(f.Read(&byte, 0x80000000u), exception::OutOfRange);
  EXPECT_THROW(f.Write(&byte, 0x80000000u), exception::OutOfRange);
  EXPECT_EQ(Position(f), 0);
}

TEST_F(BinaryFileTest, SetSizeAndSync) {
  BinaryFile f(W(Existing()), OpenReadWrite);
  EXPECT_EQ(f.SetSize(2), 0);
  EXPECT_EQ(f.Sync(), 0);
  EXPECT_EQ(test::ReadFile(Existing()), "ab");
  EXPECT_EQ(f.SetSize(6), 0);
  // The explicit length 6 keeps the zero bytes that ftruncate adds; without it the string would
  // end at "ab".
  EXPECT_EQ(test::ReadFile(Existing()), std::string("ab\0\0\0\0", 6));
  // ftruncate rejects a negative length, and that failure arrives as PosixError.
  EXPECT_THROW(f.SetSize(-1), PosixError);

  BinaryFile readOnly(W(Existing()), OpenRead);
  EXPECT_THROW(readOnly.SetSize(0), PosixError);
}

TEST_F(BinaryFileTest, MovingHandsOverTheDescriptor) {
  BinaryFile a(W(Existing()), OpenRead);
  int fd = a.Descriptor();
  BinaryFile b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.Descriptor(), fd);
  BinaryFile c;
  c = std::move(b);
  EXPECT_EQ(c.Descriptor(), fd);
  c.Close();
  // fcntl fails on a number that is no longer open, which proves that Close through the last owner
  // reached the system.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(BinaryFileTest, ReadingIntoABufferGivesBackWhatDidNotArrive) {
  BinaryFile f(W(Existing()), OpenRead);
  AutoBuffer buffer;
  std::memcpy(buffer.Grow(2), "xy", 2);
  // Grows from 2 to 102 bytes, receives 4 and gives back 96, which leaves 6 with "xy" still in
  // front.
  EXPECT_EQ(f.ReadSomeInto(buffer, 100), 4);
  EXPECT_EQ(buffer.Size(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), 6), "xyabcd");

  ASSERT_EQ(f.Seek(1, SEEK_SET), 1);
  EXPECT_EQ(f.ReadInto(buffer, 4), -1);  // only 3 left
  EXPECT_EQ(buffer.Size(), 6u);
  EXPECT_EQ(Position(f), 1);
  EXPECT_EQ(f.ReadInto(buffer, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), 9), "xyabcdbcd");
  // At the end of the file the result is 0 and all 8 new bytes are given back.
  EXPECT_EQ(f.ReadSomeInto(buffer, 8), 0);
  EXPECT_EQ(buffer.Size(), 9u);
}

TEST_F(BinaryFileTest, BlocksRoundTripInEitherByteOrder) {
  {
    BinaryFile f(W(Fresh()), OpenReadWrite | OpenCreate);
    EXPECT_EQ(f.WriteBlock("hello", 5, false), 9);
    EXPECT_EQ(f.WriteBlock("swapped", 7, true), 11);
    EXPECT_EQ(f.WriteBlock("", 0, false), 4);
    EXPECT_EQ(f.WriteBlock("x", -1, false), -1);
  }
  std::string bytes = test::ReadFile(Fresh());
  // The blocks take 9, 11 and 4 bytes; the one refused for its negative length adds nothing.
  ASSERT_EQ(bytes.size(), 24u);
  int32_t plain, swapped;
  std::memcpy(&plain, bytes.data(), 4);
  EXPECT_EQ(plain, 5);
  // The second block starts at offset 9, so its length bytes are 9 to 12. Reading them backwards
  // gives 7 on a machine of either byte order.
  const char reversed[4] = {bytes[12], bytes[11], bytes[10], bytes[9]};
  std::memcpy(&swapped, reversed, 4);
  EXPECT_EQ(swapped, 7);

  BinaryFile f(W(Fresh()), OpenRead);
  AutoBuffer buffer;
  EXPECT_EQ(f.ReadBlock(buffer, false), 9);
  EXPECT_EQ(f.ReadBlock(buffer, true), 11);
  EXPECT_EQ(f.ReadBlock(buffer, false), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), buffer.Size()), "helloswapped");
  EXPECT_EQ(f.ReadBlock(buffer, false), -1);  // end of file
}

// The file holds "ab" at 0, the length -5 at 2, the length 100 at 6 and "short" at 10, 15 bytes in
// all.
TEST_F(BinaryFileTest, AMalformedBlockLeavesThePositionAtItsStart) {
  {
    BinaryFile f(W(Fresh()), OpenReadWrite | OpenCreate);
    int32_t negative = -5;
    ASSERT_EQ(f.Write("ab", 2), 2);
    ASSERT_EQ(f.Write(&negative, 4), 4);
    int32_t tooLong = 100;
    ASSERT_EQ(f.Write(&tooLong, 4), 4);
    ASSERT_EQ(f.Write("short", 5), 5);
  }
  BinaryFile f(W(Fresh()), OpenRead);
  AutoBuffer buffer;
  ASSERT_EQ(f.Seek(2, SEEK_SET), 2);
  EXPECT_EQ(f.ReadBlock(buffer, false), -1);  // negative length
  EXPECT_EQ(Position(f), 2);
  ASSERT_EQ(f.Seek(6, SEEK_SET), 6);
  // Five of 100 bytes arrive; Read steps back from 15 to 10, and ReadBlock from 10 to 6.
  EXPECT_EQ(f.ReadBlock(buffer, false), -1);  // data cut short
  EXPECT_EQ(Position(f), 6);
  EXPECT_EQ(buffer.Size(), 0u);
  ASSERT_EQ(f.Seek(13, SEEK_SET), 13);
  // Only 2 of the 4 length bytes remain, so Read itself restores the position.
  EXPECT_EQ(f.ReadBlock(buffer, false), -1);  // length cut short
  EXPECT_EQ(Position(f), 13);
}

// Signals that interrupt a blocked read (a handler without SA_RESTART) must
// not end the read early.
TEST(BinaryFileSignalTest, ReadsGoOnAfterEintr) {
  struct sigaction action = {};
  // An empty handler is still needed: the default action of SIGUSR1 would end the process.
  action.sa_handler = [](int) {};
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  for (bool whole : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    BinaryFile reader;
    // Opening the pipe through /proc gives the reader a descriptor of its own, so the original
    // read end can be closed.
    ASSERT_EQ(reader.Open(W("/proc/self/fd/" + std::to_string(fds[0])), OpenRead), 0);
    close(fds[0]);

    pthread_t readerThread = pthread_self();
    // Sends five signals about 2 ms apart while the pipe is empty, and only then writes the four
    // bytes the reader waits for.
    std::thread writer([&] {
      for (int i = 0; i < 5; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        SleepMilliseconds(2);
      }
      while (write(fds[1], "abcd", 4) < 0 && errno == EINTR) {
      }
    });
    char buffer[4];
    EXPECT_EQ(whole ? reader.Read(buffer, 4) : reader.ReadSome(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The writer uses `fds` by reference, so it must finish before the write end is closed.
    writer.join();
    close(fds[1]);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace ka::tav::osdep
