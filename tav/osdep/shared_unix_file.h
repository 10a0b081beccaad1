// The shared-file directory and the files in it that processes of every user
// open together (the backing files of named mutexes).
//
// The shared directory is "KATAVTMPSHAREDFILEDIR" when that variable is set
// and absolute, else "/var/tmp/vantree/shared"; the environment is read on
// every call. Shared directories are world-writable with the sticky bit
// (01777, as /tmp), so that no user can delete or replace another user's
// files in them; shared files are readable and writable by everyone (0666),
// whatever the umask of the process that created them.
//
// Another user may have planted anything under a name before we get there,
// so nothing here follows a symbolic link at the final component or accepts
// a file that is not a regular file, and a file with more than one name (a
// hard link) is used without changing its mode.
//
// Errors: PosixError with the errno of the failing call, or the exceptions of
// CreateDirectory (tav/osdep/file_system.h). Stateless; safe on any thread.
#pragma once

#include <sys/types.h>

#include "tav/osdep/close_descriptor.h"
#include "tav/string_base.h"

namespace ka::tav::osdep {

constexpr mode_t kSharedDirMode = 01777;
constexpr mode_t kSharedFileMode = 0666;

// The shared-file directory, as the environment gives it (no separator added).
WideString GetSharedFileDir();

// Makes sure `directory` exists with mode 01777: missing directories along it
// are created with exactly that mode, and an existing one is widened to it
// (silently left as it is when it belongs to another user, EPERM).
// PosixError(ELOOP) when the directory is a symbolic link; PosixError(ENOTDIR)
// when it is not a directory afterwards; PosixError for any other failure of
// chmod.
void CreateSharedUnixDir(const WideString& directory);

// Opens the shared file at `path` (system-call form) read-write, creating it
// when missing, and gives it mode 0666 (silently left when it belongs to
// another user, EPERM, or when it has more than one name). The descriptor is
// close-on-exec and owned by the result. Raises PosixError:
// - EACCES when the file is not writable for us, after three attempts 1 ms
//   apart (its creator may still be widening its mode);
// - ELOOP for a symbolic link, EINVAL for anything that is not a regular
//   file;
// - the errno of open, fstat or fchmod for any other failure.
ScopedDescriptor CreateSharedUnixFile(const NarrowString& path);

}  // namespace ka::tav::osdep
