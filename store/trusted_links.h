// The hash links of the trusted directory, which make it usable as an
// OpenSSL CA directory (-CApath, X509_LOOKUP_hash_dir).
//
// Each CA certificate gets one symbolic link "%08x.%u" (its subject-name
// hash and a counter) whose target is the full path of its ".ca.pem" file.
// Certificates with the same hash are numbered from 0 in list order; a name
// that something other than a link already holds is skipped. The names, the
// wanted links and the changes are those of store/hash_links.h, which the
// credbox tool's repair shares.
//
// Errors: statuses of store/store_status.h. Nothing is thrown except by the
// string operations (and std::bad_alloc).
//
// Crash safety and full disks: a rebuild changes only the links that are
// not already right, in the order of store/hash_links.h: a new or changed
// link is made under a hidden name in the directory (".<link
// name>.pending") and renamed over its final name, a name is overwritten
// only while its old target has another name, and links that no
// certificate wants any longer are removed at the end. A process killed at
// any moment, or a step that fails for want of room, therefore leaves every
// CA that was linked before with a link (under its old or its new name),
// plus at most hidden pending links, which the next rebuild removes. The
// directory is flushed at the end, so that after a status of 0 the links
// survive a power cut.
//
// Thread-safety: the caller holds the store mutex, so that one process at a
// time rewrites the links.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "store/file_identity.h"
#include "store/hash_links.h"
#include "store/kacredbox.h"
#include "tav/string_base.h"

namespace ka::credbox {

// Makes the hash links of `directory` those of the certificates of
// [first, last) whose type is trusted. Only names of the hash-link form
// (eight lower-case hexadecimal digits, '.', decimal digits) that are
// symbolic links belong to the rebuild: every other entry stays, and a
// hash-link name that something else holds is skipped.
//   directory cannot be opened   "Failed to open directory %s\n"   -375100
//   directory cannot be read     nothing printed, no link changed  -375100
//   directory not writable       nothing printed, no link changed  -375100
//   a link cannot be made or a   nothing printed                   -375100,
//   stale one removed                                              after every link was handled
//   the directory flush fails    "Failed to flush directory %s: %s\n"  -375100
int32_t RebuildTrustedLinks(const tav::NarrowString& directory,
                            const tav::RefCountedPtr<ICertificateInfo>* first,
                            const tav::RefCountedPtr<ICertificateInfo>* last);

// A link that does not resolve stops the lookup of older OpenSSL releases
// (3.0.19 among them; later ones pass over it): the names of its hash
// after it are not tried. So such a link is only ever the last of its
// hash's numbers: an import links its CA there before the file gets its
// name (LinkAhead), and a removal makes its CA's link the last before the
// file goes (LinkLastOfItsHash). A link left dangling by a process killed
// in between is thus the last too, and hides no other.

// Links a CA that is about to get its name in `directory` (its file is
// still hidden) under the first free name of `hash`, pointing at `target`,
// its final path: so it is never listed without a link, whatever stops the
// import. The name is the end of the hash's numbers, where a link that
// does not resolve yet hides no other; the rebuild that follows the import
// moves it into list order. A link whose target is missing (an import cut
// short left it) counts as free and is replaced. `link` names the new link.
//   no link can be made   nothing printed   -375100
int32_t LinkAhead(const tav::NarrowString& directory, uint32_t hash, const tav::NarrowString& target,
                  tav::NarrowString& link);

// Before the listed CA `ca` loses its file: makes the links of `directory`
// those of the list [first, last) with `ca` moved behind every other CA,
// so that its link is the last of its hash's numbers and the others keep
// list order below it (from "<hash>.0" on `ca`, a cycle that the changes
// of store/hash_links.h turn by exchanges, every CA linked throughout).
// The rebuild after the removal then has only that link to drop. The
// directory is not flushed: the rebuild after the removal flushes once,
// and the journal commits the changes of one directory in order, these
// before the file's removal.
//   statuses those of RebuildTrustedLinks, without its flush; nothing printed
int32_t LinkLastOfItsHash(const tav::NarrowString& directory, const tav::RefCountedPtr<ICertificateInfo>* first,
                          const tav::RefCountedPtr<ICertificateInfo>* last,
                          const tav::RefCountedPtr<ICertificateInfo>& ca);

// RebuildTrustedLinks for one process's repository, which remembers what
// its last rebuild read. It reuses that instead of reading the directory
// and every link in it only while the directory, examined by its path,
// keeps the identity (store/file_identity.h: device, inode, modification
// and change time) that it had when that rebuild began, had settled before
// that rebuild's tick, and still had when that rebuild ended with every
// link right and nothing changed. Every other rebuild reads the directory.
// The links it changes, the order of the changes, the flush and the
// statuses are those of RebuildTrustedLinks.
class TrustedLinkKeeper {
public:
  int32_t Rebuild(const tav::NarrowString& directory, const tav::RefCountedPtr<ICertificateInfo>* first,
                  const tav::RefCountedPtr<ICertificateInfo>* last);

private:
  bool known_ = false;
  std::string directory_;
  FileIdentity identity_;
  uid_t user_ = 0;
  gid_t group_ = 0;
  TrustedLinkState state_;
};

}  // namespace ka::credbox
