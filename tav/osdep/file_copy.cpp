#include "tav/osdep/file_copy.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "tav/exception.h"
#include "tav/osdep/binary_file.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/find_files.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::tav::osdep {
namespace {

constexpr uint32_t kCopyBufferSize = 4096;

void RequireAbsolute(const WideString& a, const WideString& b) {
  if (!IsAbsolutePath(a) || !IsAbsolutePath(b)) KA_THROW(exception::InvalidArgument());
}

bool SamePathText(const WideString& a, const WideString& b) { return a.Compare(b) == 0; }

// Opens the destination; without overwrite only a name that nothing holds
// yet, so that an existing file (or a link planted in its place) is never
// written through.
void OpenDestination(BinaryFile& file, const WideString& path, bool overwrite) {
  uint32_t mode = OpenReadWrite | OpenCreate | (overwrite ? OpenTruncate : OpenExclusive);
  if (file.Open(path, mode) == 0) return;
  if (!overwrite && errno == EEXIST) KA_THROW(exception::FileAlreadyExists());
  KA_THROW(PosixError(errno));
}

// True when `path` names the very file open in `file` (another text for it,
// or a hard link): opening it with O_TRUNC would destroy the source.
bool IsSameFile(const BinaryFile& file, const WideString& path) {
  struct stat opened, named;
  NarrowString systemPath = ToSystemPath(path);
  return RetryOnEintr([&] { return ::fstat(file.Descriptor(), &opened); }) == 0 &&
         RetryOnEintr([&] { return ::stat(systemPath.CStr(), &named); }) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void CopyContents(BinaryFile& from, BinaryFile& to) {
  uint8_t buffer[kCopyBufferSize];
  for (;;) {
    int32_t got = from.ReadSome(buffer, sizeof buffer);
    if (got == 0) return;
    if (got < 0) KA_THROW(exception::FileReadFailed());
    if (to.WriteSome(buffer, static_cast<uint32_t>(got)) != got) KA_THROW(exception::FileWriteFailed());
  }
}

}  // namespace

void CopyFile(const WideString& source, const WideString& destination, bool overwrite) {
  RequireAbsolute(source, destination);
  if (!overwrite && IsRegularFile(destination)) KA_THROW(exception::FileAlreadyExists());
  if (SamePathText(source, destination)) return;

  BinaryFile from(source, OpenRead);
  if (overwrite && IsSameFile(from, destination)) return;
  BinaryFile to;
  OpenDestination(to, destination, overwrite);
  CopyContents(from, to);
  // A failing close (or the flush to disk before it on a real-time system)
  // means the copy may not be complete.
  if (to.Close() != 0) KA_THROW(exception::FileWriteFailed());
}

void MoveFile(const WideString& source, const WideString& destination) {
  RequireAbsolute(source, destination);
  if (SamePathText(source, destination)) return;
  NarrowString systemSource = ToSystemPath(source);
  NarrowString systemDestination = ToSystemPath(destination);
  if (RetryOnEintr([&] { return std::rename(systemSource.CStr(), systemDestination.CStr()); }) == 0) return;
  if (errno != EXDEV) KA_THROW(PosixError(errno));

  if (IsRegularFile(destination)) DeleteFile(destination);
  CopyFile(source, destination, false);
  try {
    DeleteFile(source);
  } catch (...) {
    DeleteFile(destination, true);
    throw;
  }
}

void CopyDirectoryTree(const WideString& source, const WideString& destination) {
  RequireAbsolute(source, destination);
  if (!IsDirectory(source)) KA_THROW(exception::NonexistentException());
  if (!IsDirectory(destination)) CreateDirectory(destination);

  // The source's own name is escaped: wildcard characters in it must not
  // make the pattern list other directories.
  WideString pattern = CombinePaths(EscapeFindPattern(source), WideString(L"*"));
  for (const WideString& entry : FindFiles(pattern)) {
    WideString name = GetFileName(entry);
    if (name.Compare(L".") == 0 || name.Compare(L"..") == 0) continue;
    WideString target = CombinePaths(destination, name);
    if (IsDirectory(entry)) {
      EnsureTrailingSeparator(target);
      CopyDirectoryTree(entry, target);
    } else {
      CopyFile(entry, target, true);
    }
  }
}

}  // namespace ka::tav::osdep
