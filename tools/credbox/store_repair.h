// credbox check --repair: putting right what a killed process or a hand
// edit leaves in the store, under the store lock.
//
//   - The hash links of the trusted directory are made what the library
//     makes them: "%08x.%u" of each loaded CA's subject-name hash, numbered
//     from 0 in list order, skipping a number whose name a readable non-link
//     holds, each pointing at the CA's path. Links that differ are removed,
//     missing ones created; correct ones stay.
//   - Hidden files in the trusted and client directories (".<name>.partial"
//     of an interrupted import, or anything else hidden) are removed: the
//     library never loads them, and with the lock held no import is writing.
//   - Key and password files without their ".client.pem" are removed.
//
// Certificates themselves are never touched. Each change is listed; with
// `dryRun` the list is made and nothing changed.
//
// Errors: a change that fails ends the repair; `failure` then names it
// with the system's reason, and the changes before it are listed. The
// caller holds the repository's lock.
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

// Only the client directory's hidden files and orphaned key and password
// files: the secrets an import killed half-way leaves there.
RepairResult RemoveClientLeftovers(ICertificateRepository& repository);

}  // namespace ka::credbox::cli
