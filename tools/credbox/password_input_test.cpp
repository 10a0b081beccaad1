/*
 * Checks how a password is taken from a descriptor, a file or a prompt, and that the process
 * cannot be dumped while a NotDumpable lives. The line tests feed bytes through FilledPipe and
 * read the pipe again afterwards, so they see both the password and what was left unread. Refusals
 * are matched by the ToolError's exit code and a piece of its message. The prompt test swaps the
 * process's standard input and has to put it back for the tests that follow.
 */
#include "tools/credbox/password_input.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// A pipe whose write end holds `text` and is closed.
class FilledPipe {
public:
  // The whole text is written before anybody reads, so it has to fit in the pipe's buffer or the
  // write would block. Closing the write end lets readers reach the end of input.
  explicit FilledPipe(const std::string& text) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds_[1]);
  }
  ~FilledPipe() { close(fds_[0]); }
  int ReadEnd() const { return fds_[0]; }

  std::string Rest() const {
    std::string rest;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds_[0], buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<size_t>(got));
    return rest;
  }

private:
  int fds_[2];
};

struct LineCase {
  std::string input;
  std::string password;
  std::string rest;  // what the reading left unread
};

// Input may end without a line break, and empty input gives an empty password. A password of
// exactly kMaxPasswordLength bytes passes with \r\n behind it, so the break does not count towards
// the limit.
TEST(PasswordInputTest, TakesTheFirstLineWithoutItsLineBreak) {
  const LineCase cases[] = {
      {"secret\n", "secret", ""},
      {"secret", "secret", ""},
      {"sec ret\r\n", "sec ret", ""},
      {"\n", "", ""},
      {"", "", ""},
      {"first\nsecond\n", "first", "second\n"},
      {" spaces kept \n", " spaces kept ", ""},
      {std::string(kMaxPasswordLength, 'x') + "\r\n", std::string(kMaxPasswordLength, 'x'), ""},
  };
  for (const LineCase& c : cases) {
    FilledPipe pipe(c.input);
    EXPECT_EQ(ReadPasswordLine(pipe.ReadEnd(), "test"), c.password) << c.input.substr(0, 20);
    EXPECT_EQ(pipe.Rest(), c.rest);
  }
}

struct RefusedCase {
  std::string input;
  const char* reason;
};

TEST(PasswordInputTest, RefusesAPasswordOpenSslCouldNotTake) {
  // The explicit lengths keep the NUL inside the string: pass, NUL, word and the line break make
  // 10 bytes, where a plain literal would end after 4.
  const RefusedCase cases[] = {
      {std::string(kMaxPasswordLength + 1, 'x') + "\n", "longer than 1023 bytes"},
      // The key would be checked with the bytes before the NUL only.
      {std::string("pass\0word\n", 10), "holds a NUL byte"},
      {std::string("\0\n", 2), "holds a NUL byte"},
  };
  for (const RefusedCase& c : cases) {
    FilledPipe pipe(c.input);
    try {
      ReadPasswordLine(pipe.ReadEnd(), "test");
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitInput);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(PasswordInputTest, ReadsTheFirstLineOfAFile) {
  test::TempDir dir;
  test::WriteFile(dir.Join("pw"), "from file\nignored\n");
  PasswordRequest request;
  request.source = PasswordSource::kFile;
  request.file = dir.Join("pw");
  EXPECT_EQ(ReadPassword(request), "from file");

  request.file = dir.Join("missing");
  try {
    ReadPassword(request);
    ADD_FAILURE() << "read a missing file";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.Code(), kExitInput);
    EXPECT_NE(std::string(error.what()).find("cannot open the password file"), std::string::npos);
  }
}

TEST(PasswordInputTest, PromptNeedsATerminal) {
  // Standard input becomes a pipe for the duration of the test.
  FilledPipe pipe("typed\n");
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipe.ReadEnd(), STDIN_FILENO), 0);
  PasswordRequest request;
  request.prompt = "Key password: ";
  // The value -1 stands until a ToolError is caught, so a call that returns normally fails the
  // comparison below.
  int code = -1;
  try {
    ReadPassword(request);
  } catch (const ToolError& error) {
    code = error.Code();
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(code, kExitUsage);
}

TEST(PasswordInputTest, NoPasswordIsEmpty) {
  PasswordRequest request;
  request.source = PasswordSource::kNone;
  EXPECT_EQ(ReadPassword(request), "");
}

// Passwords and keys are held only while the process cannot be dumped.
TEST(PasswordInputTest, NotDumpableWhileSecretsAreHeld) {
  // The checks below mean something only when the process starts out dumpable, so another starting
  // value ends the test here.
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  {
    NotDumpable secrets;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  }
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

}  // namespace
}  // namespace ka::credbox::cli
