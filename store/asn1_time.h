// ASN.1 validity times checked and converted to GeneralizedTime as the
// OpenSSL 1.0 series did it.
//
// OpenSSL 3.0's ASN1_TIME_to_generalizedtime goes through struct tm: it drops
// a fraction of a second, moves a zone offset into the time (...+0530 becomes
// ...063000Z) and refuses a GeneralizedTime without zone. The 1.0 series
// checked the text and then copied a GeneralizedTime unchanged and gave a
// UTCTime its century; the store's RFC 3339 texts depend on that, so the
// conversion is done here by the 1.0 rules:
//   UTCTime          YYMMDDhhmm[ss](Z|+hhmm|-hhmm|nothing)
//   GeneralizedTime  YYYYMMDDhhmm[ss][.d+](Z|+hhmm|-hhmm|nothing)
// Fields must be in range (month 1-12, day 1-31, hour 0-23, minute and second
// 0-59, offset hours 0-12 and minutes 0-59) and nothing may follow. A UTCTime
// whose year digits start with 5 or more lies in the 1900s, otherwise in the
// 2000s.
//
// Errors: null for a time that is not valid by these rules or of another
// ASN.1 type; std::bad_alloc when OpenSSL cannot allocate. Stateless and
// safe on any thread.
#pragma once

#include <openssl/asn1.h>

#include "store/openssl_handles.h"

namespace ka::credbox {

// The GeneralizedTime that the 1.0 series made of `time`, or null.
ScopedAsn1GeneralizedTime ToGeneralizedTime(const ASN1_TIME* time);

}  // namespace ka::credbox
