// SecurityDescriptor decides which descriptor bytes reach system.ntfs_acl and
// security.NTACL: it must refuse every offset, SID or ACL that points outside
// the record, cut the bytes to the descriptor's real size wherever its parts
// lie, and shift exactly the present offsets for Samba.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/records/SecurityDescriptor.h"
#include "tests/driver/records/ByteBuilder.h"

namespace {

// The self-relative and DACL-present bits of the control word, as Windows defines them.
constexpr uint16_t kSelfRelativeDaclPresent = 0x8004;
constexpr uint32_t kFullControl = 0x001F01FF;

// Revision 1, the sub-authority count, the 48-bit authority big-endian, then each sub-authority
// little-endian: 8 bytes plus 4 per sub-authority, so S-1-5-32-544 takes 16 bytes.
ByteBuilder& sid(ByteBuilder& b, uint64_t authority, const std::vector<uint32_t>& subs) {
  b.u8(1).u8(static_cast<uint8_t>(subs.size()));
  for (int shift = 40; shift >= 0; shift -= 8) b.u8(static_cast<uint8_t>(authority >> shift));
  for (uint32_t s : subs) b.u32(s);
  return b;
}

// An ACL with one access-allowed ACE for S-1-5-32-544: 8 + 24 bytes.
ByteBuilder& aclWithOneAce(ByteBuilder& b) {
  // ACL header: revision 2, padding, size 32, one ACE, padding.
  b.u8(2).u8(0).u16(32).u16(1).u16(0);
  // ACE header: type 0 (access allowed), flags 0, size 24 = 4 header + 4 mask + 16 SID.
  b.u8(0).u8(0).u16(24).u32(kFullControl);
  return sid(b, 5, {32, 544});
}

// The descriptor most tests start from: header, owner S-1-5-32-544 at 20,
// group S-1-5-18 at 36, no SACL, DACL at 48 (one ACE), 80 bytes in all.
struct Typical {
  // Owner 20 to 36 (16 bytes), group 36 to 48 (12), DACL 48 to 80 (32); its ACE starts 8 bytes in,
  // at 56.
  static constexpr size_t kOwner = 20;
  static constexpr size_t kGroup = 36;
  static constexpr size_t kDacl = 48;
  static constexpr size_t kAce = kDacl + 8;
  static constexpr size_t kSize = 80;

  ByteBuilder b;
  Typical() {
    // Revision 1, a zero byte, the control word, then the owner, group, SACL and DACL offsets; a
    // SACL offset of 0 marks it absent.
    b.u8(1).u8(0).u16(kSelfRelativeDaclPresent).u32(kOwner).u32(kGroup).u32(0).u32(kDacl);
    sid(b, 5, {32, 544});
    sid(b, 5, {18});
    aclWithOneAce(b);
  }
};

TEST(SecurityDescriptor, DecodesOwnerGroupAndAcls) {
  Typical t;
  ASSERT_EQ(t.b.size(), Typical::kSize);
  SecurityDescriptor sd;
  ASSERT_TRUE(sd.parse(t.b.str())) << sd.error();
  EXPECT_EQ(sd.owner(), "S-1-5-32-544");
  EXPECT_EQ(sd.group(), "S-1-5-18");
  EXPECT_EQ(sd.control(), kSelfRelativeDaclPresent);
  EXPECT_TRUE(sd.hasDacl());
  EXPECT_EQ(sd.daclAceCount(), 1u);
  EXPECT_FALSE(sd.hasSacl());
  EXPECT_EQ(sd.saclAceCount(), 0u);
  EXPECT_EQ(sd.exactBytes(), t.b.str());

  // A later failure forgets all of it.
  EXPECT_FALSE(sd.parse(t.b.str().substr(0, 10)));
  // The failed parse above resets every accessor, not just the error.
  EXPECT_EQ(sd.owner(), "");
  EXPECT_FALSE(sd.hasDacl());
  EXPECT_EQ(sd.exactSize(), 0u);
  EXPECT_EQ(sd.sambaNtAcl(), "");
}

// An authority that fits in 32 bits prints in decimal, a larger one as 0x and 12 upper-case hex
// digits; 15 sub-authorities still parse.
TEST(SecurityDescriptor, WritesSidsInTheirTextForm) {
  struct Case {
    uint64_t authority;
    std::vector<uint32_t> subs;
    const char* text;
  };
  const Case cases[] = {
      {1, {}, "S-1-1"},
      {5, {21, 1, 2, 3, 500}, "S-1-5-21-1-2-3-500"},
      {0xFFFFFFFF, {4294967295u}, "S-1-4294967295-4294967295"},
      {uint64_t{1} << 32, {7}, "S-1-0x000100000000-7"},
      {0xFFFFFFFFFFFF, {}, "S-1-0xFFFFFFFFFFFF"},
      {16, std::vector<uint32_t>(15, 9), "S-1-16-9-9-9-9-9-9-9-9-9-9-9-9-9-9-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ByteBuilder b;
    // Owner and group both point at the one SID at 20, so with no ACLs the exact size is 20 plus
    // that SID.
    b.u8(1).u8(0).u16(0).u32(20).u32(20).u32(0).u32(0);
    sid(b, c.authority, c.subs);
    SecurityDescriptor sd;
    ASSERT_TRUE(sd.parse(b.str())) << sd.error();
    EXPECT_EQ(sd.owner(), c.text);
    EXPECT_EQ(sd.group(), c.text);
    EXPECT_FALSE(sd.hasDacl());
    EXPECT_EQ(sd.exactSize(), b.size());
  }
}

// The exact size is the end of the furthest part, wherever the parts lie and
// whatever follows them.
TEST(SecurityDescriptor, CutsToTheEndOfTheFurthestPart) {
  struct Case {
    const char* name;
    std::function<ByteBuilder()> build;
    size_t exactSize;
  };
  const Case cases[] = {
      {"trailing bytes after the DACL", [] { return Typical().b.zeros(12).u32(0xDEADBEEF); },
       Typical::kSize},
      {"DACL first, owner last",
       [] {
         ByteBuilder b;
         // Offsets in order: owner 64, group 52, no SACL, DACL 20.
         b.u8(1).u8(0).u16(0).u32(64).u32(52).u32(0).u32(20);
         aclWithOneAce(b);      // 20..52
         sid(b, 5, {18});       // 52..64
         sid(b, 5, {32, 544});  // 64..80
         return b.zeros(8);
       },
       80},
      {"SACL furthest, DACL before it",
       [] {
         ByteBuilder b;
         // Owner and group share the SID at 20; the SACL at 68 ends furthest, at 76.
         b.u8(1).u8(0).u16(0).u32(20).u32(20).u32(68).u32(36);
         sid(b, 5, {32, 544});                // 20..36, owner and group
         aclWithOneAce(b);                    // 36..68
         // An ACL of just its 8-byte header: revision 2, size 8, no ACEs.
         b.u8(2).u8(0).u16(8).u16(0).u16(0);  // 68..76, an empty SACL
         return b.zeros(4);
       },
       76},
      {"an ACL whose size leaves room after its ACEs",
       [] {
         Typical t;
         // The DACL size becomes 40, 8 more than its ACE needs, so the DACL ends at 48 + 40 = 88;
         // the 8 zeros keep that end inside the record.
         t.b.setU16(Typical::kDacl + 2, 40);
         return t.b.zeros(8);
       },
       88},
      {"owner and group only",
       [] {
         Typical t;
         // A DACL offset of 0 drops the DACL even with the control bit still set, so the group's
         // end at 48 is the size.
         t.b.setU32(16, 0);
         return t.b;
       },
       48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteBuilder b = c.build();
    SecurityDescriptor sd;
    ASSERT_TRUE(sd.parse(b.str())) << sd.error();
    EXPECT_EQ(sd.exactSize(), c.exactSize);
    // The exact bytes are the input's first exactSize bytes, unchanged.
    EXPECT_EQ(sd.exactBytes(), b.str().substr(0, c.exactSize));
  }
}

TEST(SecurityDescriptor, RefusesBrokenDescriptorsAndSaysWhere) {
  // Each error starts with "byte N: ", where N is the offset of the field found wrong (50 for an
  // ACL size, 58 for an ACE size, 37 for a sub-authority count), or where a missing part would
  // begin (80 for ACE 1).
  struct Case {
    const char* name;
    std::function<void(ByteBuilder&)> breakIt;
    size_t offset;
    const char* says;
  };
  // Worked sizes: 15 sub-authorities make a 68-byte owner SID ending at 88, past 80. An owner at
  // 76 leaves 4 of its 8 fixed bytes. A DACL size of 36 ends at 84. An ACL size of 28 leaves 20
  // bytes after its header for a 24-byte ACE. A count of 2 puts ACE 1 at 80, the ACL's end. A SACL
  // at 36 reads the group SID, whose first byte is revision 1.
  const Case cases[] = {
      {"shorter than the header",
       [](ByteBuilder& b) { b = ByteBuilder().bytes(b.str().substr(0, 19)); }, 0,
       "shorter than its 20-byte header"},
      {"revision 2", [](ByteBuilder& b) { b.setU8(0, 2); }, 0, "revision 2"},
      {"no owner", [](ByteBuilder& b) { b.setU32(4, 0); }, 4, "no owner"},
      {"no group", [](ByteBuilder& b) { b.setU32(8, 0); }, 8, "no group"},
      {"owner offset into the header", [](ByteBuilder& b) { b.setU32(4, 8); }, 4,
       "owner offset 8 points into the 20-byte header"},
      {"owner offset unaligned", [](ByteBuilder& b) { b.setU32(4, 22); }, 4,
       "owner offset 22 is not 4-aligned"},
      {"group offset past the record", [](ByteBuilder& b) { b.setU32(8, 80); }, 8,
       "group offset 80 lies beyond the 80-byte record"},
      {"huge SACL offset", [](ByteBuilder& b) { b.setU32(12, 0xFFFFFFFC); }, 12,
       "SACL offset 4294967292 lies beyond"},
      {"DACL offset unaligned", [](ByteBuilder& b) { b.setU32(16, 50); }, 16,
       "DACL offset 50 is not 4-aligned"},
      {"owner SID revision", [](ByteBuilder& b) { b.setU8(Typical::kOwner, 2); }, 20,
       "owner SID has revision 2"},
      {"16 sub-authorities", [](ByteBuilder& b) { b.setU8(Typical::kGroup + 1, 16); }, 37,
       "group SID has 16 sub-authorities"},
      {"SID runs past the record", [](ByteBuilder& b) { b.setU8(Typical::kOwner + 1, 15); }, 20,
       "owner SID of 68 bytes is cut off"},
      {"SID's fixed part cut off", [](ByteBuilder& b) { b.setU32(4, 76); }, 76,
       "owner SID is cut off by the end of the record (4 of at least 8 bytes)"},
      {"ACL revision 3", [](ByteBuilder& b) { b.setU8(Typical::kDacl, 3); }, 48,
       "DACL has revision 3"},
      {"ACL smaller than its header", [](ByteBuilder& b) { b.setU16(Typical::kDacl + 2, 4); }, 50,
       "DACL size 4 is below"},
      {"ACL runs past the record", [](ByteBuilder& b) { b.setU16(Typical::kDacl + 2, 36); }, 50,
       "DACL of 36 bytes runs past the end of the record"},
      {"ACL header cut off", [](ByteBuilder& b) { b.setU32(16, 76); }, 76,
       "DACL header is cut off"},
      {"ACE size 0", [](ByteBuilder& b) { b.setU16(Typical::kAce + 2, 0); }, 58,
       "DACL ACE 0 size 0"},
      {"ACE size not a multiple of 4", [](ByteBuilder& b) { b.setU16(Typical::kAce + 2, 22); }, 58,
       "DACL ACE 0 size 22 is not a multiple of 4"},
      {"ACE runs past its ACL", [](ByteBuilder& b) { b.setU16(Typical::kDacl + 2, 28); }, 58,
       "DACL ACE 0 of 24 bytes runs past the ACL's 28 bytes"},
      {"more ACEs counted than the ACL holds",
       [](ByteBuilder& b) { b.setU16(Typical::kDacl + 4, 2); }, 80,
       "DACL ACE 1 of 2 lies beyond the ACL's 32 bytes"},
      {"SACL checked like the DACL", [](ByteBuilder& b) { b.setU32(12, Typical::kGroup); }, 36,
       "SACL has revision 1 (must be 2 or 4)"},
  };
  // Each case breaks a fresh Typical, so only one field differs from the valid 80 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Typical t;
    c.breakIt(t.b);
    SecurityDescriptor sd;
    EXPECT_FALSE(sd.parse(t.b.str()));
    EXPECT_EQ(sd.errorOffset(), c.offset);
    EXPECT_NE(sd.error().find(c.says), std::string::npos) << sd.error();
    EXPECT_EQ(sd.error().rfind("byte " + std::to_string(c.offset) + ": ", 0), 0u) << sd.error();
  }
}

// The blob is an 8-byte header, then the descriptor cut to its 80 exact bytes with its 4 trailing
// zeros gone; the header bytes are compared as given.
TEST(SecurityDescriptor, SambaBlobHasTheNdrHeaderAndShiftsOnlyPresentOffsets) {
  Typical t;
  const std::string stream = t.b.zeros(4).str();  // trailing bytes are cut first
  SecurityDescriptor sd;
  ASSERT_TRUE(sd.parse(stream)) << sd.error();
  const std::string blob = sd.sambaNtAcl();
  ASSERT_EQ(blob.size(), SecurityDescriptor::kNtAclHeaderSize + Typical::kSize);
  EXPECT_EQ(blob.substr(0, 8), std::string("\x01\x00\x01\x00\x00\x00\x02\x00", 8));

  // The descriptor with owner, group and DACL offsets 8 further; the absent
  // SACL stays 0 and nothing else changes.
  ByteBuilder expected;
  // The descriptor now starts 8 bytes into the blob, so each present offset grows by 8; the SACL
  // offset stays 0, since 0 means absent rather than offset 0.
  expected.bytes(stream.substr(0, Typical::kSize))
      .setU32(4, Typical::kOwner + 8)
      .setU32(8, Typical::kGroup + 8)
      .setU32(16, Typical::kDacl + 8);
  EXPECT_EQ(blob.substr(8), expected.str());
}

}  // namespace
