#include "tools/credbox/text_output.h"

#include <gtest/gtest.h>

namespace ka::credbox::cli {
namespace {

struct EscapeCase {
  std::string text;
  std::string shown;
};

TEST(PrintableTest, EscapesWhatATerminalWouldObey) {
  const EscapeCase cases[] = {
      {"plain", "plain"},
      {"a\x1b[31mb\\", "a\\x1B[31mb\\x5C"},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\x92", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\x92"},
      // C1 controls, the first and the last, and CSI in between.
      {"\xC2\x80|\xC2\x9B|\xC2\x9F|\xC2\xA0", "\\u0080|\\u009B|\\u009F|\xC2\xA0"},
      // Bidirectional embeddings, overrides and isolates; their neighbours pass.
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", "\xE2\x80\xA9\\u202A\\u202E\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "\xE2\x81\xA5\\u2066\\u2069\xE2\x81\xAA"},
      // A lone C1 byte is a control to an 8-bit terminal; other stray bytes pass.
      {"a\x9B" "b\xE9\xFF", "a\\x9Bb\xE9\xFF"},
      // Overlong or cut sequences are not decoded into what they hide.
      {"\xC0\x9B", "\xC0\\x9B"},
      {"\xE2\x80", "\xE2\\x80"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace ka::credbox::cli
