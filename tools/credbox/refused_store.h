// When the library refuses to open the store.
//
// The library raises while it loads the store when a client certificate
// lacks its key or its password file: it then loads nothing, and every
// command that goes through it would fail alike with the system's bare
// "No such file or directory". The tool reads the directories itself
// instead, finds the entries that stop the load, and names each file with
// the way out ('credbox remove ID', 'credbox check --repair'). list, remove
// and check go on from that reading without the library.
//
// The reading is made under the store lock, taken through the same named
// mutex as the library takes (ToolStoreLock). That lock must be given back
// before this process calls the library again: the library's own lock of
// the name, on a descriptor of its own, would wait for it forever.
//
// Errors: ReadRefusedStore and ToolStoreLock raise the mutex's PosixError
// when the lock cannot be had; nothing else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/credbox/store_check.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/store_repair.h"

namespace ka::tav::osdep {
class Mutex;
}  // namespace ka::tav::osdep

namespace ka::credbox::cli {

// Holds the store lock without the library (see above) for its lifetime.
class ToolStoreLock {
public:
  ToolStoreLock();
  ~ToolStoreLock();
  ToolStoreLock(const ToolStoreLock&) = delete;
  ToolStoreLock& operator=(const ToolStoreLock&) = delete;

private:
  std::unique_ptr<tav::osdep::Mutex> mutex_;
};

struct StoreRefusal {
  std::string libraryError;  // DescribeLibraryError of what the library raised
  StoreDirectories directories;
  std::vector<StoredEntry> entries;  // none loaded
  // The entries that stop the load: client certificates without a companion.
  std::vector<const StoredEntry*> Broken() const;
};

// Reads the store below `directories` under the tool's own store lock.
StoreRefusal ReadRefusedStore(const StoreDirectories& directories, const std::string& libraryError);

// "<file> has no <companion>" for one broken entry.
std::string MissingText(const StoredEntry& entry);

// One line: why the library refuses the store, naming each file, and what
// to do; the library's bare error when the tool finds no reason.
std::string RefusalText(const StoreRefusal& refusal);
// The same without its lead "the library does not load the store: ".
std::string RefusalReason(const StoreRefusal& refusal);

// check --repair in a refused store: every client certificate left
// without its key is removed with its password file, under the tool's own
// store lock, the certificate first (a kill in between leaves an orphaned
// password file, which the next repair removes). With `dryRun` the changes
// are only listed. A key cannot be made again; an entry whose password
// file alone is missing is left for 'credbox remove'.
RepairResult RemoveKeylessCertificates(const StoreRefusal& refusal, bool dryRun);

}  // namespace ka::credbox::cli
