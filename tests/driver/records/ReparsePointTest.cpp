// ReparsePoint must accept a reparse buffer only at the exact size ntfs-3g
// takes, and decode link and junction targets without reading outside their
// path buffer, however the name offsets lie.
#include <gtest/gtest.h>

#include <string>

#include "driver/records/ReparsePoint.h"
#include "tests/driver/records/ByteBuilder.h"

namespace {

// The deduplication tag has the high, Microsoft-owned bit set; the third-party tag has it clear,
// so its buffer carries a GUID.
constexpr uint32_t kTagDeduplication = 0x80000013;
constexpr uint32_t kThirdPartyTag = 0x00001234;

// A symbolic link (with flags) or mount point, substitute name first in the
// path buffer, print name after it.
ByteBuilder link(uint32_t tag, const std::u16string& substitute, const std::u16string& print,
                 uint32_t flags = 0) {
  // After the 8-byte header (tag, data length, reserved) come the substitute offset and length and
  // the print offset and length, with offsets counted from the path buffer; a symbolic link puts a
  // 4-byte flags field before that buffer.
  const bool symlink = tag == ReparsePoint::kTagSymbolicLink;
  const uint16_t subBytes = static_cast<uint16_t>(2 * substitute.size());
  const uint16_t printBytes = static_cast<uint16_t>(2 * print.size());
  ByteBuilder b;
  // The data length is written as 0 here and patched at the end, once the size is known.
  b.u32(tag).u16(0).u16(0);
  // Substitute name at offset 0, print name right after it at subBytes.
  b.u16(0).u16(subBytes).u16(subBytes).u16(printBytes);
  if (symlink) b.u32(flags);
  b.utf16(substitute).utf16(print);
  // For example, a symbolic link with "abc" twice is 8 + 12 + 12 = 32 bytes, data length 24.
  return b.setU16(4, static_cast<uint16_t>(b.size() - ReparsePoint::kHeaderSize));
}

TEST(ReparsePoint, DecodesLinkAndJunctionTargets) {
  struct Case {
    const char* name;
    ByteBuilder in;
    const char* tagName;
    std::string substitute;
    std::string target;
    bool relative;
  };
  // The print name in front of the substitute name.
  ByteBuilder swapped = link(ReparsePoint::kTagMountPoint, u"\\??\\D:\\x", u"D:\\x");
  swapped.setU16(8, 8).setU16(10, 8).setU16(12, 0);
  // Names come out as UTF-8 (é as C3 A9); target() is the print name, or the substitute name when
  // the print name is empty. Only the relative flag bit makes isRelative() true, so flags 2 does
  // not.
  const Case cases[] = {
      {"absolute symbolic link",
       link(ReparsePoint::kTagSymbolicLink, u"\\??\\C:\\Users\\\u00e9", u"C:\\Users\\\u00e9"),
       "symbolic link", "\\??\\C:\\Users\\\xC3\xA9", "C:\\Users\\\xC3\xA9", false},
      {"relative symbolic link without print name",
       link(ReparsePoint::kTagSymbolicLink, u"..\\t", u"", ReparsePoint::kSymbolicLinkRelative),
       "symbolic link", "..\\t", "..\\t", true},
      {"flags other than relative", link(ReparsePoint::kTagSymbolicLink, u"t", u"t", 2),
       "symbolic link", "t", "t", false},
      {"mount point", link(ReparsePoint::kTagMountPoint, u"\\??\\D:\\data\\", u"D:\\data\\"),
       "mount point", "\\??\\D:\\data\\", "D:\\data\\", false},
      {"names sharing bytes in either order", swapped, "mount point", "D:\\x", "\\??\\", false},
      {"unpaired surrogate listed as U+FFFD", link(ReparsePoint::kTagSymbolicLink, u"a\xD800", u""),
       "symbolic link", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReparsePoint rp;
    ASSERT_TRUE(rp.parse(c.in.str())) << rp.error();
    EXPECT_TRUE(rp.isMicrosoftTag());
    EXPECT_EQ(rp.tagName(), c.tagName);
    EXPECT_EQ(rp.guid(), "");
    ASSERT_TRUE(rp.hasTarget());
    EXPECT_EQ(rp.substituteName(), c.substitute);
    EXPECT_EQ(rp.target(), c.target);
    EXPECT_EQ(rp.isRelative(), c.relative);
  }
}

// A Microsoft tag other than link or mount point keeps its data undecoded and is named in hex. The
// third-party buffer has its 16-byte GUID after the header, and its data length of 2 counts only
// "xy", not the GUID.
TEST(ReparsePoint, KeepsOtherTagsUndecodedWithTheirGuid) {
  ByteBuilder microsoft;
  microsoft.u32(kTagDeduplication).u16(5).u16(0).bytes("abcde");
  ReparsePoint rp;
  ASSERT_TRUE(rp.parse(microsoft.str())) << rp.error();
  EXPECT_EQ(rp.tag(), kTagDeduplication);
  EXPECT_EQ(rp.tagName(), "0x80000013");
  EXPECT_FALSE(rp.hasTarget());
  EXPECT_EQ(rp.guid(), "");

  ByteBuilder thirdParty;
  thirdParty.u32(kThirdPartyTag).u16(2).u16(0);
  for (uint8_t i = 0; i < 16; ++i) thirdParty.u8(i);
  thirdParty.bytes("xy");
  ASSERT_TRUE(rp.parse(thirdParty.str())) << rp.error();
  EXPECT_FALSE(rp.isMicrosoftTag());
  EXPECT_EQ(rp.tagName(), "0x00001234");
  EXPECT_EQ(rp.guid(), "{03020100-0504-0706-0809-0a0b0c0d0e0f}");
  EXPECT_FALSE(rp.hasTarget());
}

// good is 8 + 12 + 12 = 32 bytes with data length 24; a third-party buffer needs 8 + 16 + data
// length. Errors point at the field to blame: the length at 4, the substitute offset at 8 or
// length at 10, and the print offset at 12 even when only the print length at 14 changed.
TEST(ReparsePoint, RefusesWrongSizesAndNamesOutsideTheBufferAndSaysWhere) {
  const ByteBuilder good = link(ReparsePoint::kTagSymbolicLink, u"abc", u"abc");  // 20 + 12
  struct Case {
    const char* name;
    ByteBuilder in;
    size_t offset;
    const char* says;
  };
  const Case cases[] = {
      {"shorter than the header", ByteBuilder().bytes(good.str().substr(0, 7)), 0,
       "7 bytes is shorter than its 8-byte header"},
      {"a byte more than announced", ByteBuilder(good).u8(0), 4,
       "length 24 makes the buffer 32 bytes (8-byte header), but the record holds 33"},
      {"a byte less than announced", ByteBuilder(good).setU16(4, 25), 4,
       "makes the buffer 33 bytes"},
      {"third-party tag without room for its GUID",
       ByteBuilder().u32(kThirdPartyTag).u16(4).u16(0).u32(0), 4,
       "makes the buffer 28 bytes (8-byte header, 16-byte GUID), but the record holds 12"},
      {"symbolic link data shorter than its fixed part",
       ByteBuilder().u32(ReparsePoint::kTagSymbolicLink).u16(8).u16(0).zeros(8), 4,
       "symbolic link data of 8 bytes is shorter than its 12-byte fixed part"},
      {"mount point data shorter than its fixed part",
       ByteBuilder().u32(ReparsePoint::kTagMountPoint).u16(6).u16(0).zeros(6), 4,
       "mount point data of 6 bytes is shorter than its 8-byte fixed part"},
      {"substitute name past the buffer", ByteBuilder(good).setU16(8, 8), 8,
       "substitute name (offset 8, 6 bytes) lies outside the 12-byte path buffer"},
      {"print name past the buffer", ByteBuilder(good).setU16(14, 8), 12,
       "print name (offset 6, 8 bytes) lies outside"},
      {"largest offset and length", ByteBuilder(good).setU16(12, 0xFFFF).setU16(14, 0xFFFE), 12,
       "print name (offset 65535, 65534 bytes)"},
      {"odd name length", ByteBuilder(good).setU16(10, 5), 10, "substitute name has odd length 5"},
  };
  // Parsing good first makes each failure show that it clears the earlier target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReparsePoint rp;
    ASSERT_TRUE(rp.parse(good.str())) << rp.error();
    EXPECT_FALSE(rp.parse(c.in.str()));
    EXPECT_EQ(rp.errorOffset(), c.offset);
    EXPECT_NE(rp.error().find(c.says), std::string::npos) << rp.error();
    EXPECT_EQ(rp.error().rfind("byte " + std::to_string(c.offset) + ": ", 0), 0u) << rp.error();
    EXPECT_FALSE(rp.hasTarget());
    EXPECT_EQ(rp.target(), "");
  }
}

}  // namespace
