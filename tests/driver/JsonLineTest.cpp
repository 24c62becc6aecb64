// JsonLine must give valid JSON for any text a restore can report (file names
// hold any byte) and keep numbers exact.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "driver/cli/JsonLine.h"

namespace {

TEST(JsonLine, QuotesEveryTextAsValidJson) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each byte that cannot start or continue a valid sequence becomes one three-byte replacement
  // sequence of its own, so the cut two-byte tail gives two of them and the four-byte value above
  // the range gives four.
  const Case cases[] = {
      {"plain", "a/b.bws", "\"a/b.bws\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed, tab, return", "a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "\xC3\xA9:\xE2\x82\xAC:\xF0\x9F\x98\x80",
       "\"\xC3\xA9:\xE2\x82\xAC:\xF0\x9F\x98\x80\""},
      {"Latin-1 byte", "doc\xFF", "\"doc\xEF\xBF\xBD\""},
      {"cut sequence at the end", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"UTF-16 surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // Names the failing case, since every case runs in the one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonLine::quote(c.in), c.out);
  }
}

TEST(JsonLine, WritesFieldsInOrderWithExactNumbersAndNestedRecords) {
  JsonLine block;
  block.addUnsigned("offset", 4096).addUnsigned("length", 8);
  JsonLine line;
  line.addString("kind", "record")
      .addUnsigned("max", std::numeric_limits<uint64_t>::max())
      .addSigned("min", std::numeric_limits<int64_t>::min())
      .addReal("seconds", 0.25)
      .addReal("huge", 1e300)
      .addReal("nan", std::numeric_limits<double>::quiet_NaN())
      .addBool("ok", true)
      .addStrings("inputs", {"a", "b\""})
      .addObjects("blocks", {block, block})
      .addStrings("none", {});
  // Fields keep the order they were added in. The integer extremes come out digit for digit, 0.25
  // with six decimals, 1e300 with enough digits to read back exactly, NaN as null and an empty
  // list as []. The one block listed twice appears twice.
  EXPECT_EQ(line.text(),
            "{\"kind\":\"record\",\"max\":18446744073709551615,\"min\":-9223372036854775808,"
            "\"seconds\":0.250000,\"huge\":1.0000000000000001e+300,\"nan\":null,\"ok\":true,"
            "\"inputs\":[\"a\",\"b\\\"\"],\"blocks\":[{\"offset\":4096,\"length\":8},"
            "{\"offset\":4096,\"length\":8}],\"none\":[]}");
  EXPECT_EQ(JsonLine().text(), "{}");
  // addFields copies another line's fields in flat, without nesting them, and merging an empty
  // line adds no stray comma.
  EXPECT_EQ(JsonLine().addFields(block).addFields(JsonLine()).text(),
            "{\"offset\":4096,\"length\":8}");
}

}  // namespace
