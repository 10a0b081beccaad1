/*
 * Creates a uniquely named file, hands out a stream to fill it, and removes it when the owning
 * object ends. The constructor opens the descriptor, wraps it in the stream and then registers the
 * path for removal on a signal; the destructor undoes this in reverse. An empty path marks an
 * object that owns nothing. Writers call Close before others read the file, since only Close
 * reports a failed write.
 */
#include "tools/credbox/temporary_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tav/osdep/retry_on_eintr.h"
#include "tools/credbox/signal_cleanup.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;

namespace {

std::string TemporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory && directory[0] == '/' ? directory : "/tmp";
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& suffix) {
  std::string pattern = TemporaryDirectory() + "/credbox-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The suffix length tells mkostemps how far from the end the six X characters lie.
  int fd = RetryOnEintr([&] { return mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC); });
  if (fd < 0)
    throw ToolError(kExitInput, "cannot create a temporary file in " + TemporaryDirectory() + ": " +
                                    std::strerror(errno));
  stream_.Reset(fdopen(fd, "wb"));
  if (!stream_) {
    // Saved first, because the cleanup calls may overwrite errno.
    int error = errno;
    ::close(fd);
    // The destructor does not run when a constructor throws, so the file is removed here.
    RetryOnEintr([&] { return ::unlink(name.data()); });
    throw ToolError(kExitInput, std::string("cannot write the temporary file ") + name.data() + ": " +
                                    std::strerror(error));
  }
  path_ = name.data();
  cleanupSlot_ = RememberTemporaryFile(path_);
}

TemporaryFile::~TemporaryFile() {
  if (path_.empty()) return;
  stream_.Reset();
  // Unlinked before the slot is given up, so the path stays registered for as long as the file
  // exists.
  RetryOnEintr([&] { return ::unlink(path_.c_str()); });
  ForgetTemporaryFile(cleanupSlot_);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      stream_(std::move(other.stream_)),
      cleanupSlot_(std::exchange(other.cleanupSlot_, -1)) {}

void TemporaryFile::Close() {
  bool written = std::fflush(stream_.Get()) == 0 && !std::ferror(stream_.Get());
  int error = errno;
  // The stream is closed even after a failed flush, but the first error is the one reported.
  if (stream_.Reset() != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) throw ToolError(kExitInput, "cannot write the temporary file " + path_ + ": " + std::strerror(error));
}

}  // namespace ka::credbox::cli
