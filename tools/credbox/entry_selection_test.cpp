#include "tools/credbox/entry_selection.h"

#include <gtest/gtest.h>

#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

TEST(EntrySelectionTest, MatchesTypes) {
  EXPECT_TRUE(MatchesType(TypeFilter::kAny, kCertificateTypeTrusted));
  EXPECT_TRUE(MatchesType(TypeFilter::kAny, kCertificateTypeClient));
  EXPECT_TRUE(MatchesType(TypeFilter::kCa, kCertificateTypeTrusted));
  EXPECT_FALSE(MatchesType(TypeFilter::kCa, kCertificateTypeClient));
  EXPECT_TRUE(MatchesType(TypeFilter::kClient, kCertificateTypeClient));
  EXPECT_FALSE(MatchesType(TypeFilter::kClient, kCertificateTypeTrusted));
}

struct TimeCase {
  int64_t left;  // seconds from now to the end of validity
  int64_t days;
  bool within;
  bool expired;
};

TEST(EntrySelectionTest, PicksByTheEndOfValidityAtItsBoundaries) {
  const int64_t now = 1700000000, day = kSecondsPerDay;
  const TimeCase cases[] = {
      {-1, 0, true, true},           // one second past its end
      {0, 0, true, false},           // its last second
      {1, 0, false, false},
      {7 * day, 7, true, false},     // exactly DAYS ahead
      {7 * day + 1, 7, false, false},
      {-400 * day, 7, true, true},
  };
  for (const TimeCase& c : cases) {
    std::string validTo = FormatUtc(now + c.left);
    EXPECT_EQ(ExpiresWithin(validTo, now, c.days), c.within) << validTo << " within " << c.days;
    EXPECT_EQ(HasExpired(validTo, now), c.expired) << validTo;
  }
  // An end that cannot be read is never picked by time.
  EXPECT_FALSE(ExpiresWithin("", now, 100000));
  EXPECT_FALSE(HasExpired("not a time", now));
}

}  // namespace
}  // namespace ka::credbox::cli
