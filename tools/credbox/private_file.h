// Writing an output file whole (-o FILE), in particular one that holds a
// secret (the key password in a supplicant configuration, a key in a
// PKCS#12 bundle).
//
// ReplaceWithFile writes the new content to a file created with mode 0600
// beside the target, flushes it, gives it its mode and renames it over the
// target, then flushes the directory: a reader sees the old file or the new
// one, never a part. ReplaceWithPrivateFile keeps mode 0600 (whatever the
// umask), so that at no moment can another user read the content. A kill before the rename can leave the hidden file
// ".NAME.credbox-XXXXXX" of mode 0600 beside it; a power cut, the old file
// or the new one. A target that is a symbolic link is replaced, not
// followed.
//
// Errors: ToolError(kExitOutput) naming the file and the system's reason;
// the target is then unchanged. Reentrant.
#pragma once

#include <string>
#include <sys/types.h>

namespace ka::credbox::cli {

void ReplaceWithFile(const std::string& path, const std::string& data, mode_t mode);
inline void ReplaceWithPrivateFile(const std::string& path, const std::string& data) {
  ReplaceWithFile(path, data, 0600);
}

// The mode a shell redirect gives a new file: 0666 less the umask.
mode_t RedirectMode();

// True when `fd` is a regular file that its group or others may read.
bool IsFileOthersCanRead(int fd);

}  // namespace ka::credbox::cli
