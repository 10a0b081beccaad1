// A file operand, read once.
//
// The tool reads each input once, into memory, examines those bytes and
// hands the store exactly them in a sealed memory file (memory_file.h):
// a file replaced after the checks cannot reach the store. A path is opened
// once, without blocking (a FIFO or a device is refused as not a regular
// file, never waited for), and a file larger than kMaxInputBytes is refused
// by its size, before anything is read. '-' stands for standard input,
// read to its end (at most kMaxInputBytes).
//
// The store never sees the operand's name, so any name the system can open
// is taken, whatever the locale.
//
// Inputs are certificates, keys and bundles for a store of at most 512000
// bytes, so more than kMaxInputBytes is refused rather than read into memory.
//
// Errors: ToolError(kExitInput) naming the file and the system's reason
// (Permission denied, No such file or directory, not a regular file), or
// that it is too large. The bytes are wiped when the object goes: a key
// passes through here.
#pragma once

#include <string>

namespace ka::credbox::cli {

constexpr size_t kMaxInputBytes = 16 * 1024 * 1024;

class InputFile {
public:
  static InputFile Open(const std::string& operand);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // For messages: the operand as given, or "standard input".
  const std::string& Name() const { return name_; }
  // The whole content, as read when the file was opened.
  const std::string& Read() const { return data_; }

private:
  InputFile() = default;

  std::string data_;
  std::string name_;
};

// Throws ToolError(kExitInput) when `path` holds bytes that the locale's
// character set cannot represent; `what` names the path in the message.
// For paths the store library converts (the store directory).
void RequireRepresentablePath(const std::string& path, const std::string& what);

}  // namespace ka::credbox::cli
