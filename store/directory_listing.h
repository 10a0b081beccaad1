// The certificate files of one store directory, as a population lists them,
// and the last listing kept for reuse while the directory is unchanged.
//
// A listing holds the entries whose names end with the suffix, as the
// wildcard listing "<directory>*<suffix>" gave them: names beginning with
// '.' left out, entries of every kind, full paths in strcoll order, nothing
// for a directory that cannot be read. Paths are plain narrow text; a path
// that is not plain ASCII takes the round trip through wide text that the
// listing always gave it.
//
// Reuse: a directory's modification and change times move with every
// entry created, removed or renamed in it. DirectoryListing keeps its last
// listing with the identity of the directory (store/file_identity.h) taken
// by its path before the directory was read, and lists again unless the
// directory, examined by its path at each call, still has that identity,
// had settled before it was examined (ChangedBefore), and the process has
// the same effective user and group and the same global collation and
// character-type locale (which order and convert the names). A directory
// replaced, mounted over or reached through a retargeted link has another
// device or inode; one changed in place has other times.
//
// Errors: std::bad_alloc, and what FindFiles raises for a directory path
// that is not plain ASCII. Thread-safety: a DirectoryListing belongs to one
// thread at a time (the repository uses it under the store mutex).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "store/file_identity.h"
#include "tav/string_base.h"

namespace ka::credbox {

struct ListedFile {
  tav::NarrowString path;
  tav::WideString wide;  // empty for a plain ASCII path
  // The companions of a client certificate; empty for other suffixes.
  tav::NarrowString keyPath;
  tav::NarrowString passwordPath;
  // Where the names begin in all three paths: NameOffset in the listed
  // directory when each of them is that directory followed by a name, else
  // 0. Lets a DirectoryExaminer of that directory skip its check of them.
  uint32_t nameAt = 0;
};

// The wide form of a listed path, as the listing gave it.
tav::WideString Wide(const ListedFile& file);

// Lists `directory` (ending with '/') afresh.
std::vector<ListedFile> ListDirectory(const tav::NarrowString& directory, const char* suffix);

class DirectoryListing {
public:
  // The listing of `directory`, reused or made afresh; `start` is the tick
  // read before anything of this population was examined. The result stays
  // valid until the next call.
  const std::vector<ListedFile>& List(const tav::NarrowString& directory, const char* suffix,
                                      const timespec& start);

private:
  // The kept listing may be reused while the directory keeps `identity_`.
  bool valid_ = false;
  tav::NarrowString directory_;
  std::string suffix_;
  std::string locale_;
  uid_t user_ = 0;
  gid_t group_ = 0;
  FileIdentity identity_;
  std::vector<ListedFile> files_;
};

}  // namespace ka::credbox
