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
// Another user may have been there first, or may change things while we
// work, so a path is walked one component at a time from "/" with
// O_NOFOLLOW | O_DIRECTORY, each step after the first with openat relative
// to the descriptor of the step before, and:
// - a symbolic link anywhere along the path is refused (ELOOP);
// - a directory or file owned by a user other than root and the effective
//   user is refused (EPERM): its owner could swap what lies below it, or
//   could have linked anything there;
// - modes change only with fchmod on a descriptor that was checked;
// - a file that is not a regular file is refused (EINVAL), and a file with
//   more than one name (a hard link) is used without changing its mode.
//
// Errors: PosixError with the errno of the failing call or of the check
// above; InvalidArgument for a relative directory. Stateless; safe on any
// thread.
#pragma once

#include <sys/types.h>

#include "tav/osdep/close_descriptor.h"
#include "tav/string_base.h"

namespace ka::tav::osdep {

constexpr mode_t kSharedDirMode = 01777;
constexpr mode_t kSharedFileMode = 0666;

// The shared-file directory, as the environment gives it (no separator
// added). A value whose bytes the locale's code set cannot represent exactly
// is refused with InvalidArgument2 naming the variable, never used in a
// changed form; a relative one falls back to the default.
WideString GetSharedFileDir();

// Makes sure `directory` exists with mode 01777: missing directories along it
// are created with exactly that mode, and an existing last one is widened
// to it (left as it is when root owns it and we are not root). Returns a
// read-only descriptor of the directory, for opening files in it with
// CreateSharedUnixFileAt. PosixError as in the header comment, or for a
// failing mkdir, openat or fchmod.
ScopedDescriptor CreateSharedUnixDir(const WideString& directory);

// Opens the shared file `name` (one component) in the directory `directory`
// (a descriptor from CreateSharedUnixDir) read-write, creating it when
// missing, and gives it mode 0666 (left as it is when root owns it and we
// are not root, or when it has more than one name). The descriptor is
// close-on-exec and owned by the result. Raises PosixError:
// - EACCES when the file is not writable for us, after three attempts 1 ms
//   apart (its creator may still be widening its mode);
// - ELOOP for a symbolic link, EINVAL for anything that is not a regular
//   file, EPERM for a file that another user owns;
// - the errno of openat, fstat or fchmod for any other failure.
ScopedDescriptor CreateSharedUnixFileAt(int directory, const NarrowString& name);

// CreateSharedUnixFileAt for the file at `path` (system-call form, absolute),
// whose directory must exist: its directories are walked as above but
// neither created nor changed (ENOENT for a missing one).
ScopedDescriptor CreateSharedUnixFile(const NarrowString& path);

// Walks the existing absolute directory `path` (system-call form) as above,
// without creating or changing anything, and returns a read-only descriptor
// of it. For private directories as well: their files are then opened
// relative to the walked descriptor.
ScopedDescriptor OpenCheckedDirectory(const NarrowString& path);

// Whether a file or directory with this owner may be used: root's and the
// effective user's may, nobody else's.
bool IsTrustedOwner(uid_t owner);

}  // namespace ka::tav::osdep
