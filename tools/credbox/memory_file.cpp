/*
 * Creates an anonymous file in memory, fills it, then seals it, and names it by its /proc/self/fd
 * path; Fail turns a failed system call into a ToolError.
 */
#include "tools/credbox/memory_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

MemoryFile::MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
  if (!fd_) Fail("cannot create a file in memory", errno);
  // Opening this path gives a new open file with its own offset, so a reader starts at byte 0
  // although Write left fd_ at the end.
  path_ = "/proc/self/fd/" + std::to_string(fd_.Get());
}

void MemoryFile::Write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // One write may take only part: of 10 bytes, after 4 the next starts at offset 4.
    ssize_t written =
        RetryOnEintr([&] { return ::write(fd_.Get(), data.data() + done, data.size() - done); }, ssize_t{-1});
    if (written < 0) Fail("cannot write a file in memory", errno);
    done += static_cast<size_t>(written);
  }
}

void MemoryFile::Seal() {
  if (::fcntl(fd_.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    Fail("cannot seal a file in memory", errno);
}

MemoryFile MemoryFile::Holding(const char* name, const std::string& data) {
  MemoryFile file(name);
  file.Write(data);
  file.Seal();
  return file;
}

}  // namespace ka::credbox::cli
