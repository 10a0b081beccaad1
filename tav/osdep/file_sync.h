// Flushing files and directories to the storage device.
//
// Data that a program wrote sits in the page cache until the kernel writes
// it back; after a power cut a file written moments before may be empty or
// missing. fsync on a file puts its data and size on the device. A new name,
// a rename or an unlink is only durable once its directory has been flushed
// too, so a writer that must survive a power cut flushes the file before it
// gives it its final name, then flushes the directory.
//
// Paths are in their system-call form (NarrowString). Every call is repeated
// while it fails with EINTR; close is called once.
//
// Errors: PosixError, carrying the errno of the open or fsync that failed.
// Thread-safety: stateless.
#pragma once

#include "tav/string_base.h"

namespace ka::tav::osdep {

// fsync on an open descriptor.
void SyncDescriptor(int fd);

// Opens the regular file at `path` for reading (a symbolic link is refused
// with ELOOP) and flushes it. Linux writes back a file's dirty data through
// any descriptor of it, also a read-only one.
void SyncFile(const NarrowString& path);

// Opens the directory at `path` and flushes it: the entries created, renamed
// or removed in it are then on the device.
void SyncDirectory(const NarrowString& path);

}  // namespace ka::tav::osdep
