// credbox check --repair: putting right what a killed process or a hand
// edit leaves in the store, under the store lock.
//
//   - The hash links of the trusted directory are made what the library
//     makes them, by the library's own code (store/hash_links.h): the same
//     names ("%08x.%u" of each loaded CA's subject-name hash, numbered from
//     0 in list order, skipping a name that something other than a link
//     holds), the same links taken as the library's (symbolic links with
//     hash-link names; a stored CA that is itself a symbolic link is
//     none), and the same order of changes, which keeps every CA linked
//     at each of them: links are made, moved or swapped before stale ones
//     and ".<link>.pending" leftovers are removed.
//   - Key and password files without their ".client.pem" are removed.
//   - Key and password files that others than their owner may read or
//     write are made the owner's alone (mode 0600, as the library writes
//     them).
//
// Other hidden files stay: the library removes its own ".partial"
// leftovers when it opens the store, and anything else hidden is a
// person's (a ".keep"). Certificates themselves are never touched. Each
// change is listed; with `dryRun` the list is made and nothing changed.
//
// Errors: `failure` names the first change that failed, with the
// system's reason. The link changes go on after a failure as the library's
// do (each CA keeps its link); the companions are then left alone. The
// changes made are listed. The caller holds the repository's lock.
#pragma once

#include <string>
#include <vector>

#include "store/kacredbox.h"

namespace ka::credbox::cli {

struct RepairResult {
  std::vector<std::string> changes;  // "removed link ...", "would create link ..."
  std::string failure;               // empty, or why the last change failed
};

RepairResult RepairStore(ICertificateRepository& repository, bool dryRun);

// Only the first step: the hash links, after a trusted certificate was
// removed without the library.
RepairResult RepairLinks(ICertificateRepository& repository);

// Only the client directory's orphaned key and password files: the secrets
// an import killed half-way leaves there. Hidden files stay, as above.
RepairResult RemoveClientLeftovers(ICertificateRepository& repository);

}  // namespace ka::credbox::cli
