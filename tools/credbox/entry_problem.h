// Why the library leaves a stored entry out, in words.
//
// The library reports a stored entry that does not load with a raw status
// on its own output, or not at all. The tool examines the entry's files the
// way the library loads them and names what is wrong: a companion that is
// missing, a certificate file that is not a certificate, a trusted one that
// is not a CA, a key file that holds no key, a stored password that does
// not decrypt the key, a key that belongs to another certificate (one that
// was swapped).
//
// Errors: none; a file that cannot be read is a finding. Not thread-safe
// (OpenSSL's error queue of the calling thread is cleared).
#pragma once

#include <string>

#include "tools/credbox/store_entries.h"

namespace ka::credbox::cli {

// One line naming the file and what is wrong with it; empty when the tool
// finds nothing that stops the load. `entry.missingCompanions` is taken as
// it was read.
std::string LoadProblem(const StoredEntry& entry);

}  // namespace ka::credbox::cli
