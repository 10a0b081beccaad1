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
// before the directory was read, and lists again unless the directory still
// has that identity, had settled before it was examined (ChangedBefore), and
// the process has the same effective user and group and the same global
// collation and character-type locale (which order and convert the names).
//
// While a ChangeWatch (store/change_watch.h) vouches that nothing but its
// expected names changed, the kept listing is mended for those names
// instead of being made again.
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

#include "store/change_watch.h"
#include "store/file_identity.h"
#include "tav/string_base.h"

namespace ka::credbox {

struct ListedFile {
  tav::NarrowString path;
  tav::WideString wide;  // empty for a plain ASCII path
  // The companions of a client certificate; empty for other suffixes.
  tav::NarrowString keyPath;
  tav::NarrowString passwordPath;
};

// One change made to a kept listing: the entry at `index` was inserted or
// removed (indexes as they were when the change was made).
struct ListingEdit {
  size_t index;
  bool inserted;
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
  // `watch` is the population's watch when it answered Quiet, else null.
  const std::vector<ListedFile>& List(const tav::NarrowString& directory, const char* suffix,
                                      const timespec& start, const ChangeWatch* watch = nullptr);

  // Counts the changes of the kept listing: equal after two calls when the
  // second gave the same listing as the first.
  uint64_t Version() const { return version_; }

  // The changes made to the kept listing since the last call, in the order
  // made, for a caller that keeps a vector parallel to it: applying them to
  // that vector keeps it parallel. False when the listing was made afresh
  // since (the caller must start over); `edits` is cleared first.
  bool TakeEdits(std::vector<ListingEdit>& edits);

  // The index of `path` in the kept listing, found as Mend finds names;
  // false when it is not listed.
  bool IndexOf(const char* path, size_t& index) const;

private:
  // Brings the kept listing up to date for the expected names; false when
  // one of them cannot be judged so.
  bool Mend(const ChangeWatch& watch);

  // The kept listing was right at the last call.
  bool listed_ = false;
  // It may be reused on the identity of the directory alone.
  bool valid_ = false;
  tav::NarrowString directory_;
  std::string suffix_;
  std::string locale_;
  uid_t user_ = 0;
  gid_t group_ = 0;
  FileIdentity identity_;
  std::vector<ListedFile> files_;
  uint64_t version_ = 0;
  // What TakeEdits gives next.
  std::vector<ListingEdit> edits_;
  bool listedAfresh_ = true;
};

}  // namespace ka::credbox
