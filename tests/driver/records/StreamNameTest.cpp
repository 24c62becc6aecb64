// StreamName turns an untrusted ":NAME:$DATA" record name into a file or
// attribute name, so besides decoding it must refuse everything that could
// escape or confuse the target's name, and say where.
#include <gtest/gtest.h>

#include <string>

#include "driver/records/StreamName.h"
#include "tests/driver/records/ByteBuilder.h"

namespace {

// Far above any decoded name below, so only the cases that pass a small limit exercise the length
// check.
constexpr size_t kNoLimit = 1000;

// Each UTF-16 unit becomes two bytes, so a unit at index i starts at byte 2*i; the expected
// offsets below are counted this way, e.g. ":a:$DATA" is 8 units, 16 bytes.
std::string utf16(const std::u16string& text) { return ByteBuilder().utf16(text).str(); }

TEST(StreamName, DecodesNameToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    size_t limit;
    std::string out;
  };
  // The limit counts UTF-8 bytes of the decoded name and is inclusive: "éab" is 2+1+1 = 4 bytes
  // and passes at limit 4.
  const Case cases[] = {
      {"ASCII with dot and space", u":Zone.Identifier x:$DATA", kNoLimit, "Zone.Identifier x"},
      {"two- and three-byte UTF-8", u":\u00e9\u20ac:$DATA", kNoLimit, "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", u":\xD83D\xDE00:$DATA", kNoLimit, "\xF0\x9F\x98\x80"},
      {"exactly at the limit", u":\u00e9ab:$DATA", 4,
       "\xC3\xA9"
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamName name;
    // Stops the case on refusal, so name() is never compared after a failed parse, and prints the
    // reason.
    ASSERT_TRUE(name.parse(utf16(c.in), c.limit)) << name.error();
    EXPECT_EQ(name.name(), c.out);
    // A successful parse leaves no error text behind.
    EXPECT_EQ(name.error(), "");
  }
}

TEST(StreamName, RefusesMalformedOrUnsafeNamesAndSaysWhere) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    size_t offset;
    const char* says;
  };
  const Case cases[] = {
      {"odd byte length", utf16(u":a:$DATA") + "x", kNoLimit, 16, "odd length 17"},
      {"empty", "", kNoLimit, 0, "does not begin with ':'"},
      {"no leading colon", utf16(u"a:$DATA"), kNoLimit, 0, "does not begin with ':'"},
      {"no stream type", utf16(u":a"), kNoLimit, 4, "no stream type"},
      {"type alone", utf16(u":$DATA"), kNoLimit, 12, "no stream type"},
      {"other stream type", utf16(u":a:$INDEX_ALLOCATION"), kNoLimit, 4,
       "not $DATA: \"$INDEX_ALLOCATION\""},
      {"type in lower case", utf16(u":a:$data"), kNoLimit, 4, "not $DATA"},
      {"type with a suffix", utf16(u":a:$DATAX"), kNoLimit, 4, "not $DATA"},
      {"empty name", utf16(u"::$DATA"), kNoLimit, 2, "empty"},
      {"lone high surrogate before the type", utf16(u":a\xD800:$DATA"), kNoLimit, 4,
       "unpaired surrogate U+D800"},
      {"lone low surrogate",
       utf16(u":\xDC00"
             u"b:$DATA"),
       kNoLimit, 2, "unpaired surrogate U+DC00"},
      {"high surrogate then a letter",
       utf16(u":\xD83D"
             u"a:$DATA"),
       kNoLimit, 2, "unpaired surrogate U+D83D"},
      {"NUL", utf16(std::u16string(u":a\0b:$DATA", 10)), kNoLimit, 4, "a NUL"},
      {"slash", utf16(u":a/b:$DATA"), kNoLimit, 4, "a '/'"},
      {"backslash", utf16(u":..\\b:$DATA"), kNoLimit, 6, "a '\\'"},
      {"colon inside", utf16(u":a:b:$DATA"), kNoLimit, 4, "a ':'"},
      {"one byte over the limit", utf16(u":abc:$DATA"), 2, 6, "longer than 2 bytes"},
      {"multi-byte character crosses the limit", utf16(u":a\u00e9:$DATA"), 2, 4,
       "longer than 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamName name;
    // A valid name parsed first lets the last check show that a refusal clears it rather than
    // keeping "ok".
    ASSERT_TRUE(name.parse(utf16(u":ok:$DATA"), kNoLimit));
    EXPECT_FALSE(name.parse(c.in, c.limit));
    EXPECT_EQ(name.errorOffset(), c.offset);
    EXPECT_NE(name.error().find(c.says), std::string::npos) << name.error();
    // rfind from position 0 returning 0 means the error text begins with "byte N: ", N being
    // errorOffset().
    EXPECT_EQ(name.error().rfind("byte " + std::to_string(c.offset) + ": ", 0), 0u) << name.error();
    EXPECT_EQ(name.name(), "") << "a refused name leaves no name from before";
  }
}

}  // namespace
