// Whether anything happened in the store's directories since the last
// population of this process, told by the kernel (inotify) instead of by
// examining every stored file.
//
// A watch on each directory reports every entry created, removed, renamed,
// written or changed in its attributes through that directory, by any
// process. Quiet drains the reports and answers true only when both
// directories were watched all the time since the last call and nothing
// was reported but events on names announced with Expect (the files this
// process has just written itself, which the population examines anyway)
// and on names that no population reads (hash links, hidden ".partial" and
// ".pending" names: anything not ending in ".ca.pem", ".client.pem",
// ".key.pem" or ".password").
// The population drains before it examines anything, so a change made after
// an examination is always reported to the next one.
//
// What the watch does not see, and the stat examination would: a file
// written through a hard link in another directory. Neither sees writes
// through a shared memory map in time (store/file_identity.h). Quiet
// answers false, and the population examines every file, whenever the
// watch cannot be set up (no inotify, no watches left), lost reports (the
// queue overflowed), the directories were removed, renamed or are other
// paths now, or the process is a child that inherited the watch of its
// parent (it sets up its own, leaving the parent's reports alone).
//
// Besides, the watch keeps a log of the other names (links, hidden names)
// reported in each directory, expected or not, so that a caller that keeps
// its own picture of them (the hash links, the leftovers of killed imports)
// needs to look again only at those names: ChangedSince.
//
// Errors: none raised but std::bad_alloc. Thread-safety: one thread at a
// time (the repository uses it under the store mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "tav/osdep/scoped_handles.h"
#include "tav/string_base.h"

namespace ka::credbox {

class ChangeWatch {
public:
  // True when nothing but expected names changed in `first` and `second`
  // (directory paths ending with '/') since the last call; starts watching
  // them when not watching them yet (and answers false then).
  bool Quiet(const tav::NarrowString& first, const tav::NarrowString& second);

  // `path` (a file directly in a watched directory) may change before the
  // next Quiet without making it false.
  void Expect(const tav::NarrowString& path);

  // True when `path` was expected before the last Quiet: the population
  // examines it afresh.
  bool WasExpected(const tav::NarrowString& path) const;
  const std::unordered_set<std::string>& Expected() const { return wasExpected_; }

  // A point in the log of one directory's other names; a default Mark
  // stands for none.
  struct Mark {
    uint64_t epoch = 0;
    uint64_t serial = 0;
  };

  // Reads the pending reports, then moves `mark` to the present point of
  // the log of `directory` (one of the two watched paths). True, with the
  // names (without the directory, each once) that are no stored file's and
  // were reported since `mark` in any way, by this process or another, when
  // the watch has stood for every change of the directory since: the same
  // watch of this process ran all the time, lost no report and the log
  // still reaches back to `mark`. False otherwise (no mark yet, the watch
  // was set up anew or lost track, the directory itself changed its
  // attributes, or a path that is not watched): the caller reads the whole
  // directory; `mark` is valid then only while the watch runs.
  bool ChangedSince(const tav::NarrowString& directory, Mark& mark, std::vector<std::string>& names);

private:
  // The other names reported in one directory; serial numbers count them
  // from the start of the watch. An empty name stands for a change of the
  // directory itself.
  struct NameLog {
    std::deque<std::string> names;
    uint64_t first = 0;  // serial of names.front()
  };

  bool Watching() const;
  bool Start(const tav::NarrowString& first, const tav::NarrowString& second);
  // Reads every pending report; a stored file's name that is not in
  // `expected` marks the directories changed.
  void Drain(const std::unordered_set<std::string>& expected);
  void Log(int directory, const char* name);

  tav::osdep::ScopedFd descriptor_;
  pid_t owner_ = 0;
  int firstWatch_ = -1;
  int secondWatch_ = -1;
  std::string first_;
  std::string second_;
  std::unordered_set<std::string> expected_;
  std::unordered_set<std::string> wasExpected_;
  // What the reports drained since the last Quiet said.
  bool changed_ = false;
  bool lost_ = false;
  // Counts the watches set up; 0 is no watch.
  uint64_t epoch_ = 0;
  NameLog logs_[2];
};

}  // namespace ka::credbox
