/*
 * Fills a party from X.509 names built in memory and compares all six of its attributes with the
 * expected ones. A table of names drives one parameterised test, while the untouched party and the
 * null name have tests of their own. Each test makes a fresh party and ends in the same
 * comparison, so a value in the wrong field shows as well as a missing one.
 */
#include "store/certificate_party.h"

#include <gtest/gtest.h>
#include <ostream>

#include <string>

#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using tav::RefCountedPtr;
using test::Name;

// The table fills this by position, so the member order is part of every case: CN, C, ST, L, O,
// OU. Members left out become "", which makes `{}` expect six empty fields.
struct Fields {
  std::string commonName, country, stateOrProvince, locality, organization, organizationalUnit;
};

// The getters return temporaries; each text is copied into a std::string before its temporary
// goes. The order must match Fields, since a swap would still compile.
Fields Read(const tCertificateParty& party) {
  return {party.GetCommonName().CStr(),   party.GetCountry().CStr(),      party.GetStateOrProvince().CStr(),
          party.GetLocality().CStr(),     party.GetOrganization().CStr(), party.GetOrganizationalUnit().CStr()};
}

// EXPECT rather than ASSERT, so one run reports every field that differs.
void ExpectFields(const Fields& expected, const tCertificateParty& party) {
  Fields actual = Read(party);
  EXPECT_EQ(expected.commonName, actual.commonName);
  EXPECT_EQ(expected.country, actual.country);
  EXPECT_EQ(expected.stateOrProvince, actual.stateOrProvince);
  EXPECT_EQ(expected.locality, actual.locality);
  EXPECT_EQ(expected.organization, actual.organization);
  EXPECT_EQ(expected.organizationalUnit, actual.organizationalUnit);
}

TEST(CertificatePartyTest, NewPartyIsEmptyAndHasNoInterfaceLibrary) {
  // The destructor is protected, so a party cannot stand on the stack.
  RefCountedPtr<tCertificateParty> party(new tCertificateParty());
  ExpectFields({}, *party);
  EXPECT_EQ(nullptr, party->GetInterfaceLibrary());
}

// The label becomes the test's name suffix, so it must be unique and hold only letters, digits or
// underscores.
struct NameCase {
  const char* label;
  Name name;
  Fields expected;
};

// GoogleTest would otherwise print the case's raw bytes, padding included.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SetFromNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SetFromNameTest, FillsEachFieldFromItsAttribute) {
  RefCountedPtr<tCertificateParty> party(new tCertificateParty());
  ScopedX509Name name = test::MakeName(GetParam().name);
  EXPECT_EQ(0, party->SetFromName(name.get()));
  ExpectFields(GetParam().expected, *party);
}

// Longer than the 1024-byte read buffer, which keeps 1023 bytes and the final NUL.
const std::string kLong(1500, 'x');

INSTANTIATE_TEST_SUITE_P(
    Names, SetFromNameTest,
    ::testing::Values(
        // Reverse order, so that a field read from the neighbouring
        // attribute (ST and L above all) shows.
        NameCase{"AllSixInReverseOrder",
                 {{"OU", "Unit"}, {"O", "Org"}, {"L", "Town"}, {"ST", "State"}, {"C", "DE"}, {"CN", "Name"}},
                 {"Name", "DE", "State", "Town", "Org", "Unit"}},
        NameCase{"CommonNameAndOrganizationOnly", {{"CN", "Device"}, {"O", "Org"}}, {"Device", "", "", "", "Org", ""}},
        NameCase{"RepeatedAttributeGivesTheFirst",
                 {{"CN", "Name"}, {"OU", "First"}, {"OU", "Second"}},
                 {"Name", "", "", "", "", "First"}},
        NameCase{"LongValueIsCutTo1023Bytes", {{"O", kLong}}, {"", "", "", "", std::string(1023, 'x'), ""}},
        NameCase{"BytesAreCopiedWithoutConversion", {{"L", "Z\xC3\xBCrich"}}, {"", "", "", "Z\xC3\xBCrich", "", ""}},
        NameCase{"NulByteEndsTheValue", {{"CN", std::string("ab\0cd", 5)}}, {"ab", "", "", "", "", ""}},
        NameCase{"OtherAttributesAreIgnored", {{"serialNumber", "123"}, {"emailAddress", "a@b"}}, {}},
        NameCase{"EmptyName", {}, {}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(CertificatePartyTest, NullNameGivesEmptyFields) {
  RefCountedPtr<tCertificateParty> party(new tCertificateParty());
  EXPECT_EQ(0, party->SetFromName(nullptr));
  ExpectFields({}, *party);
}

}  // namespace
}  // namespace ka::credbox
