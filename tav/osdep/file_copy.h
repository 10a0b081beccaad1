// Copying and moving files and directory trees, byte for byte.
//
// Paths must be absolute. Nothing of a source's mode, owner or times is
// copied: a new file gets 0600 less the umask, a new directory 0700 less the
// umask. None of these operations undoes what it did before a failure (a
// partly written destination stays), except MoveFile, which removes its copy
// when it cannot remove the source.
//
// Errors: InvalidArgument for a relative path; PosixError when a file cannot
// be opened; FileWriteFailed and FileReadFailed when copying fails; and the
// exceptions of the file-system operations they use (tav/osdep/file_system.h).
// Stateless; concurrent changes to the same paths are not locked against.
#pragma once

#include "tav/string_base.h"

namespace ka::tav::osdep {

// Copies the contents of `source` to `destination`. Without overwrite the
// destination is created exclusively: FileAlreadyExists when anything holds
// its name, which stays untouched. With overwrite an existing file is
// truncated and rewritten. The same path text for both does nothing (after
// the existence check without overwrite, which then raises).
void CopyFile(const WideString& source, const WideString& destination, bool overwrite);

// rename; across file systems a copy followed by removing the source. The
// same path text for both does nothing. PosixError when rename fails for
// another reason than EXDEV.
void MoveFile(const WideString& source, const WideString& destination);

// Copies the tree below `source` into `destination` (given in directory
// form when it has to be created), overwriting files of the same names.
// Names beginning with '.' are not copied, and directories that cannot be
// listed are copied empty. NonexistentException unless source is a directory.
void CopyDirectoryTree(const WideString& source, const WideString& destination);

}  // namespace ka::tav::osdep
