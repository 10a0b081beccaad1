// Data the store has to read from a path, kept off the file system: a file
// in memory (memfd_create) that the store opens as /proc/self/fd/N, an
// absolute path like any other. It vanishes with its last descriptor, so a
// tool that is killed leaves nothing behind, not even an extracted private
// key. Used for what a PKCS#12 bundle holds, for a key converted to PEM, for
// each certificate of a bundle file and for standard input ('-').
//
// Errors: the constructor and Write throw ToolError(kExitInput) with the
// system's reason. Movable, not copyable.
#pragma once

#include <string>

#include "tav/osdep/scoped_handles.h"

namespace ka::credbox::cli {

class MemoryFile {
public:
  // `name` shows in /proc only, for whoever looks at the process.
  explicit MemoryFile(const char* name);
  MemoryFile(MemoryFile&&) noexcept = default;
  MemoryFile& operator=(MemoryFile&&) noexcept = default;

  // Appends `data`.
  void Write(const std::string& data);
  // Appends everything that can be read from `fd` until its end; refuses
  // more than `limit` bytes.
  void CopyFrom(int fd, const std::string& what, size_t limit);

  // "/proc/self/fd/N": valid in this process while the object lives.
  const std::string& Path() const { return path_; }

private:
  tav::osdep::ScopedFd fd_;
  std::string path_;
};

}  // namespace ka::credbox::cli
