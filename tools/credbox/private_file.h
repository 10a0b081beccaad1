// Writing a file that holds a secret (the key password in a supplicant
// configuration).
//
// ReplaceWithPrivateFile writes the new content to a file created with mode
// 0600 beside the target (whatever the umask), flushes it, and renames it
// over the target, then flushes the directory: a reader sees the old file
// or the new one, never a part, and at no moment can another user read the
// content. A kill before the rename can leave the hidden file
// ".NAME.credbox-XXXXXX" of mode 0600 beside it; a power cut, the old file
// or the new one. A target that is a symbolic link is replaced, not
// followed.
//
// Errors: ToolError(kExitOutput) naming the file and the system's reason;
// the target is then unchanged. Reentrant.
#pragma once

#include <string>

namespace ka::credbox::cli {

void ReplaceWithPrivateFile(const std::string& path, const std::string& data);

// True when `fd` is a regular file that its group or others may read.
bool IsFileOthersCanRead(int fd);

}  // namespace ka::credbox::cli
