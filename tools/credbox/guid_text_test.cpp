#include "tools/credbox/guid_text.h"

#include <gtest/gtest.h>

#include "tav/string_base.h"

namespace ka::credbox::cli {
namespace {

constexpr uint8_t kNode[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};

TEST(GuidTextTest, FormatsFieldsInTheOrderOfTheStoresFileNames) {
  EXPECT_EQ(FormatGuid(tav::Guid()), "{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  EXPECT_EQ(FormatGuid(tav::Guid(0x0000ABCD, 0x0012, 0xF00D, 0x8A, 0x05, kNode)),
            "{0000ABCD-0012-F00D-8A05-0123456789AB}");
}

// The tool names files the way the library does; both must agree on every
// field, also where byte order could differ between the two.
TEST(GuidTextTest, AgreesWithTheLibrarysOwnTextForm) {
  const tav::Guid guids[] = {tav::Guid(), tav::Guid(0x12345678, 0x9ABC, 0xDEF0, 0x80, 0xFF, kNode),
                             tav::Guid(0xFFFFFFFF, 0, 0xFFFF, 0, 0x01, kNode)};
  for (const tav::Guid& guid : guids) {
    tav::NarrowString library(guid.ToString());
    std::string text = FormatGuid(guid);
    EXPECT_EQ(text, std::string(library.CStr(), library.Length()));
    tav::Guid parsed;
    ASSERT_TRUE(ParseGuid(text, parsed)) << text;
    EXPECT_TRUE(parsed == guid) << text;
  }
}

TEST(GuidTextTest, AcceptsLowerCaseDigits) {
  tav::Guid parsed;
  ASSERT_TRUE(ParseGuid("{0000abcd-0012-f00d-8a05-0123456789ab}", parsed));
  EXPECT_TRUE(parsed == tav::Guid(0x0000ABCD, 0x0012, 0xF00D, 0x8A, 0x05, kNode));
}

TEST(GuidTextTest, RejectsEverythingButTheExactForm) {
  const char* texts[] = {
      "",
      "5DCB1616-8ADE-4496-8D70-895D84034A17",     // no braces
      "{5DCB1616-8ADE-4496-8D70-895D84034A1}",    // one digit short
      "{5DCB1616-8ADE-4496-8D70-895D84034A177}",  // one digit more
      "{5DCB1616-8ADE-4496-8D708-95D84034A17}",   // dash moved
      "{5DCB1616-8ADE-4496-8D70-895D84034A1G}",   // not a digit
      "(5DCB1616-8ADE-4496-8D70-895D84034A17)",   // other brackets
      "{5DCB1616-8ADE-4496-8D70-895D84034A17)",   // closing brace alone wrong
      "(5DCB1616-8ADE-4496-8D70-895D84034A17}",   // opening brace alone wrong
      "{5DCB1616-8ADE-4496-8D70-895D84034A17 ",   // closing brace missing
      "{5DCB1616 8ADE-4496-8D70-895D84034A17}",   // space for a dash
  };
  for (const char* text : texts) {
    tav::Guid parsed(0x11111111, 1, 1, 1, 1, kNode);
    EXPECT_FALSE(ParseGuid(text, parsed)) << text;
    EXPECT_TRUE(parsed == tav::Guid(0x11111111, 1, 1, 1, 1, kNode)) << "changed by " << text;
  }
}

}  // namespace
}  // namespace ka::credbox::cli
