// ObjectId accepts exactly the sizes system.ntfs_object_id takes and prints
// the object id as Windows does, its first three fields little-endian.
#include <gtest/gtest.h>

#include <string>

#include "driver/records/ObjectId.h"
#include "tests/driver/records/ByteBuilder.h"

namespace {

// The first three fields print byte-reversed and the last eight bytes in order; 0 to 48 bytes past
// the 16-byte id, up to 64 in all, are accepted and leave the printed id unchanged.
TEST(ObjectId, FormatsTheObjectIdForEverySizeFrom16To64) {
  ByteBuilder b;
  b.u32(0x01234567).u16(0x89AB).u16(0xCDEF);
  for (uint8_t i = 0; i < 8; ++i) b.u8(static_cast<uint8_t>(0xF0 + i));
  for (size_t extra : {0, 1, 16, 47, 48}) {
    SCOPED_TRACE(extra);
    ByteBuilder body = b;
    body.zeros(extra);
    ObjectId id;
    ASSERT_TRUE(id.parse(body.str())) << id.error();
    EXPECT_EQ(id.objectId(), "{01234567-89ab-cdef-f0f1-f2f3f4f5f6f7}");
    EXPECT_EQ(id.size(), 16 + extra);
  }
}

TEST(ObjectId, RefusesOtherSizes) {
  struct Case {
    size_t size;
    size_t offset;
  };
  // A record too short fails at byte 0, one too long at byte 64, the first past the largest size.
  // A good parse first shows that a failure clears the printed id.
  for (const Case& c : {Case{0, 0}, Case{15, 0}, Case{65, 64}, Case{4096, 64}}) {
    SCOPED_TRACE(c.size);
    ObjectId id;
    ASSERT_TRUE(id.parse(std::string(16, 'x')));
    EXPECT_FALSE(id.parse(std::string(c.size, 'x')));
    EXPECT_EQ(id.errorOffset(), c.offset);
    EXPECT_EQ(id.error(), "byte " + std::to_string(c.offset) + ": object id record of " +
                              std::to_string(c.size) + " bytes (must be 16 to 64)");
    EXPECT_EQ(id.objectId(), "");
  }
}

}  // namespace
