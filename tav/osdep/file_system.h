// Questions to the file system and changes to it, by path.
//
// Paths are WideStrings in the form of tav/osdep/path.h and are converted to
// their system-call form for each call. Every system call is repeated while
// it fails with EINTR.
//
// Errors: the predicates IsDirectory and IsSymbolicLink never raise and
// answer false when the path is relative (for the WideString forms) or the
// call fails. Everything else raises a class of tav/exception.h or PosixError
// (tav/osdep/os_exception.h), which carries the errno of the failing call, as
// each function says. A failed operation does not undo its earlier steps:
// directories it created or entries it removed stay so.
//
// Thread-safety: stateless; races with other threads and processes on the
// same paths are not locked against here. A directory that another process
// creates during CreateDirectory ends in ObjectAlreadyExists.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "tav/string_base.h"

namespace ka::tav::osdep {

// --- Queries ---

// Absolute, and stat (following links) reports a directory.
bool IsDirectory(const WideString& path);
// stat (following links) reports a regular file. InvalidArgument for a
// relative path; false when the path does not exist (ENOENT); PosixError for
// any other failure of stat.
bool IsRegularFile(const WideString& path);
// Absolute, and lstat reports a symbolic link.
bool IsSymbolicLink(const WideString& path);
// lstat reports a symbolic link; any path, relative ones included.
bool IsSymbolicLink(const NarrowString& path);
// The size stat (following links) reports, in bytes, for any path, also
// beyond 4 GiB on 32-bit systems. PosixError when stat fails.
int64_t GetFileSize(const WideString& path);
// The target text of a symbolic link, which may be relative. InvalidArgument
// unless the path is absolute and a symbolic link; PosixError when lstat or
// readlink fails.
WideString ReadSymbolicLink(const WideString& path);

// --- Changes ---

// Creates every missing directory along an absolute path. Only the part up
// to the last '/' counts: /a/b/c creates /a/b, /a/b/c/ creates /a/b/c.
// Existing directories keep their modes. Without a mode, new directories get
// 0700 less the umask; with one, exactly `mode` (umask or not).
// InvalidArgument for a relative path; ObjectAlreadyExists when mkdir fails
// with EEXIST (a file holds the name, or another process was quicker);
// AccessDenied("Access denied: <prefix>") for any other failure, naming the
// first directory that could not be created.
void CreateDirectory(const WideString& path);
void CreateDirectory(const WideString& path, mode_t mode);

// Unlinks the name (a symbolic link goes, its target stays). InvalidArgument
// for a relative path and PosixError when unlink fails, unless ignoreErrors
// is set, which makes every failure silent.
void DeleteFile(const WideString& path, bool ignoreErrors = false);

// Removes an empty directory, or only the link when the path is a symbolic
// link to a directory. NonexistentException unless IsDirectory(path);
// AccessDenied("Access denied: <path>") when rmdir fails.
void RemoveDirectory(const WideString& path);

// Removes a directory with everything below it, hidden entries included.
// Symbolic links are unlinked, never followed. NonexistentException unless
// IsDirectory(path). The first failure stops the walk; what was removed
// stays removed.
void RemoveDirectoryTree(const WideString& path);

// symlink(target, link); PosixError when it fails.
void CreateSymbolicLink(const WideString& link, const WideString& target);

}  // namespace ka::tav::osdep
