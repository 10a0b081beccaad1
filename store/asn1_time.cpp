/*
 * Checks the text of an ASN.1 time strictly from left to right and, when it passes, builds a
 * GeneralizedTime from the same characters. TimeText gives bounded access to the bytes;
 * ReadDateTime consumes the digit pairs through a shared position, and the two validators then
 * require the zone to end the text. ToGeneralizedTime picks the validator by ASN.1 type and adds a
 * century only to a UTCTime.
 */
#include "store/asn1_time.h"

#include <new>
#include <string>

namespace ka::credbox {

namespace {

// Borrows the bytes of the ASN1_TIME, which must outlive it and stay unmodified.
class TimeText {
public:
  explicit TimeText(const ASN1_TIME* time)
      : data_(ASN1_STRING_get0_data(time)), length_(ASN1_STRING_length(time)) {}

  // Past the end this gives '\0', neither digit nor zone sign, so the readers fail there without
  // bounds checks of their own.
  char At(int position) const { return position < length_ ? static_cast<char>(data_[position]) : '\0'; }
  bool IsDigit(int position) const { return At(position) >= '0' && At(position) <= '9'; }
  bool IsZoneStart(int position) const { return At(position) == 'Z' || At(position) == '+' || At(position) == '-'; }
  int Length() const { return length_; }

  // Two digits at `position` within [low, high]; advances past them.
  bool ReadPair(int& position, int low, int high) const {
    if (!IsDigit(position) || !IsDigit(position + 1)) return false;
    int value = (At(position) - '0') * 10 + (At(position + 1) - '0');
    position += 2;
    // The position has already moved even when the range check fails, so callers must give up on
    // false.
    return value >= low && value <= high;
  }

  // "Z", "+hhmm", "-hhmm" or nothing at `position`; true when the text ends
  // right after it.
  bool ReadZoneToEnd(int position) const {
    if (At(position) == 'Z') {
      ++position;
    } else if (At(position) == '+' || At(position) == '-') {
      ++position;
      if (position + 4 > length_ || !ReadPair(position, 0, 12) || !ReadPair(position, 0, 59)) return false;
    }
    return position == length_;
  }

private:
  const unsigned char* data_;
  int length_;
};

// The date and time fields, `yearPairs` two-digit year fields first; the
// seconds may be left out when a zone follows the minutes.
bool ReadDateTime(const TimeText& text, int yearPairs, int& position) {
  static const int kLow[] = {1, 1, 0, 0, 0};
  static const int kHigh[] = {12, 31, 23, 59, 59};
  for (int i = 0; i < yearPairs; ++i)
    if (!text.ReadPair(position, 0, 99)) return false;
  for (int i = 0; i < 5; ++i) {
    // Index 4 is the seconds; the position stays on the zone sign for ReadZoneToEnd.
    if (i == 4 && text.IsZoneStart(position)) return true;
    if (!text.ReadPair(position, kLow[i], kHigh[i])) return false;
  }
  return true;
}

bool IsValidUtcTime(const TimeText& text) {
  int position = 0;
  // Eleven characters is the shortest form, ten digits and "Z", as in "2301011200Z".
  return text.Length() >= 11 && ReadDateTime(text, 1, position) && text.ReadZoneToEnd(position);
}

bool IsValidGeneralizedTime(const TimeText& text) {
  int position = 0;
  if (text.Length() < 13 || !ReadDateTime(text, 2, position)) return false;
  // A fraction can only follow seconds: after the minutes, '.' is neither zone sign nor digit, so
  // ReadDateTime has already failed.
  if (text.At(position) == '.') {
    int digits = ++position;
    while (text.IsDigit(position)) ++position;
    if (position == digits) return false;
  }
  return text.ReadZoneToEnd(position);
}

}  // namespace

ScopedAsn1GeneralizedTime ToGeneralizedTime(const ASN1_TIME* time) {
  TimeText text(time);
  int type = ASN1_STRING_type(time);
  bool valid = (type == V_ASN1_UTCTIME && IsValidUtcTime(text)) ||
               (type == V_ASN1_GENERALIZEDTIME && IsValidGeneralizedTime(text));
  if (!valid) return nullptr;

  ScopedAsn1GeneralizedTime result(ASN1_GENERALIZEDTIME_new());
  if (!result) throw std::bad_alloc();
  std::string converted;
  // Validation guarantees a digit here: "491231235959Z" gets "20", "500101000000Z" gets "19".
  if (type == V_ASN1_UTCTIME) converted = text.At(0) >= '5' ? "19" : "20";
  converted.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                   static_cast<size_t>(text.Length()));
  if (ASN1_STRING_set(result.get(), converted.data(), static_cast<int>(converted.size())) != 1)
    throw std::bad_alloc();
  return result;
}

}  // namespace ka::credbox
