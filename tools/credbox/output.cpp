/*
 * Splits standard output in two: a private stream on a copy of the original descriptor carries the
 * results, while descriptor 1 is redirected to standard error or a memory file. The file-level
 * variables hold this state for the whole process. The redirection has to come before the first
 * result, and FinishResults last, since it closes the private stream.
 */
#include "tools/credbox/output.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tools/credbox/json_writer.h"

namespace ka::credbox::cli {
namespace {

FILE* results = nullptr;
std::string storedIds;
int hiddenLines = -1;  // the memory file that takes the library's lines

}  // namespace

void OpenStandardDescriptors() {
  // Ascending order matters: with 0 and 2 closed, the first open fills 0, and 2 is then the lowest
  // gap.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = tav::osdep::RetryOnEintr([] { return ::open("/dev/null", O_RDWR); });
    // open returns the lowest free descriptor, which is `fd` itself.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool FinishResults() {
  FILE* stream = Results();
  bool written = std::fflush(stream) == 0 && !std::ferror(stream);
  int error = errno;
  if (stream != stdout) {
    results = nullptr;
    // fclose can still report a late write error; an earlier failure keeps its own errno.
    if (std::fclose(stream) != 0 && written) {
      written = false;
      error = errno;
    }
  }
  errno = error;
  return written;
}

void SeparateLibraryDiagnostics(bool verbose) {
  if (results != nullptr) return;
  // Text still buffered here would otherwise come out at the new target of descriptor 1.
  std::fflush(stdout);
  int kept = tav::osdep::RetryOnEintr([] { return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); });
  if (kept < 0) return;  // no standard output: nothing to keep apart
  results = fdopen(kept, "w");
  if (results == nullptr) {
    ::close(kept);
    return;
  }
  int target = STDERR_FILENO;
  if (!verbose) {
    hiddenLines = ::memfd_create("credbox-library-lines", MFD_CLOEXEC);
    // If this fails, target stays standard error and hiddenLines stays -1, so LibraryLinesHidden
    // returns false.
    if (hiddenLines >= 0) target = hiddenLines;
  }
  tav::osdep::RetryOnEintr([&] { return ::dup2(target, STDOUT_FILENO); });
  // Line by line, so that the library's lines and the tool's keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool LibraryLinesHidden() {
  if (hiddenLines < 0) return false;
  // Lines still in the stdio buffer do not count in st_size until they are flushed.
  std::fflush(stdout);
  struct stat status;
  return ::fstat(hiddenLines, &status) == 0 && status.st_size > 0;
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

void NoteStored(const std::string& id) { storedIds += (storedIds.empty() ? "" : ", ") + id; }

std::string StoredSoFar() { return storedIds; }

void ReportError(const std::string& text, int exitCode, bool json, const std::vector<std::string>& storedAs) {
  // Results printed so far go out before the error line, so both keep their order on a shared
  // terminal.
  std::fflush(Results());
  PrintError(LibraryLinesHidden() ? text + " (--verbose shows the store library's own messages)" : text);
  if (!json) return;
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Field("message", text);
  writer.Field("exit_code", int64_t{exitCode});
  if (!storedAs.empty()) {
    writer.Key("stored_as");
    writer.BeginArray();
    for (const std::string& id : storedAs) writer.String(id);
    writer.EndArray();
  }
  writer.EndObject();
  writer.EndObject();
  std::fputs(writer.Text().c_str(), Results());
}

}  // namespace ka::credbox::cli
