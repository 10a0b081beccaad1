/*
 * Picks entries by kind or by end of validity; both time checks leave the reading of the date to
 * MarkExpiry.
 */
#include "tools/credbox/entry_selection.h"

#include "tools/credbox/validity.h"

namespace ka::credbox::cli {

bool MatchesType(TypeFilter filter, CertificateType type) {
  switch (filter) {
    case TypeFilter::kAny: return true;
    case TypeFilter::kCa: return type == kCertificateTypeTrusted;
    case TypeFilter::kClient: return type == kCertificateTypeClient;
  }
  return false;
}

bool ExpiresWithin(const std::string& validTo, int64_t now, int64_t days) {
  Expiry state = MarkExpiry(validTo, now, days).state;
  return state == Expiry::kExpired || state == Expiry::kExpiring;
}

bool HasExpired(const std::string& validTo, int64_t now) {
  // With zero days, an end equal to now counts as expiring, not expired.
  return MarkExpiry(validTo, now, 0).state == Expiry::kExpired;
}

}  // namespace ka::credbox::cli
