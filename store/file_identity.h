// What tells a population that a stored file still holds what this process
// loaded from it earlier, without reading the file.
//
// A FileIdentity is the stat of a file (following links, as the loads do):
// device, inode, size, and modification and change time to the nanosecond.
// Any write, truncation, rename over the name, permission or owner change
// gives another identity, because the kernel sets the change time on each of
// them and a replaced file has another inode.
//
// One case is not seen by the fields alone: file times come from a clock
// that advances in ticks (the kernel's coarse clock, a few milliseconds; on
// some file systems whole seconds), so a file rewritten in place with the
// same size within the tick of its previous change keeps its identity.
// ChangedBefore guards against that: an identity is trusted only when the
// file's last change lies before `start`, the tick read (StartOfIdentityTick)
// before the file was examined. Any change after the examination then gets
// a later change time. A file changed in the tick in which it was examined
// is not trusted, so that a population loads it again next time.
//
// What remains: a system clock set backwards between two changes of a file;
// file systems that truncate times to steps between a nanosecond and a
// second (exFAT keeps 10 ms), where a change in the same step as the
// examination can go unseen; a writer that changes a file through a shared
// memory map, whose times the kernel updates late; a directory of the path
// renamed away and back while a population runs. Only the modification time
// can be set by programs, the change time cannot.
//
// Errors: ReadFileIdentity and DirectoryExaminer::Read return false with
// errno set and throw nothing (the examiner's constructor may throw
// std::bad_alloc). The functions are stateless and safe on any thread; an
// examiner belongs to one thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "tav/osdep/scoped_handles.h"
#include "tav/string_base.h"

namespace ka::credbox {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;

  // Inline: a population compares three identities for each certificate.
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds &&
           changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// stat of `path`; false (errno set) when the file cannot be examined.
bool ReadFileIdentity(const tav::NarrowString& path, FileIdentity& identity);

// Examines the files of one directory through a descriptor of it, which
// spares the kernel the walk along the whole path for each file (a store
// population examines every stored file). A path outside the directory,
// and every path when the directory cannot be opened, is examined by its
// full path. Should the directory be renamed or replaced meanwhile, the
// files are examined where the descriptor points, which at worst makes
// their identities differ next time.
class DirectoryExaminer {
public:
  // `directory` ends with '/'.
  explicit DirectoryExaminer(const tav::NarrowString& directory);

  // As ReadFileIdentity. `nameAt` spares the check of the path for a caller
  // that has made it already: NameOffset of `path` in this examiner's very
  // directory (as a listing of it records, ListedFile::nameAt); 0 to have the
  // path checked here.
  bool Read(const tav::NarrowString& path, FileIdentity& identity, uint32_t nameAt = 0) const;

private:
  tav::NarrowString directory_;
  tav::osdep::ScopedFd descriptor_;
};

// Where the name begins in `path` when `path` is `directory` (ending with
// '/') followed by a name without '/': the length of `directory`; 0 when it
// is not.
uint32_t NameOffset(const tav::NarrowString& directory, const tav::NarrowString& path);

// The present tick of the clock that file times come from. Read it before
// taking the identities that ChangedBefore judges.
timespec StartOfIdentityTick();

// True when the file's last change happened before `start`. A change time
// without a fraction of a second is taken to come from a file system that
// keeps whole seconds (or two): it must then be two seconds older.
bool ChangedBefore(const FileIdentity& identity, const timespec& start);

}  // namespace ka::credbox
