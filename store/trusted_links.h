// The hash links of the trusted directory, which make it usable as an
// OpenSSL CA directory (-CApath, X509_LOOKUP_hash_dir).
//
// Each CA certificate gets one symbolic link "%08x.%u" (its subject-name
// hash and a counter) whose target is the full path of its ".ca.pem" file.
// Certificates with the same hash are numbered from 0 in list order; a name
// that something other than a link already holds is skipped.
//
// Errors: statuses of store/store_status.h. Nothing is thrown except by the
// string operations (and std::bad_alloc).
//
// Thread-safety: the caller holds the store mutex, so that one process at a
// time rewrites the links.
#pragma once

#include <cstdint>

#include "store/kacredbox.h"
#include "tav/string_base.h"

namespace ka::credbox {

// Removes every symbolic link in `directory` (hidden names included; other
// entries stay), then links each certificate of [first, last) whose type is
// trusted.
//   directory cannot be opened   "Failed to open directory %s\n"   -375100
//   directory cannot be read     nothing printed, no link changed  -375100
//   a link cannot be created     nothing printed                   -375100,
//                                after every certificate was handled
int32_t RebuildTrustedLinks(const tav::NarrowString& directory,
                            const tav::RefCountedPtr<ICertificateInfo>* first,
                            const tav::RefCountedPtr<ICertificateInfo>* last);

}  // namespace ka::credbox
