// A file operand as the store is to read it.
//
// The store copies PEM sources only from absolute paths, so a file is named
// by its resolved absolute path. '-' stands for standard input, which is
// read to its end into a memory file (memory_file.h). The library converts
// paths through the locale's character set; a name that the locale cannot
// represent is refused here with a plain reason instead of the library's
// "No such file or directory".
//
// Inputs are certificates, keys and bundles for a store of at most 512000
// bytes, so more than kMaxInputBytes is refused rather than read into memory.
//
// Errors: ToolError(kExitInput) naming the file and the system's reason
// (Permission denied, No such file or directory, not a regular file), or
// that it is too large.
#pragma once

#include <optional>
#include <string>

#include "tools/credbox/memory_file.h"

namespace ka::credbox::cli {

constexpr size_t kMaxInputBytes = 16 * 1024 * 1024;

class InputFile {
public:
  static InputFile Open(const std::string& operand);

  // For the store: absolute.
  const std::string& Path() const { return path_; }
  // For messages: the operand as given, or "standard input".
  const std::string& Name() const { return name_; }
  // The whole content.
  std::string Read() const;

private:
  InputFile() = default;

  std::optional<MemoryFile> memory_;
  std::string path_;
  std::string name_;
};

// Throws ToolError(kExitInput) when `path` holds bytes that the locale's
// character set cannot represent; `what` names the path in the message.
void RequireRepresentablePath(const std::string& path, const std::string& what);

// The whole content of `path`; ToolError(kExitInput) naming `name` and the
// system's reason when it cannot be read.
std::string ReadWholeFile(const std::string& path, const std::string& name);

}  // namespace ka::credbox::cli
