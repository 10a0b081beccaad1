// The directories a process finds through its environment, and its working
// directory.
//
// GetPublicAppDataDir and GetTempDir read the environment on every call: a
// missing (or, for the public directory, relative) value falls back to the
// default. A directory from the environment is used exactly as its bytes
// stand or not at all: a value that the locale's code set cannot represent
// would otherwise reach the file system changed ('?' for each such byte), so
// that processes in different locales would use different directories. The environment and the working directory belong to
// the whole process and are read without locking; ChangeCurrentDir changes
// the working directory of every thread.
//
// Temporary-file naming with tempnam is deliberately absent: a name that is
// chosen before the file is created can be taken by someone else in between.
// Create temporary files with mkstemp instead.
#pragma once

#include "tav/string_base.h"

namespace ka::tav::osdep {

// Reads the directory in the environment variable `variable`: false when it
// is unset or relative (not starting with '/'); otherwise true with the
// value, unchanged, in `path`. InvalidArgument2 naming the variable when the
// value's bytes do not convert to a path and back exactly in the locale's
// code set.
bool PathFromEnvironment(const char* variable, WideString& path);

// "KAPUBAPPDATADIR" when it is set and absolute, taken unchanged (no
// separator added or removed); otherwise "/var/local/vantree/".
// InvalidArgument2 as PathFromEnvironment.
WideString GetPublicAppDataDir();

// "TMPDIR" when it is set, unchanged even when empty or relative; else "/tmp".
WideString GetTempDir();

// The working directory; empty when it cannot be read.
WideString GetCurrentDir();

// "." gives GetCurrentDir(); anything else CombinePaths(GetCurrentDir(), path),
// so an absolute path comes back unchanged.
WideString MakeAbsolutePath(const WideString& path);

// Makes `path` the working directory and returns the previous one (read
// before the change). PosixError when chdir fails.
WideString ChangeCurrentDir(const WideString& path);

}  // namespace ka::tav::osdep
