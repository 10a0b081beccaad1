/*
 * Checks parsing, formatting and expiry marking against tables of cases placed at the edges where
 * the outcome changes. The current time is a fixed number in each test, so the results do not
 * depend on the clock. Each loop streams its input into the expectation, so that a failure names
 * the row.
 */
#include "tools/credbox/validity.h"

#include <gtest/gtest.h>

namespace ka::credbox::cli {
namespace {

struct ParseCase {
  const char* text;
  std::optional<int64_t> seconds;
};

TEST(ValidityTest, ParsesTheStoresRfc3339Text) {
  // The accepted forms come first, then the refused ones. 2000-02-29 and 1900-02-29 together pin
  // the century rule: only a century divisible by 400 has a leap day.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-01-01T12:00:00Z", 1672574400},
      {"2023-01-01T12:00:00.5Z", 1672574400},
      {"2023-01-01T12:00:00+05:30", 1672574400 - 19800},
      {"2023-01-01T12:00:00-01:00", 1672574400 + 3600},
      {"2000-02-29T00:00:00Z", 951782400},
      // Beyond the 32-bit time_t of the target.
      {"2049-12-31T23:59:59Z", 2524607999},
      {"1950-01-01T00:00:00Z", -631152000},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-04-31T00:00:00Z", std::nullopt},
      {"2023-01-01T24:00:00Z", std::nullopt},
      {"2023-01-01T12:00:00", std::nullopt},
      {"2023-01-01T12:00:00.Z", std::nullopt},
      {"2023-01-01T12:00:00Zjunk", std::nullopt},
      {"2023-01-01T12:00:00+0530", std::nullopt},
      {"2023-1-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.seconds) << c.text;
}

TEST(ValidityTest, FormatsTheInverseOfParsing) {
  // -1 needs rounding down before the epoch, 951782400 is the leap day 2000-02-29, and 4107542400
  // is 2100-03-01, just after a February without one.
  for (int64_t seconds : {int64_t{0}, int64_t{-1}, int64_t{951782400}, int64_t{2524607999}, int64_t{4107542400}}) {
    std::string text = FormatUtc(seconds);
    EXPECT_EQ(ParseRfc3339(text), seconds) << text;
  }
  // Fixed texts are compared as well, because a round trip would also pass if both directions
  // shared the same error.
  EXPECT_EQ(FormatUtc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatUtc(2524607999), "2049-12-31T23:59:59Z");
}

struct MarkCase {
  // Added to a fixed `now` to form notAfter, so a row reads as a distance from the end of
  // validity.
  int64_t left;  // notAfter - now
  int64_t withinDays;
  Expiry state;
  int64_t daysLeft;
  const char* label;
};

TEST(ValidityTest, MarksExpiryAtItsBoundaries) {
  const int64_t day = kSecondsPerDay;
  // One second past the end already gives day -1, and a day and a second gives -2, which pins
  // rounding down. With a window of 0 days only the last valid second is expiring.
  const MarkCase cases[] = {
      {-1, 30, Expiry::kExpired, -1, "EXPIRED"},
      {-day - 1, 30, Expiry::kExpired, -2, "EXPIRED"},
      {0, 30, Expiry::kExpiring, 0, "EXPIRES WITHIN 1 DAY"},
      {day, 30, Expiry::kExpiring, 1, "EXPIRES IN 1 DAY"},
      {30 * day, 30, Expiry::kExpiring, 30, "EXPIRES IN 30 DAYS"},
      {30 * day + 1, 30, Expiry::kValid, 30, "valid"},
      {1, 0, Expiry::kValid, 0, "valid"},
      {0, 0, Expiry::kExpiring, 0, "EXPIRES WITHIN 1 DAY"},
  };
  const int64_t now = 1700000000;
  for (const MarkCase& c : cases) {
    ExpiryMark mark = MarkExpiry(now + c.left, now, c.withinDays);
    EXPECT_EQ(mark.state, c.state) << c.left << " within " << c.withinDays;
    EXPECT_EQ(mark.daysLeft, c.daysLeft) << c.left;
    EXPECT_EQ(ExpiryLabel(mark), c.label) << c.left;
  }
}

struct StartCase {
  const char* validFrom;
  const char* validTo;
  Expiry state;
};

TEST(ValidityTest, NotValidUntilItsStart) {
  // now is 2023-11-14T22:13:20Z.
  const StartCase cases[] = {
      {"2023-11-14T22:13:21Z", "2030-01-01T00:00:00Z", Expiry::kNotYetValid},  // one second early
      {"2023-11-14T22:13:20Z", "2030-01-01T00:00:00Z", Expiry::kValid},        // its first second
      {"2023-11-14T23:13:20+01:00", "2030-01-01T00:00:00Z", Expiry::kValid},   // same instant, offset
      {"garbage", "2030-01-01T00:00:00Z", Expiry::kValid},                     // start unreadable
      {"2024-01-01T00:00:00Z", "garbage", Expiry::kUnknown},
  };
  // The readable ends lie years ahead, well outside the 30-day window, so in those rows the start
  // alone decides the state.
  for (const StartCase& c : cases) {
    ExpiryMark mark = MarkValidity(c.validFrom, c.validTo, 1700000000, 30);
    EXPECT_EQ(mark.state, c.state) << c.validFrom;
  }
  // Starts one second after `now` and ends 40 days after it: the days count to the end although
  // the certificate has not started.
  ExpiryMark early = MarkValidity(1700000001, 1700000000 + 40 * kSecondsPerDay, 1700000000, 30);
  EXPECT_EQ(ExpiryLabel(early), "NOT YET VALID");
  EXPECT_STREQ(ExpiryName(early.state), "not_yet_valid");
  EXPECT_EQ(early.daysLeft, 40);
}

TEST(ValidityTest, UnreadableValidityIsUnknown) {
  ExpiryMark mark = MarkExpiry(std::string("garbage"), 0, 30);
  EXPECT_EQ(mark.state, Expiry::kUnknown);
  EXPECT_STREQ(ExpiryName(mark.state), "unknown");
  EXPECT_EQ(ExpiryLabel(mark), "unknown");
}

}  // namespace
}  // namespace ka::credbox::cli
