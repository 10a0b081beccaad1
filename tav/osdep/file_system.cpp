/*
 * Wraps single system calls on converted paths and turns their errno into exceptions. Creation
 * walks down a path and makes one missing level at a time; removal of a tree goes the other way,
 * emptying a directory before removing it. The choice between stat and lstat matters throughout:
 * IsDirectory follows links, so the removing functions ask IsSymbolicLink as well before they
 * descend or call rmdir.
 */
#include "tav/osdep/file_system.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tav/exception.h"
#include "tav/osdep/find_files.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::tav::osdep {
namespace {

// On false, errno still holds the reason, and callers that raise read it straight afterwards.
bool Stat(const NarrowString& path, struct stat& status) {
  return RetryOnEintr([&] { return ::stat(path.CStr(), &status); }) == 0;
}

bool Lstat(const NarrowString& path, struct stat& status) {
  return RetryOnEintr([&] { return ::lstat(path.CStr(), &status); }) == 0;
}

[[noreturn]] void ThrowAccessDenied(const NarrowString& path) {
  KA_THROW(exception::AccessDenied(NarrowString("Access denied: ") + path));
}

[[noreturn]] void ThrowCreateFailure(int error, const NarrowString& path) {
  if (error == EEXIST) KA_THROW(exception::ObjectAlreadyExists());
  ThrowAccessDenied(path);
}

// Without exactMode the value of mode is ignored and 0700 less the umask applies.
void MakeDirectory(const WideString& prefix, bool exactMode, mode_t mode) {
  NarrowString systemPath = ToSystemPath(prefix);
  if (RetryOnEintr([&] { return ::mkdir(systemPath.CStr(), exactMode ? mode : 0700); }) != 0)
    ThrowCreateFailure(errno, systemPath);
  if (!exactMode) return;
  // mkdir applies the umask; chmod makes the mode exact.
  if (RetryOnEintr([&] { return ::chmod(systemPath.CStr(), mode); }) != 0) {
    // rmdir may overwrite errno, so the reason chmod failed is kept first. The new directory is
    // removed because it does not have the mode that was asked for.
    int error = errno;
    RetryOnEintr([&] { return ::rmdir(systemPath.CStr()); });
    ThrowCreateFailure(error, systemPath);
  }
}

void CreateMissingDirectories(const WideString& path, bool exactMode, mode_t mode) {
  if (!IsAbsolutePath(path)) KA_THROW(exception::InvalidArgument());
  // What follows the last '/' is a file name and is not created.
  WideString directories = path.Substring(0, path.ReverseFind(kPathSeparator) + 1);
  // One prefix per '/': the text up to the next '/', and at the last '/' the
  // whole path (for /a/b/: /a, /a/b, /a/b/).
  for (uint32_t i = 0; i < directories.Length(); ++i) {
    if (!IsPathSeparator(directories[i])) continue;
    // For /a/b/ the slashes are at 0, 2 and 4: the one at 0 gives /a, the one at 2 gives /a/b, and
    // the one at 4 finds no further slash and gives the whole text. That last prefix normally
    // exists from the round before and is skipped.
    uint32_t next = directories.Find(kPathSeparator, i + 1);
    WideString prefix = next == WideString::npos ? directories : directories.Substring(0, next);
    if (!IsDirectory(prefix)) MakeDirectory(prefix, exactMode, mode);
  }
}

}  // namespace

bool IsDirectory(const WideString& path) {
  if (!IsAbsolutePath(path)) return false;
  struct stat status;
  return Stat(ToSystemPath(path), status) && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const WideString& path) {
  if (!IsAbsolutePath(path)) KA_THROW(exception::InvalidArgument());
  struct stat status;
  if (Stat(ToSystemPath(path), status)) return S_ISREG(status.st_mode);
  // A dangling link also ends here, since stat follows it to a name that does not exist.
  if (errno == ENOENT) return false;
  KA_THROW(PosixError(errno));
}

bool IsSymbolicLink(const WideString& path) {
  return IsAbsolutePath(path) && IsSymbolicLink(ToSystemPath(path));
}

bool IsSymbolicLink(const NarrowString& path) {
  struct stat status;
  return Lstat(path, status) && S_ISLNK(status.st_mode);
}

int64_t GetFileSize(const WideString& path) {
  struct stat status;
  if (!Stat(ToSystemPath(path), status)) KA_THROW(PosixError(errno));
  return static_cast<int64_t>(status.st_size);
}

WideString ReadSymbolicLink(const WideString& path) {
  if (!IsAbsolutePath(path) || !IsSymbolicLink(path)) KA_THROW(exception::InvalidArgument());
  NarrowString systemPath = ToSystemPath(path);
  struct stat status;
  if (!Lstat(systemPath, status)) KA_THROW(PosixError(errno));
  // lstat gives the length; one byte more shows whether the link grew in
  // between, and links that report size 0 (as in /proc) still read.
  std::vector<char> buffer(static_cast<size_t>(status.st_size) + 1);
  for (;;) {
    ssize_t length =
        RetryOnEintr([&] { return ::readlink(systemPath.CStr(), buffer.data(), buffer.size()); });
    if (length < 0) KA_THROW(PosixError(errno));
    // readlink cuts a long target silently and adds no terminator, so a full buffer may mean a
    // truncated text and is doubled. A target of 5 characters gets 6 bytes: 5 is less than 6, and
    // the terminator goes to index 5.
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer[static_cast<size_t>(length)] = '\0';
      return FromSystemPath(buffer.data());
    }
    buffer.resize(buffer.size() * 2);
  }
}

void CreateDirectory(const WideString& path) { CreateMissingDirectories(path, false, 0); }

void CreateDirectory(const WideString& path, mode_t mode) { CreateMissingDirectories(path, true, mode); }

void DeleteFile(const WideString& path, bool ignoreErrors) {
  if (!IsAbsolutePath(path) && !ignoreErrors) KA_THROW(exception::InvalidArgument());
  NarrowString systemPath = ToSystemPath(path);
  if (RetryOnEintr([&] { return ::unlink(systemPath.CStr()); }) != 0 && !ignoreErrors)
    KA_THROW(PosixError(errno));
}

void RemoveDirectory(const WideString& path) {
  if (!IsDirectory(path)) KA_THROW(exception::NonexistentException());
  // A link to a directory passes the check above, but rmdir would refuse it, so the link itself is
  // unlinked.
  if (IsSymbolicLink(path)) return DeleteFile(path);
  NarrowString systemPath = ToSystemPath(path);
  if (RetryOnEintr([&] { return ::rmdir(systemPath.CStr()); }) != 0) ThrowAccessDenied(systemPath);
}

void RemoveDirectoryTree(const WideString& path) {
  if (!IsDirectory(path)) KA_THROW(exception::NonexistentException());
  if (IsSymbolicLink(path)) return DeleteFile(path);
  // The directory's own name is escaped so that wildcard characters in it
  // cannot make the pattern list (and delete) entries elsewhere.
  WideString pattern = CombinePaths(EscapeFindPattern(path), WideString(L"*"));
  // Hidden entries must be listed too, or the final rmdir would fail on a directory that is not
  // empty.
  for (const WideString& entry : FindFiles(pattern, FindIncludeHidden)) {
    // A link to a directory also takes the recursive branch, where the link check at the top
    // unlinks it without listing its target.
    if (IsDirectory(entry))
      RemoveDirectoryTree(entry);
    else
      DeleteFile(entry);
  }
  RemoveDirectory(path);
}

void CreateSymbolicLink(const WideString& link, const WideString& target) {
  NarrowString systemLink = ToSystemPath(link);
  NarrowString systemTarget = ToSystemPath(target);
  // The system call takes the target first, the reverse of this function's parameters.
  if (RetryOnEintr([&] { return ::symlink(systemTarget.CStr(), systemLink.CStr()); }) != 0)
    KA_THROW(PosixError(errno));
}

}  // namespace ka::tav::osdep
