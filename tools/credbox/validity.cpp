/*
 * Converts between RFC 3339 text and epoch seconds, and grades a validity period against a time
 * the caller supplies. ParseRfc3339 moves one position through the text with ReadNumber and
 * Expect, checks the ranges and passes the fields to SecondsFromCivil; FormatUtc runs the same day
 * arithmetic backwards. The text forms of MarkExpiry and MarkValidity parse first and then apply
 * the same comparisons as the numeric forms. ExpiryName and ExpiryLabel put the resulting mark
 * into words.
 */
#include "tools/credbox/validity.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace ka::credbox::cli {
namespace {

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `digits` decimal digits at text[position].
bool ReadNumber(const std::string& text, size_t& position, int digits, int& value) {
  // Checked up front so that the loop cannot run past the end. After a non-digit the position has
  // already moved, so a caller must give up on failure.
  if (position + static_cast<size_t>(digits) > text.size()) return false;
  value = 0;
  for (int i = 0; i < digits; ++i) {
    auto c = static_cast<unsigned char>(text[position++]);
    if (!std::isdigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Moves the position only on a match, which lets ParseRfc3339 try 'Z' and then look for a sign at
// the same place.
bool Expect(const std::string& text, size_t& position, char c) {
  if (position >= text.size() || text[position] != c) return false;
  ++position;
  return true;
}

}  // namespace

int64_t SecondsFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  // Days from 1970-01-01 of a civil date, counting eras of 400 years that
  // begin on 1 March so that the leap day comes last.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year 399 of that era.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m: 31
  // for April, 61 for May.
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  int64_t days = era * 146097 + dayOfEra - 719468;
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// Days are rounded down so that the second of the day is never negative: -1 becomes day -1, second
// 86399, which prints as 1969-12-31T23:59:59Z.
std::string FormatUtc(int64_t seconds) {
  // The inverse of SecondsFromCivil, with the same eras.
  int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  int64_t secondOfDay = seconds - days * kSecondsPerDay;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would give 400.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula: day 30 gives index 0 (31 March), day 31 gives index 1 (1 April).
  int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60));
  return text;
}

std::optional<int64_t> ParseRfc3339(const std::string& text) {
  size_t p = 0;
  int year, month, day, hour, minute, second;
  if (!ReadNumber(text, p, 4, year) || !Expect(text, p, '-') || !ReadNumber(text, p, 2, month) ||
      !Expect(text, p, '-') || !ReadNumber(text, p, 2, day) || !Expect(text, p, 'T') ||
      !ReadNumber(text, p, 2, hour) || !Expect(text, p, ':') || !ReadNumber(text, p, 2, minute) ||
      !Expect(text, p, ':') || !ReadNumber(text, p, 2, second))
    return std::nullopt;
  // The month is tested before DaysInMonth uses it. Second 60 is admitted for leap seconds and
  // counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  // A fraction of a second does not change the day; it is skipped.
  if (p < text.size() && text[p] == '.') {
    ++p;
    size_t digitsFrom = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
    if (p == digitsFrom) return std::nullopt;
  }
  int64_t offset = 0;
  if (Expect(text, p, 'Z')) {
    offset = 0;
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    int sign = text[p++] == '-' ? -1 : 1;
    int offsetHours, offsetMinutes;
    if (!ReadNumber(text, p, 2, offsetHours) || !Expect(text, p, ':') ||
        !ReadNumber(text, p, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
      return std::nullopt;
    // Local time ahead of UTC has a positive offset, which is subtracted below: 12:00:00+05:30
    // loses 19800 seconds and becomes 06:30:00Z.
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (p != text.size()) return std::nullopt;
  return SecondsFromCivil(year, month, day, hour, minute, second) - offset;
}

int64_t CurrentTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

ExpiryMark MarkExpiry(int64_t notAfter, int64_t now, int64_t withinDays) {
  ExpiryMark mark;
  int64_t left = notAfter - now;
  // Rounded down, also for negative values.
  mark.daysLeft = left >= 0 ? left / kSecondsPerDay : -((-left + kSecondsPerDay - 1) / kSecondsPerDay);
  // The state is decided on seconds, not on daysLeft: at 30 days and one second daysLeft is 30,
  // yet a 30-day window still gives kValid. With nothing left the last valid second is running, so
  // it is not expired.
  if (left < 0)
    mark.state = Expiry::kExpired;
  else if (left <= withinDays * kSecondsPerDay)
    mark.state = Expiry::kExpiring;
  else
    mark.state = Expiry::kValid;
  return mark;
}

ExpiryMark MarkExpiry(const std::string& validTo, int64_t now, int64_t withinDays) {
  std::optional<int64_t> notAfter = ParseRfc3339(validTo);
  return notAfter ? MarkExpiry(*notAfter, now, withinDays) : ExpiryMark{};
}

ExpiryMark MarkValidity(int64_t notBefore, int64_t notAfter, int64_t now, int64_t withinDays) {
  ExpiryMark mark = MarkExpiry(notAfter, now, withinDays);
  // Overrides whatever MarkExpiry found, even kExpired when the start lies after the end.
  if (now < notBefore) mark.state = Expiry::kNotYetValid;
  return mark;
}

ExpiryMark MarkValidity(const std::string& validFrom, const std::string& validTo, int64_t now, int64_t withinDays) {
  ExpiryMark mark = MarkExpiry(validTo, now, withinDays);
  std::optional<int64_t> notBefore = ParseRfc3339(validFrom);
  // An unreadable end stays kUnknown whatever the start says.
  if (mark.state != Expiry::kUnknown && notBefore && now < *notBefore) mark.state = Expiry::kNotYetValid;
  return mark;
}

const char* ExpiryName(Expiry state) {
  switch (state) {
    case Expiry::kValid: return "valid";
    case Expiry::kExpiring: return "expiring";
    case Expiry::kExpired: return "expired";
    case Expiry::kNotYetValid: return "not_yet_valid";
    case Expiry::kUnknown: break;
  }
  return "unknown";
}

std::string ExpiryLabel(const ExpiryMark& mark) {
  switch (mark.state) {
    case Expiry::kValid: return "valid";
    case Expiry::kExpired: return "EXPIRED";
    case Expiry::kNotYetValid: return "NOT YET VALID";
    case Expiry::kExpiring:
      // Covers 0 to 86399 seconds left, where rounding down would read "0 DAYS".
      if (mark.daysLeft == 0) return "EXPIRES WITHIN 1 DAY";
      return "EXPIRES IN " + std::to_string(mark.daysLeft) + (mark.daysLeft == 1 ? " DAY" : " DAYS");
    case Expiry::kUnknown: break;
  }
  return "unknown";
}

}  // namespace ka::credbox::cli
