#include "tools/credbox/input_file.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;

namespace {

[[noreturn]] void CannotUse(const std::string& name, const std::string& reason) {
  throw ToolError(kExitInput, "cannot use " + Printable(name) + ": " + reason);
}

}  // namespace

void RequireRepresentablePath(const std::string& path, const std::string& what) {
  std::mbstate_t state{};
  const char* text = path.c_str();
  if (std::mbsrtowcs(nullptr, &text, 0, &state) != static_cast<size_t>(-1)) return;
  const char* charset = std::setlocale(LC_CTYPE, nullptr);
  throw ToolError(kExitInput, "cannot use " + what + " " + Printable(path) +
                                  ": its name is not valid in the character set of the locale (" +
                                  (charset ? charset : "?") +
                                  "); set LANG or LC_ALL to a locale that holds it, or rename it");
}

InputFile InputFile::Open(const std::string& operand) {
  InputFile file;
  if (operand == "-") {
    file.name_ = "standard input";
    file.memory_.emplace("credbox-standard-input");
    file.memory_->CopyFrom(STDIN_FILENO, "standard input", kMaxInputBytes);
    file.path_ = file.memory_->Path();
    return file;
  }
  file.name_ = operand;
  RequireRepresentablePath(operand, "the file");
  char resolved[PATH_MAX];
  if (realpath(operand.c_str(), resolved) == nullptr) CannotUse(operand, std::strerror(errno));
  file.path_ = resolved;
  // Opened here, so that an unreadable file is named with its reason rather
  // than with the store's general failure.
  ScopedFd fd(RetryOnEintr([&] { return ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) CannotUse(operand, std::strerror(errno));
  struct stat status;
  if (::fstat(fd.Get(), &status) != 0) CannotUse(operand, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) CannotUse(operand, "not a regular file");
  return file;
}

std::string InputFile::Read() const { return ReadWholeFile(path_, name_); }

std::string ReadWholeFile(const std::string& path, const std::string& name) {
  ScopedFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) throw ToolError(kExitInput, "cannot read " + Printable(name) + ": " + std::strerror(errno));
  // A memory file is read from its start through its own open file description.
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t got = RetryOnEintr([&] { return ::read(fd.Get(), buffer, sizeof buffer); }, ssize_t{-1});
    if (got < 0) throw ToolError(kExitInput, "cannot read " + Printable(name) + ": " + std::strerror(errno));
    if (got == 0) return data;
    if (data.size() + static_cast<size_t>(got) > kMaxInputBytes)
      throw ToolError(kExitInput, Printable(name) + " holds more than " + std::to_string(kMaxInputBytes) +
                                      " bytes, too much for the store");
    data.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace ka::credbox::cli
