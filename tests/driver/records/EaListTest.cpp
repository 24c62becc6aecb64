// EaList walks an untrusted chain of FILE_FULL_EA_INFORMATION entries: the
// walk must stay inside the record and always move forward, and the form it
// builds for system.ntfs_ea must give every entry, the last too, its padded
// length as next-entry offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/records/EaList.h"
#include "tests/driver/records/ByteBuilder.h"

namespace {

struct Ea {
  std::string name;
  uint8_t flags;
  std::string value;
};

// One entry as BackupRead writes it: header, name, NUL, value, no padding.
ByteBuilder& entry(ByteBuilder& b, uint32_t next, const Ea& ea) {
  return b.u32(next)
      .u8(ea.flags)
      .u8(static_cast<uint8_t>(ea.name.size()))
      .u16(static_cast<uint16_t>(ea.value.size()))
      .bytes(ea.name)
      .u8(0)
      .bytes(ea.value);
}

size_t entryLength(const Ea& ea) { return 8 + ea.name.size() + 1 + ea.value.size(); }

// A chain in BackupRead's form: offsets padded to 4, the last one 0.
std::string backupReadChain(const std::vector<Ea>& eas) {
  ByteBuilder b;
  for (size_t i = 0; i < eas.size(); ++i) {
    const size_t length = entryLength(eas[i]);
    const size_t padded = (length + 3) / 4 * 4;
    entry(b, i + 1 < eas.size() ? static_cast<uint32_t>(padded) : 0, eas[i]);
    if (i + 1 < eas.size()) b.zeros(padded - length);
  }
  return b.str();
}

void expectEntries(const EaList& list, const std::vector<Ea>& eas) {
  ASSERT_EQ(list.entries().size(), eas.size());
  for (size_t i = 0; i < eas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.entries()[i].name, eas[i].name);
    EXPECT_EQ(list.entries()[i].flags, eas[i].flags);
    EXPECT_EQ(list.entries()[i].value, eas[i].value);
  }
}

// Entry lengths 10, 11, 12 and 13: padding of 2, 1, 0 and 3 bytes.
const std::vector<Ea> kFourPaddings = {
    {"A", 0, ""}, {"B", 0x80, "x"}, {"C", 0, std::string("\0\xff", 2)}, {"D", 1, "xyz"}};

TEST(EaList, DecodesABackupReadChain) {
  const std::vector<Ea> eas = {{".LONGNAME", 0, "value"},
                               {"$KERNEL.PURGE.ESBCACHE", 0x80, std::string("\0\1\2", 3)}};
  EaList list;
  ASSERT_TRUE(list.parse(backupReadChain(eas))) << list.error();
  expectEntries(list, eas);

  // Bytes after the last entry, gaps between entries and an empty body.
  ByteBuilder gaps;
  entry(gaps, 40, eas[0]).zeros(40 - entryLength(eas[0]));
  entry(gaps, 0, eas[1]).zeros(7);
  ASSERT_TRUE(list.parse(gaps.str())) << list.error();
  expectEntries(list, eas);

  ASSERT_TRUE(list.parse(std::string()));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_EQ(list.ntfsForm(), "");
}

TEST(EaList, NtfsFormPadsEveryEntryAndItsOffsetsAddUpToItsSize) {
  EaList list;
  ASSERT_TRUE(list.parse(backupReadChain(kFourPaddings))) << list.error();
  const std::string form = list.ntfsForm();

  ByteBuilder expected;
  entry(expected, 12, kFourPaddings[0]).zeros(2);
  entry(expected, 12, kFourPaddings[1]).zeros(1);
  entry(expected, 12, kFourPaddings[2]);
  entry(expected, 16, kFourPaddings[3]).zeros(3);
  EXPECT_EQ(form, expected.str());

  // The form parses back to the same entries.
  EaList again;
  ASSERT_TRUE(again.parse(form)) << again.error();
  expectEntries(again, kFourPaddings);

  // A value of the largest length keeps its u16 length intact.
  const std::vector<Ea> big = {{"BIG", 0, std::string(65535, 'v')}};
  ASSERT_TRUE(list.parse(backupReadChain(big)));
  const std::string bigForm = list.ntfsForm();
  EXPECT_EQ(bigForm.size(), 65548u);  // 8 + 3 + 1 + 65535, padded
  ASSERT_TRUE(again.parse(bigForm)) << again.error();
  expectEntries(again, big);
}

TEST(EaList, RefusesChainsThatLeaveTheRecordOrGoBackAndSaysWhere) {
  const Ea ab = {"AB", 0, "val"};  // 14 bytes
  struct Case {
    const char* name;
    std::string in;
    size_t offset;
    const char* says;
  };
  auto one = [&](uint32_t next, const Ea& ea) {
    ByteBuilder b;
    return entry(b, next, ea).str();
  };
  const std::string first = one(16, ab) + std::string(2, '\0');
  const Case cases[] = {
      {"header cut off", one(0, ab).substr(0, 5), 0, "EA entry 0 header is cut off"},
      {"second header cut off", first + std::string(3, '\0'), 16, "EA entry 1 header is cut off"},
      {"empty name", one(0, {"", 0, "v"}), 5, "EA entry 0 has an empty name"},
      {"name runs past", one(0, ab).substr(0, 9), 5, "name of 2 bytes runs past"},
      {"NUL past the end", one(0, ab).substr(0, 10), 10, "NUL lies past the end"},
      {"NUL missing", one(0, {"AB", 0, ""}).substr(0, 10) + "X", 10, "not NUL-terminated"},
      {"NUL inside the name", one(0, {std::string("A\0B", 3), 0, ""}), 9,
       "EA entry 0 name holds a NUL"},
      {"value runs past", one(0, ab).substr(0, 13), 6, "value of 3 bytes runs past"},
      {"second entry's value runs past", first + one(0, ab).substr(0, 12), 22, "EA entry 1 value"},
      {"next inside its own entry", one(8, ab) + one(0, ab), 0,
       "next-entry offset 8 points inside the entry's own 14 bytes"},
      {"next one past the record's end", one(15, ab), 0, "offset 15 points past the end"},
      {"next far past the end", one(0xFFFFFFFF, ab) + std::string(64, '\0'), 0,
       "offset 4294967295 points past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EaList list;
    ASSERT_TRUE(list.parse(backupReadChain(kFourPaddings)));
    EXPECT_FALSE(list.parse(c.in));
    EXPECT_EQ(list.errorOffset(), c.offset);
    EXPECT_NE(list.error().find(c.says), std::string::npos) << list.error();
    EXPECT_EQ(list.error().rfind("byte " + std::to_string(c.offset) + ": ", 0), 0u) << list.error();
    EXPECT_TRUE(list.entries().empty());
  }
}

}  // namespace
