#include "tools/credbox/memory_file.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;

namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  throw ToolError(kExitInput, what + ": " + std::strerror(error));
}

}  // namespace

MemoryFile::MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
  if (!fd_) Fail("cannot create a file in memory", errno);
  path_ = "/proc/self/fd/" + std::to_string(fd_.Get());
}

void MemoryFile::Write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t written =
        RetryOnEintr([&] { return ::write(fd_.Get(), data.data() + done, data.size() - done); }, ssize_t{-1});
    if (written < 0) Fail("cannot write a file in memory", errno);
    done += static_cast<size_t>(written);
  }
}

void MemoryFile::CopyFrom(int fd, const std::string& what) {
  char buffer[16384];
  for (;;) {
    ssize_t got = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); }, ssize_t{-1});
    if (got < 0) Fail("cannot read " + what, errno);
    if (got == 0) return;
    Write(std::string(buffer, static_cast<size_t>(got)));
  }
}

}  // namespace ka::credbox::cli
