// A private temporary file: created with mkstemp (mode 0600, a name nobody
// else can have taken) below $TMPDIR or /tmp, and unlinked when the owner
// goes away, on every path; also when a signal stops the tool
// (signal_cleanup.h).
//
// Errors: the constructor throws ToolError(kExitInput) when the file cannot
// be created. Movable, not copyable.
#pragma once

#include <cstdio>
#include <string>

#include "tav/osdep/scoped_handles.h"

namespace ka::credbox::cli {

class TemporaryFile {
public:
  // `suffix` ends the file name, for example ".pem".
  explicit TemporaryFile(const std::string& suffix);
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& Path() const { return path_; }
  // The open stream for writing; valid until Close.
  FILE* Stream() const { return stream_.Get(); }
  // Flushes and closes the stream; throws ToolError(kExitInput) when the
  // data did not reach the file.
  void Close();

private:
  std::string path_;
  tav::osdep::ScopedFile stream_;
  int cleanupSlot_ = -1;
};

}  // namespace ka::credbox::cli
