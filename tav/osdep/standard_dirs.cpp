/*
 * Turns environment variables and the process working directory into wide-string paths, converting
 * to and from the system's narrow form around the system calls. The public directory passes
 * through a check that its bytes survive conversion, while the temporary directory skips it.
 * Making a path absolute and changing directory both start from a fresh read of the working
 * directory, so nothing is cached between calls.
 */
#include "tav/osdep/standard_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::tav::osdep {

bool PathFromEnvironment(const char* variable, WideString& path) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return false;
  WideString converted = FromSystemPath(value);
  if (ToSystemPath(converted).Compare(value) != 0) {
    KA_THROW(exception::InvalidArgument2(NarrowString(variable) +
                                         " holds bytes that the locale's character set cannot represent;"
                                         " set it in the locale of its bytes or leave it unset"));
  }
  // Assigned last, so a false return or a throw leaves the caller's string untouched.
  path = converted;
  return true;
}

WideString GetPublicAppDataDir() {
  WideString directory;
  if (PathFromEnvironment("KAPUBAPPDATADIR", directory)) return directory;
  return WideString(L"/var/local/vantree/");
}

WideString GetTempDir() {
  if (const char* value = std::getenv("TMPDIR")) return FromSystemPath(value);
  return WideString(L"/tmp");
}

WideString GetCurrentDir() {
  std::vector<char> buffer(256);
  for (;;) {
    if (RetryOnEintr([&] { return ::getcwd(buffer.data(), buffer.size()); }, static_cast<char*>(nullptr)))
      return FromSystemPath(buffer.data());
    // ERANGE means only that the buffer is too small, so it doubles (256, 512, 1024) and retries;
    // other errors end the loop.
    if (errno != ERANGE) return WideString();
    buffer.resize(buffer.size() * 2);
  }
}

WideString MakeAbsolutePath(const WideString& path) {
  if (path.Compare(L".") == 0) return GetCurrentDir();
  return CombinePaths(GetCurrentDir(), path);
}

WideString ChangeCurrentDir(const WideString& path) {
  // Must precede chdir, after which the old directory can no longer be asked for.
  WideString previous = GetCurrentDir();
  NarrowString systemPath = ToSystemPath(path);
  if (RetryOnEintr([&] { return ::chdir(systemPath.CStr()); }) != 0) KA_THROW(PosixError(errno));
  return previous;
}

}  // namespace ka::tav::osdep
