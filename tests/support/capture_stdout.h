// Captures what the code under test prints to standard output (the store's
// diagnostics go there through printf and puts).
#pragma once

#include <string>

namespace ka::test {

// Redirects file descriptor 1 into a temporary file from construction until
// Finish (or destruction), flushing stdout on both ends.
class CaptureStdout {
public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Restores standard output and returns everything printed meanwhile.
  std::string Finish();

private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace ka::test
