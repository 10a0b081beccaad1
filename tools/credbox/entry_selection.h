// Which stored certificates a command picks by their kind and validity:
// list --type and --expiring, remove --expired.
//
// The end of validity is the store's RFC 3339 text (validity.h); an entry
// whose end cannot be read is never picked by time. Reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "store/kacredbox.h"
#include "tools/credbox/command_line.h"

namespace ka::credbox::cli {

// kAny matches every type; kCa trusted certificates, kClient client ones.
bool MatchesType(TypeFilter filter, CertificateType type);

// Expired at `now`, or expiring within `days` days of it.
bool ExpiresWithin(const std::string& validTo, int64_t now, int64_t days);

// Past the last second of its validity at `now`.
bool HasExpired(const std::string& validTo, int64_t now);

}  // namespace ka::credbox::cli
