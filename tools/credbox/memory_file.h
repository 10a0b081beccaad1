// Data the store has to read from a path, kept off the file system: a file
// in memory (memfd_create) that the store opens as /proc/self/fd/N, an
// absolute path like any other. It vanishes with its last descriptor, so a
// tool that is killed leaves nothing behind, not even an extracted private
// key. Every input the store imports goes through one: the tool reads each
// input file once, examines those bytes, and hands the store a sealed memory
// file holding exactly them, so that nobody can change the file between the
// tool's checks and the store's read.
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
  // Forbids every further change (F_SEAL_WRITE, _GROW, _SHRINK, _SEAL): the
  // bytes the store reads through Path() are the ones written.
  void Seal();

  // A sealed memory file holding `data`.
  static MemoryFile Holding(const char* name, const std::string& data);

  // "/proc/self/fd/N": valid in this process while the object lives.
  const std::string& Path() const { return path_; }

private:
  tav::osdep::ScopedFd fd_;
  std::string path_;
};

}  // namespace ka::credbox::cli
