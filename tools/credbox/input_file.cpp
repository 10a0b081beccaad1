/*
 * Loads one operand, a path or standard input, fully into memory. Both routes end in the same
 * bounded read loop, but a path first has its type and size checked on the already open
 * descriptor, so the checks and the read concern the same file even if the path is renamed
 * meanwhile. The loop counts bytes itself, because standard input has no size check before it. A
 * separate check tests whether a path can be converted under the current locale, and reading
 * operands does not use it.
 */
#include "tools/credbox/input_file.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <openssl/crypto.h>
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

[[noreturn]] void TooLarge(const std::string& name) {
  throw ToolError(kExitInput, Printable(name) + " holds more than " + std::to_string(kMaxInputBytes) +
                                  " bytes, too much for the store");
}

// Everything up to the end of `fd`, at most kMaxInputBytes.
std::string ReadToEnd(int fd, const std::string& name) {
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t got = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); }, ssize_t{-1});
    if (got < 0) {
      // Saved first, because the cleanse and the string building that follow may change errno.
      int error = errno;
      OPENSSL_cleanse(buffer, sizeof buffer);
      throw ToolError(kExitInput, "cannot read " + Printable(name) + ": " + std::strerror(error));
    }
    if (got == 0) break;
    // Tested before appending, so data never exceeds the limit: exactly 16777216 bytes pass, and
    // one more throws. This also stops a regular file that grew after its size was checked.
    if (data.size() + static_cast<size_t>(got) > kMaxInputBytes) {
      OPENSSL_cleanse(&data[0], data.size());
      OPENSSL_cleanse(buffer, sizeof buffer);
      TooLarge(name);
    }
    // Reserved ahead, so that growing leaves no copies of a key behind.
    if (data.capacity() < data.size() + static_cast<size_t>(got)) data.reserve(data.size() * 2 + sizeof buffer);
    data.append(buffer, static_cast<size_t>(got));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return data;
}

// Opens `path` once, without blocking, and reads it when it is a regular
// file no larger than the limit.
std::string ReadRegularFile(const std::string& path, const std::string& name) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check can
  // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  ScopedFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) CannotUse(name, std::strerror(errno));
  struct stat status;
  if (::fstat(fd.Get(), &status) != 0) CannotUse(name, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) CannotUse(name, "not a regular file");
  // Comes after the type check because st_size gives the content length only for regular files.
  if (static_cast<uint64_t>(status.st_size) > kMaxInputBytes) TooLarge(name);
  std::string data;
  data.reserve(static_cast<size_t>(status.st_size) + 1);
  data = ReadToEnd(fd.Get(), name);
  return data;
}

}  // namespace

void RequireRepresentablePath(const std::string& path, const std::string& what) {
  std::mbstate_t state{};
  const char* text = path.c_str();
  // With a null destination mbsrtowcs only measures, and it returns size_t -1 at the first invalid
  // sequence. The result depends on the LC_CTYPE locale set at the time of the call.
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
    file.data_ = ReadToEnd(STDIN_FILENO, file.name_);
    return file;
  }
  file.name_ = operand;
  file.data_ = ReadRegularFile(operand, operand);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : data_(std::move(other.data_)), name_(std::move(other.name_)) {}

InputFile::~InputFile() {
  if (!data_.empty()) OPENSSL_cleanse(&data_[0], data_.size());
}

}  // namespace ka::credbox::cli
