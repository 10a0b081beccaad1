// Validity times of certificates and the expiry mark of list, show and
// check.
//
// Times are seconds since the Unix epoch in 64 bits: the target's time_t
// has 32 bits, and certificates are commonly valid beyond 2038. Calendar
// arithmetic is done here (proleptic Gregorian, UTC) rather than with
// timegm, for the same reason. Every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ka::credbox::cli {

constexpr int64_t kSecondsPerDay = 86400;
// Certificates that expire within this many days are marked by default.
constexpr int64_t kDefaultExpiringDays = 30;

// Seconds since the epoch of a UTC calendar time; the fields are not
// checked.
int64_t SecondsFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// The RFC 3339 text of a time, in UTC: 2021-01-01T00:00:00Z.
std::string FormatUtc(int64_t seconds);

// The text the store gives for validity times: YYYY-MM-DDTHH:MM:SS, an
// optional fraction, and Z or an offset +hh:mm / -hh:mm. Empty when the text
// is not of that form or names an impossible date.
std::optional<int64_t> ParseRfc3339(const std::string& text);

// The current time.
int64_t CurrentTime();

enum class Expiry { kValid, kExpiring, kExpired, kNotYetValid, kUnknown };

struct ExpiryMark {
  Expiry state = Expiry::kUnknown;
  // Whole days until the end of validity, rounded down (negative once
  // expired); meaningless for kUnknown.
  int64_t daysLeft = 0;
};

// Expired once `now` is past `notAfter` (the last second of validity);
// expiring when `notAfter` is at most `withinDays` days ahead.
ExpiryMark MarkExpiry(int64_t notAfter, int64_t now, int64_t withinDays);
// The same for the RFC 3339 text of the store; kUnknown when it cannot be
// read.
ExpiryMark MarkExpiry(const std::string& validTo, int64_t now, int64_t withinDays);

// As MarkExpiry, but kNotYetValid while `now` is before `notBefore` (the
// days then count to the end of validity all the same).
ExpiryMark MarkValidity(int64_t notBefore, int64_t notAfter, int64_t now, int64_t withinDays);
// The same for the store's RFC 3339 texts; a start that cannot be read is
// taken as passed.
ExpiryMark MarkValidity(const std::string& validFrom, const std::string& validTo, int64_t now, int64_t withinDays);

// "valid", "expiring", "expired", "not_yet_valid" or "unknown".
const char* ExpiryName(Expiry state);
// The mark as the table shows it: "ok", "EXPIRES IN 5 DAYS", "EXPIRED",
// "NOT YET VALID".
std::string ExpiryLabel(const ExpiryMark& mark);

}  // namespace ka::credbox::cli
