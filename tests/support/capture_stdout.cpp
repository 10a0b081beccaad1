/*
 * Points descriptor 1 at an unnamed temporary file and later reads that file back. saved_ doubles
 * as the state: once Finish has set it to -1, a further call, such as the destructor's, only
 * returns the kept text.
 */
#include "tests/support/capture_stdout.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace ka::test {

CaptureStdout::CaptureStdout() {
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  if (!tmp) throw std::runtime_error("tmpfile failed");
  file_ = dup(fileno(tmp));
  std::fclose(tmp);
  saved_ = dup(STDOUT_FILENO);
  if (file_ < 0 || saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0) {
    // The destructor does not run for a constructor that throws.
    if (file_ >= 0) close(file_);
    if (saved_ >= 0) close(saved_);
    throw std::runtime_error("dup failed");
  }
}

CaptureStdout::~CaptureStdout() { Finish(); }

std::string CaptureStdout::Finish() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  // Duplicated descriptors share one file offset, which the writes left at the end, so reading has
  // to start by rewinding.
  lseek(file_, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(file_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return text_;
}

}  // namespace ka::test
