#include "tools/credbox/output.h"

#include <fcntl.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"

namespace ka::credbox::cli {
namespace {

FILE* results = nullptr;

}  // namespace

void SeparateLibraryDiagnostics() {
  if (results != nullptr) return;
  std::fflush(stdout);
  int kept = tav::osdep::RetryOnEintr([] { return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); });
  if (kept < 0) return;  // no standard output: nothing to keep apart
  results = fdopen(kept, "w");
  if (results == nullptr) {
    ::close(kept);
    return;
  }
  tav::osdep::RetryOnEintr([] { return ::dup2(STDERR_FILENO, STDOUT_FILENO); });
  // Line by line, so that the library's lines and the tool's keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

FILE* Results() { return results != nullptr ? results : stdout; }

void PrintWarning(const std::string& text) {
  std::fflush(stdout);  // the library's lines first, in the order they came
  std::fprintf(stderr, "credbox: warning: %s\n", text.c_str());
}

void PrintError(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "credbox: error: %s\n", text.c_str());
}

}  // namespace ka::credbox::cli
