#include "tools/credbox/json_writer.h"

#include <gtest/gtest.h>

namespace ka::credbox::cli {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string json;
};

// Certificate names are arbitrary bytes; every one must come out as valid
// UTF-8 JSON, with well-formed sequences unchanged.
TEST(JsonQuoteTest, EscapesWhatJsonRequiresAndKeepsOutputValidUtf8) {
  const QuoteCase cases[] = {
      {"plain", "KA Test CA", "\"KA Test CA\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line break and tab", "a\nb\tc", "\"a\\nb\\tc\""},
      {"control characters", std::string("\x01\x1b[0m\x7f", 6), "\"\\u0001\\u001B[0m\\u007F\""},
      {"embedded NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two-byte sequence", "Z\xC3\xBCrich", "\"Z\xC3\xBCrich\""},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"last code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"Latin-1 byte", "caf\xE9", "\"caf\\u00E9\""},
      {"lone continuation byte", "\x80", "\"\\u0080\""},
      {"overlong slash", "\xC0\xAF", "\"\\u00C0\\u00AF\""},
      {"overlong three-byte", "\xE0\x80\xAF", "\"\\u00E0\\u0080\\u00AF\""},
      {"surrogate", "\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},
      {"truncated at the end", "x\xE2\x82", "\"x\\u00E2\\u0082\""},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(JsonQuote(c.text), c.json) << c.name;
}

TEST(JsonWriterTest, PlacesCommasAndIndentsNestedValues) {
  JsonWriter json;
  json.BeginArray();
  json.BeginObject();
  json.Field("id", "x");
  json.Key("subject");
  json.BeginObject();
  json.Field("common_name", "CA");
  json.EndObject();
  json.Key("days_left");
  json.Null();
  json.Field("version", int64_t{-3});
  json.EndObject();
  json.BeginArray();
  json.EndArray();
  json.EndArray();
  EXPECT_EQ(json.Text(),
            "[\n"
            "  {\n"
            "    \"id\": \"x\",\n"
            "    \"subject\": {\n"
            "      \"common_name\": \"CA\"\n"
            "    },\n"
            "    \"days_left\": null,\n"
            "    \"version\": -3\n"
            "  },\n"
            "  []\n"
            "]\n");
}

TEST(JsonWriterTest, EmptyArrayIsOneToken) {
  JsonWriter json;
  json.BeginArray();
  json.EndArray();
  EXPECT_EQ(json.Text(), "[]\n");
}

}  // namespace
}  // namespace ka::credbox::cli
