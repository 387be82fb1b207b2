// The tool's JSON strings: escapes, and bytes that are not UTF-8 replaced by U+FFFD one by one.

#include <gtest/gtest.h>

#include "json.h"

namespace {

// Feeds each text to the JSON writer as a single value and compares the whole output byte for
// byte, with one parameterised test run per table row.
struct Case {
  const char* what;
  std::string text;
  std::string json;  // the string as written, quotes included
};

// GoogleTest finds this by argument lookup and prints the description instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Must stay above kCases, whose rows are built from it during static initialisation in order of
// definition.
const std::string kBad = "\xef\xbf\xbd";  // U+FFFD

// An invalid sequence costs one replacement per byte: the surrogate ED A0 80 gives three. In the
// row cut by a quote, only E2 is replaced and the quote is still escaped.
const Case kCases[] = {
    {"plain text", "a b", "\"a b\""},
    {"quote, backslash and a control character", "\"\\\n", "\"\\\"\\\\\\u000a\""},
    {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"the last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"a Latin-1 byte", "caf\xe9.png", "\"caf" + kBad + ".png\""},
    {"a stray continuation byte", "a\x80z", "\"a" + kBad + "z\""},
    {"an overlong slash", "\xc0\xaf", "\"" + kBad + kBad + "\""},
    {"an overlong three-byte form", "\xe0\x80\xaf", "\"" + kBad + kBad + kBad + "\""},
    {"a surrogate", "\xed\xa0\x80", "\"" + kBad + kBad + kBad + "\""},
    {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", "\"" + kBad + kBad + kBad + kBad + "\""},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\"" + kBad + kBad + kBad + kBad + "\""},
    {"0xFF", "\xff", "\"" + kBad + "\""},
    {"a sequence cut by the end", "x\xe2\x82", "\"x" + kBad + kBad + "\""},
    {"a sequence cut by a quote", "\xe2\"", "\"" + kBad + "\\\"\""},
};

class JsonString : public ::testing::TestWithParam<Case> {};

TEST_P(JsonString, IsWrittenAsUtf8) {
  const Case& c = GetParam();
  korvane_tool::Json json;
  json.value(c.text);
  EXPECT_EQ(json.str(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Tool, JsonString, ::testing::ValuesIn(kCases));

}  // namespace
