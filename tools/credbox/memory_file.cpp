/*
 * Fills an unnamed file through its descriptor and gives out its /proc path. CopyFrom passes each
 * block it reads to Write, and failed system calls become exceptions through Fail, which needs
 * errno as the call left it.
 */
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
  // write may take less than it was given; the next round goes on at `done`.
  while (done < data.size()) {
    ssize_t written =
        RetryOnEintr([&] { return ::write(fd_.Get(), data.data() + done, data.size() - done); }, ssize_t{-1});
    if (written < 0) Fail("cannot write a file in memory", errno);
    done += static_cast<size_t>(written);
  }
}

void MemoryFile::CopyFrom(int fd, const std::string& what, size_t limit) {
  char buffer[16384];
  for (size_t total = 0;;) {
    ssize_t got = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); }, ssize_t{-1});
    if (got < 0) Fail("cannot read " + what, errno);
    if (got == 0) return;
    total += static_cast<size_t>(got);
    // Checked before the block is stored: with a limit of 20000, blocks of 16384 and 3616 bytes
    // pass, and one more byte is refused.
    if (total > limit)
      throw ToolError(kExitInput,
                      what + " holds more than " + std::to_string(limit) + " bytes, too much for the store");
    Write(std::string(buffer, static_cast<size_t>(got)));
  }
}

}  // namespace ka::credbox::cli
