/*
 * Replaces a file in one step by way of a hidden temporary beside it, and answers two questions
 * about file modes. ReplaceWithFile creates, fills, flushes and renames the temporary in that
 * order, with TemporaryName removing it on each early exit.
 */
#include "tools/credbox/private_file.h"

#include <cerrno>
#include <cstring>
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

// Removes the hidden file unless it took the target's name.
class TemporaryName {
public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  void Release() { path_.clear(); }

private:
  // Empty once released, which tells the destructor to leave the file system alone.
  std::string path_;
};

}  // namespace

void ReplaceWithFile(const std::string& path, const std::string& data, mode_t mode) {
  auto fail = [&](int error) {
    throw ToolError(kExitOutput, "cannot write " + Printable(path) + ": " + std::strerror(error));
  };
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash names a directory.
  if (base.empty()) fail(EISDIR);
  // The same directory means the same file system, which rename requires. "out/eap.conf" gives
  // "out/.eap.conf.credbox-XXXXXX".
  std::string temporary = (slash == std::string::npos ? std::string() : directory) + "." + base + ".credbox-XXXXXX";
  // mkostemp creates the file 0600, the umask cannot widen that.
  ScopedFd fd(::mkostemp(&temporary[0], O_CLOEXEC));
  if (!fd) fail(errno);
  TemporaryName name(temporary);
  for (size_t done = 0; done < data.size();) {
    ssize_t written =
        RetryOnEintr([&] { return ::write(fd.Get(), data.data() + done, data.size() - done); }, ssize_t{-1});
    if (written < 0) fail(errno);
    done += static_cast<size_t>(written);
  }
  // Flushed before the rename, so that the target's name cannot point to unwritten data after a
  // power cut.
  if (::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
  name.Release();
  ScopedFd parent(RetryOnEintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  // The result is ignored because the target is already replaced and an error would claim
  // otherwise.
  if (parent) ::fsync(parent.Get());
}

mode_t RedirectMode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool IsFileOthersCanRead(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace ka::credbox::cli
