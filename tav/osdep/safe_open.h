// Opening the library's own files, directories and sockets so that none of
// them lands on descriptor 0, 1 or 2.
//
// A process may start with standard input, output or error closed (a daemon,
// or "credbox list >&-"). The next descriptor the kernel hands out is then
// one of those numbers, and every printf of the process would write into
// whatever the library had opened there: a certificate, the mutex's backing
// file. So each open of the library goes through these helpers: a
// descriptor below 3 is moved to the lowest free one of 3 or above
// (F_DUPFD_CLOEXEC, so the moved one is close-on-exec) and the low one is
// closed again. Streams and directory streams are built on such a
// descriptor (open, then fdopen or fdopendir).
//
// Errors: each returns what its C library call returns on failure (-1 or
// null) with errno set; nothing is left open then. EINTR is retried, except
// for close. Thread-safety: as the underlying calls; another thread's open
// in the same moment may take a low number that this one just freed, which
// is that caller's affair.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/types.h>

namespace ka::tav::osdep {

// `fd` itself when it is -1 or 3 and above; otherwise a duplicate of it at 3
// or above, `fd` being closed (also when no descriptor is free: -1 then).
int MoveAboveStandardDescriptors(int fd);

// open(2).
int OpenDescriptor(const char* path, int flags, mode_t mode = 0);

// fopen(3) with the modes "r", "w", "a", each optionally followed by "+",
// "b", "x" (exclusive creation) and "e" (close-on-exec), in any order. New
// files get mode 0666 less the umask, as with fopen. EINVAL for another mode.
FILE* OpenStream(const char* path, const char* mode);

// opendir(3), close-on-exec.
DIR* OpenDirectoryStream(const char* path);

// socket(2).
int OpenSocket(int domain, int type, int protocol);

// mkostemp(3): the template's XXXXXX are replaced by the name of the new file.
int MakeTemporaryFile(char* pathTemplate, int flags);

}  // namespace ka::tav::osdep
