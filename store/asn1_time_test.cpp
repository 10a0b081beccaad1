// The time check and conversion, field by field at the edges of each range:
// a valid time comes back as GeneralizedTime text, anything else as null.
#include "store/asn1_time.h"

#include <gtest/gtest.h>
#include <string>

#include "store/openssl_handles.h"

namespace ka::credbox {
namespace {

constexpr int kUtc = V_ASN1_UTCTIME;
constexpr int kGeneralized = V_ASN1_GENERALIZEDTIME;

struct Case {
  int type;
  const char* text;
  const char* generalized;  // null: refused
};

void PrintTo(const Case& c, std::ostream* out) { *out << "type " << c.type << " \"" << c.text << "\""; }

class ToGeneralizedTimeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToGeneralizedTimeTest, ConvertsValidTimesAndRefusesTheRest) {
  const Case& c = GetParam();
  ScopedAsn1Time time(ASN1_STRING_type_new(c.type));
  ASSERT_TRUE(time);
  ASSERT_EQ(1, ASN1_STRING_set(time.get(), c.text, -1));
  ScopedAsn1GeneralizedTime result = ToGeneralizedTime(time.get());
  if (!c.generalized) {
    EXPECT_EQ(result, nullptr);
    return;
  }
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ASN1_STRING_type(result.get()), kGeneralized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(result.get())),
                        static_cast<size_t>(ASN1_STRING_length(result.get()))),
            c.generalized);
}

INSTANTIATE_TEST_SUITE_P(
    UtcTime, ToGeneralizedTimeTest,
    ::testing::Values(
        // The century: 50 and above lie in the 1900s.
        Case{kUtc, "000101000000Z", "20000101000000Z"}, Case{kUtc, "491231235959Z", "20491231235959Z"},
        Case{kUtc, "500101000000Z", "19500101000000Z"}, Case{kUtc, "991231235959Z", "19991231235959Z"},
        // Seconds may be left out before a zone only; the zone may be left out.
        Case{kUtc, "2301011200Z", "202301011200Z"}, Case{kUtc, "2301011200+0100", "202301011200+0100"},
        Case{kUtc, "2301011200", nullptr}, Case{kUtc, "230101120000", "20230101120000"},
        // Zone offsets at their edges.
        Case{kUtc, "230101120000+1259", "20230101120000+1259"}, Case{kUtc, "230101120000-0000", "20230101120000-0000"},
        Case{kUtc, "230101120000+1300", nullptr}, Case{kUtc, "230101120000+0060", nullptr},
        Case{kUtc, "230101120000+01", nullptr}, Case{kUtc, "230101120000+01000", nullptr},
        // Each field one past its range.
        Case{kUtc, "230001120000Z", nullptr}, Case{kUtc, "231301120000Z", nullptr},
        Case{kUtc, "230100120000Z", nullptr}, Case{kUtc, "230132120000Z", nullptr},
        Case{kUtc, "230101240000Z", nullptr}, Case{kUtc, "230101126000Z", nullptr},
        Case{kUtc, "230101120060Z", nullptr},
        // Shape: too short, a fraction (GeneralizedTime only), junk, non-digits.
        Case{kUtc, "23010112Z", nullptr}, Case{kUtc, "", nullptr}, Case{kUtc, "230101120000.5Z", nullptr},
        Case{kUtc, "230101120000ZZ", nullptr}, Case{kUtc, "2301011200x0Z", nullptr},
        Case{kUtc, "2301011200 0Z", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    GeneralizedTime, ToGeneralizedTimeTest,
    ::testing::Values(
        // Copied unchanged: fraction, zone offset and a missing zone stay.
        Case{kGeneralized, "20230101120000Z", "20230101120000Z"},
        Case{kGeneralized, "20230101120000.5Z", "20230101120000.5Z"},
        Case{kGeneralized, "20230101120000.000001+0530", "20230101120000.000001+0530"},
        Case{kGeneralized, "20230101120000", "20230101120000"},
        Case{kGeneralized, "202301011200Z", "202301011200Z"},
        Case{kGeneralized, "00000101000000Z", "00000101000000Z"},
        Case{kGeneralized, "99991231235959Z", "99991231235959Z"},
        Case{kGeneralized, "20230101120000.Z", nullptr}, Case{kGeneralized, "20230101120000.5.5Z", nullptr},
        Case{kGeneralized, "20231301120000Z", nullptr}, Case{kGeneralized, "20230100120000Z", nullptr},
        Case{kGeneralized, "20230101240000Z", nullptr}, Case{kGeneralized, "20230101120060Z", nullptr},
        Case{kGeneralized, "20230101120000+1300", nullptr}, Case{kGeneralized, "20230101120000Zjunk", nullptr},
        Case{kGeneralized, "202301011200", nullptr}, Case{kGeneralized, "2023010112", nullptr}));

INSTANTIATE_TEST_SUITE_P(OtherTypes, ToGeneralizedTimeTest,
                         ::testing::Values(Case{V_ASN1_OCTET_STRING, "20230101120000Z", nullptr},
                                           Case{V_ASN1_IA5STRING, "230101120000Z", nullptr}));

}  // namespace
}  // namespace ka::credbox
