#include "tools/credbox/password_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/signal_cleanup.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;

namespace {

// Echo is off while this object lives; the old settings come back on every
// path, and through the signal cleanup when the tool is interrupted.
class EchoOff {
public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    RememberTerminal(fd_, saved_);
    active_ = RetryOnEintr([&] { return tcsetattr(fd_, TCSAFLUSH, &quiet); }) == 0;
    if (!active_) ForgetTerminal();
  }
  ~EchoOff() {
    if (!active_) return;
    RetryOnEintr([&] { return tcsetattr(fd_, TCSAFLUSH, &saved_); });
    ForgetTerminal();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::string PromptWithoutEcho(const std::string& prompt) {
  if (!isatty(STDIN_FILENO))
    throw ToolError(kExitUsage,
                    "the key password is needed: give --password-file FILE, --password-stdin or "
                    "--no-password, or run credbox on a terminal to be asked");
  std::string password;
  {
    // Echo goes off before the prompt appears, so nothing typed after it
    // can be shown.
    EchoOff quiet(STDIN_FILENO);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    password = ReadPasswordLine(STDIN_FILENO, "the terminal");
  }
  std::fputc('\n', stderr);
  return password;
}

}  // namespace

std::string ReadPasswordLine(int fd, const std::string& what) {
  std::string line;
  line.reserve(kMaxPasswordLength + 2);  // no copies left behind by growing
  // One byte at a time, so that nothing after the line is consumed.
  for (;;) {
    char c;
    ssize_t got = RetryOnEintr([&] { return ::read(fd, &c, 1); }, ssize_t{-1});
    if (got < 0) {
      int error = errno;
      WipePassword(line);
      throw ToolError(kExitInput, "cannot read the password from " + what + ": " + std::strerror(error));
    }
    if (got == 0 || c == '\n') break;
    if (c == '\0') {
      // The store keeps every byte, but the key is checked with the text up
      // to the first NUL: the password stored would not be the one checked.
      WipePassword(line);
      throw ToolError(kExitInput, "the password from " + what + " holds a NUL byte, which a key password cannot hold");
    }
    if (line.size() > kMaxPasswordLength) {
      WipePassword(line);
      throw ToolError(kExitInput, "the password from " + what + " is longer than " +
                                      std::to_string(kMaxPasswordLength) + " bytes");
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxPasswordLength) {
    WipePassword(line);
    throw ToolError(kExitInput, "the password from " + what + " is longer than " +
                                    std::to_string(kMaxPasswordLength) + " bytes");
  }
  return line;
}

std::string ReadPassword(const PasswordRequest& request) {
  switch (request.source) {
    case PasswordSource::kNone:
      return std::string();
    case PasswordSource::kStandardInput:
      return ReadPasswordLine(STDIN_FILENO, "standard input");
    case PasswordSource::kFile: {
      if (request.file == "-") return ReadPasswordLine(STDIN_FILENO, "standard input");
      ScopedFd fd(RetryOnEintr([&] { return ::open(request.file.c_str(), O_RDONLY | O_CLOEXEC); }));
      if (!fd)
        throw ToolError(kExitInput, "cannot open the password file " + request.file + ": " + std::strerror(errno));
      return ReadPasswordLine(fd.Get(), "the file " + request.file);
    }
    case PasswordSource::kPrompt:
      break;
  }
  return PromptWithoutEcho(request.prompt);
}

NotDumpable::NotDumpable() : previous_(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NotDumpable::~NotDumpable() {
  if (previous_ > 0) ::prctl(PR_SET_DUMPABLE, previous_, 0, 0, 0);
}

void WipePassword(std::string& password) {
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  password.clear();
}

}  // namespace ka::credbox::cli
