// Where kelp-restore stream puts the records besides $DATA: the mount a path
// lies on, and the plan of records with its checks and summary wording.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/BackupStreamFormat.h"
#include "driver/input/BackupStreamReader.h"
#include "driver/input/StreamRecordPlan.h"
#include "driver/io/FileIo.h"
#include "driver/targets/TargetFileSystem.h"

namespace {

TEST(TargetFileSystemTest, MountTypeIsTheLongestMountPointHoldingThePath) {
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:41 / /mnt/ntfs rw,relatime - fuse /img rw,user_id=0\n"
      "31 22 0:42 / /mnt/ntfs\\040disk rw - xfs /dev/sdb rw\n"
      "32 22 0:43 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
      "33 32 0:44 / /tmp rw - ext4 /dev/sdc rw\n";
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/mnt/ntfs/a/b", "fuse"},   {"/mnt/ntfs", "fuse"},
      {"/mnt/ntfsx/a", "ext4"},     // a prefix that is not a folder of the mount point
      {"/mnt/ntfs disk/f", "xfs"},  // an escaped space
      {"/tmp/f", "ext4"},           // the last of two mounts on one point
      {"/home/f", "ext4"},
  };
  // The escape \040 in a mount point stands for a space, so "/mnt/ntfs disk/f" matches the xfs
  // mount.
  for (const auto& c : cases)
    EXPECT_EQ(TargetFileSystem::mountTypeOf(mountinfo, c.path), c.type) << c.path;
  // Text with no well-formed line gives an empty type.
  EXPECT_EQ(TargetFileSystem::mountTypeOf("garbage\n1 2 3\n", "/x"), "");
}

// A path without a slash lies in "." and one right under the root lies in "/", not in an empty
// folder name.
TEST(TargetFileSystemTest, FolderOfAPath) {
  EXPECT_EQ(TargetFileSystem::folderOf("out"), ".");
  EXPECT_EQ(TargetFileSystem::folderOf("/out"), "/");
  EXPECT_EQ(TargetFileSystem::folderOf("a/b/out"), "a/b");
}

// The test takes its working folder to be off any NTFS mount; a folder that does not exist fails
// detection, and the error names that folder.
TEST(TargetFileSystemTest, AFolderOffNtfsIsNotNtfs) {
  TargetFileSystem fs;
  ASSERT_TRUE(fs.detect("./out"));
  EXPECT_EQ(fs.kind(), TargetFileSystem::Kind::kOther);
  EXPECT_FALSE(fs.typeName().empty());
  EXPECT_FALSE(fs.detect("/no/such/folder/out"));
  EXPECT_NE(fs.error().find("/no/such/folder"), std::string::npos);
}

// A stream built record by record, walked from a memory file into a plan.
class PlanFixture : public ::testing::Test {
 protected:
  // Fields are little-endian: 4-byte id, 4-byte attributes, 8-byte body size, 4-byte name size in
  // bytes, the UTF-16 name, then the body. A name such as ":a:$DATA" thus adds 16 name bytes after
  // the 20-byte header.
  void record(uint32_t id, const std::u16string& name, const std::string& body,
              uint32_t attributes = 0) {
    auto le = [this](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) stream_ += static_cast<char>(v >> (8 * i));
    };
    le(id, 4);
    le(attributes, 4);
    le(body.size(), 8);
    le(name.size() * 2, 4);
    for (char16_t c : name) le(c, 2);
    stream_ += body;
  }
  // The body is an 8-byte little-endian offset in the alternate stream, then the block's data; a
  // block with no data is the end marker, and its offset is the stream's size.
  void block(uint64_t offset, const std::string& bytes) {
    std::string body(8, '\0');
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>(offset >> (8 * i));
    record(backup_stream::kSparseBlock, u"", body + bytes);
  }
  StreamRecordPlan walk(bool check) {
    StreamRecordPlan plan(255, check);
    const int fd = memfd_create("stream", MFD_CLOEXEC);
    EXPECT_TRUE(pwriteAll(fd, stream_.data(), stream_.size(), 0).complete());
    BackupStreamReader reader;
    EXPECT_TRUE(reader.walk(fd, stream_.size(),
                            [&](const BackupStreamRecord& r) { plan.add(fd, stream_.size(), r); }));
    // A sparse stream whose end marker never came can only be known once the last record is in.
    plan.finish();
    close(fd);
    return plan;
  }
  std::string stream_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// 5000 + 26 gives the 5026 bytes; with true, only the link and property records are still named.
TEST_F(PlanFixture, SummaryNamesEveryKindLeftOut) {
  record(backup_stream::kSecurityData, u"", "not checked when nothing is placed");
  record(backup_stream::kAlternateData, u":a:$DATA", std::string(5000, 'a'));
  record(backup_stream::kAlternateData, u":b:$DATA", std::string(26, 'b'));
  record(backup_stream::kEaData, u"", "x");
  record(backup_stream::kObjectId, u"", std::string(16, 'o'));
  record(backup_stream::kLink, u"", "l");
  record(backup_stream::kLink, u"", "l");
  record(backup_stream::kPropertyData, u"", "p");
  const StreamRecordPlan plan = walk(false);
  ASSERT_FALSE(plan.failed()) << plan.error();
  EXPECT_EQ(joined(plan.describe(false)),
            "security descriptor, 2 alternate streams (5026 bytes), extended attributes, "
            "object id, 2 BACKUP_LINK records, BACKUP_PROPERTY_DATA");
  EXPECT_EQ(joined(plan.describe(true)), "2 BACKUP_LINK records, BACKUP_PROPERTY_DATA");
}

// Blocks at 100 (2 bytes) and 4096 (1 byte), end at 10000: holes fill 0 to 100, 102 to 4096 (3994)
// and 4097 to 10000 (5903).
TEST_F(PlanFixture, SparseAlternateStreamBecomesRangesAndHoles) {
  record(backup_stream::kAlternateData, u":s:$DATA", "", backup_stream::kSparseAttribute);
  block(100, "xy");
  block(4096, "z");
  block(10000, "");
  const StreamRecordPlan plan = walk(true);
  ASSERT_FALSE(plan.failed()) << plan.error();
  ASSERT_EQ(plan.streams().size(), 1u);
  const StreamRecordPlan::AlternateStream& s = plan.streams()[0];
  EXPECT_EQ(s.size, 10000u);
  std::vector<std::string> shape;
  for (const FileRange& r : s.ranges)
    shape.push_back((r.hole ? "hole " : "data ") + std::to_string(r.offset) + "+" +
                    std::to_string(r.length));
  EXPECT_EQ(joined(shape), "hole 0+100, data 100+2, hole 102+3994, data 4096+1, hole 4097+5903");
  // A range's source is its data's offset in the stream file, so it indexes stream_ directly.
  EXPECT_EQ(stream_.substr(s.ranges[1].source, 2), "xy");
}

// The block at 50 starts before 101, where the block at 100 ends; the marker at 101 lies before
// 103, where "abc" ends. Each error names the stream by its bare name 's'.
TEST_F(PlanFixture, BrokenSparseAlternateStreamsAreRefused) {
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> blocks;  // offset, bytes
    const char* error;
  } cases[] = {
      {"no end marker", {{0, "a"}}, "has no end marker"},
      {"out of order", {{100, "a"}, {50, "b"}, {200, ""}}, "before the end of the block before it"},
      {"end before data", {{100, "abc"}, {101, ""}}, "before the end of the block before it"},
  };
  for (const auto& c : cases) {
    stream_.clear();
    record(backup_stream::kAlternateData, u":s:$DATA", "", backup_stream::kSparseAttribute);
    for (const auto& b : c.blocks) block(b.first, b.second);
    const StreamRecordPlan plan = walk(true);
    EXPECT_NE(plan.error().find(c.error), std::string::npos) << c.name << ": " << plan.error();
    EXPECT_NE(plan.error().find("alternate stream 's'"), std::string::npos) << c.name;
  }
}

}  // namespace
