// The driver's own pieces that decide what reaches the output: which ranges
// stay holes after a merge and how far each input of a merge is read, what
// the stream head reader announces for every way a stream can end, the
// sparse file layout it finds and every way that layout can be broken, the
// sector bitmap's size, the command line, and how a bus error in mapped
// memory ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli/DriverOptions.h"
#include "driver/input/BackupStreamReader.h"
#include "driver/io/FaultGuard.h"
#include "driver/io/FileRange.h"
#include "driver/io/PendingOutput.h"
#include "driver/session/HostBitMap.h"
#include "driver/session/PluginLoader.h"
#include "tests/support/BackupStreamBuilder.h"

namespace {

// ---- commonHoles against a per-byte model ----

std::vector<bool> holeMap(const std::vector<FileRange>& holes, uint64_t size) {
  // Sets one flag for each byte that a hole covers. Every hole must end by `size`, which
  // randomHoles ensures.
  std::vector<bool> map(size, false);
  for (const FileRange& h : holes)
    for (uint64_t b = h.offset; b < h.end(); ++b) map[b] = true;
  return map;
}

// Makes sorted holes inside [0, size): each starts 0 to 4 bytes past the last stop and is 1 to 6
// bytes long.
std::vector<FileRange> randomHoles(std::mt19937& random, uint64_t size) {
  std::vector<FileRange> holes;
  uint64_t pos = 0;
  while (pos < size) {
    uint64_t gap = random() % 5;
    uint64_t length = 1 + random() % 6;
    // Stops once the next hole could not start inside the file.
    if (pos + gap >= size) break;
    // Clamps the hole to the file's end: with size 40, pos 35, gap 2 and length 6, the length
    // becomes 40 - 35 - 2 = 3.
    length = std::min(length, size - pos - gap);
    holes.push_back({pos + gap, length, true});
    pos += gap + length + 1;  // ranges never touch, as the file system reports them
  }
  return holes;
}

// Checks commonHoles against a plain intersection over 2000 rounds of 1 to 4 random lists. The
// fixed seed 1234 repeats the same rounds on every run, so a failing round number can be replayed.
TEST(CommonHoles, MatchesAPerByteModel) {
  constexpr uint64_t kSize = 40;
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<FileRange>> lists(1 + random() % 4);
    for (auto& list : lists) list = randomHoles(random, kSize);
    // Every byte starts as a hole and is ANDed with each list's map, so it stays a hole only where
    // every list has one.
    std::vector<bool> expected(kSize, true);
    for (const auto& list : lists) {
      std::vector<bool> map = holeMap(list, kSize);
      for (uint64_t b = 0; b < kSize; ++b) expected[b] = expected[b] && map[b];
    }
    std::vector<FileRange> common = commonHoles(lists);
    ASSERT_EQ(holeMap(common, kSize), expected) << "round " << round;
    // Results must be ordered and must not overlap: end < offset + 1 means each range ends at or
    // before the next begins.
    for (size_t i = 1; i < common.size(); ++i) ASSERT_LT(common[i - 1].end(), common[i].offset + 1);
  }
}

// With no inputs at all, the result holds no holes rather than one hole over the whole file.
TEST(CommonHoles, NoListsNoHoles) { EXPECT_TRUE(commonHoles({}).empty()); }

// ---- clipRanges: an input of a merge read up to a newer, shorter one ----

TEST(ClipRanges, KeepsWhatLiesBeforeTheLimit) {
  // Data at 0-100, a hole at 100-150 and data at 150-200. The third field is the hole flag.
  const std::vector<FileRange> file = {{0, 100, false}, {100, 50, true}, {150, 50, false}};
  struct Case {
    uint64_t limit;
    std::vector<FileRange> expected;
  };
  // A limit inside a range cuts that range (60 keeps data 0-60). A limit on a boundary drops
  // everything after it (100). A limit one byte past a boundary keeps a 1-byte hole (101). Limits
  // at or past 200 return the list unchanged.
  const Case cases[] = {
      {0, {}},
      {60, {{0, 60, false}}},
      {100, {{0, 100, false}}},
      {101, {{0, 100, false}, {100, 1, true}}},
      {150, {{0, 100, false}, {100, 50, true}}},
      {199, {{0, 100, false}, {100, 50, true}, {150, 49, false}}},
      {200, file},
      {1000, file},
  };
  // The ranges are compared field by field, so a failure names the limit and the range index.
  for (const Case& c : cases) {
    std::vector<FileRange> clipped = clipRanges(file, c.limit);
    ASSERT_EQ(clipped.size(), c.expected.size()) << "limit " << c.limit;
    for (size_t i = 0; i < clipped.size(); ++i) {
      EXPECT_EQ(clipped[i].offset, c.expected[i].offset) << "limit " << c.limit << ", range " << i;
      EXPECT_EQ(clipped[i].length, c.expected[i].length) << "limit " << c.limit << ", range " << i;
      EXPECT_EQ(clipped[i].hole, c.expected[i].hole) << "limit " << c.limit << ", range " << i;
    }
  }
}

// ---- windowRanges: one window of a merge, moved to start at 0 ----

TEST(WindowRanges, CutsAtBothEndsAndKeepsInputOffsets) {
  // Data from elsewhere in the input (source 1000), a hole, data in place.
  const std::vector<FileRange> file = {{0, 100, false, 1000}, {100, 50, true}, {150, 50, false}};
  // The window is [from, to). Expected offsets are relative to `from`, and each expected source is
  // where the bytes lie in the input.
  struct Case {
    uint64_t from, to;
    std::vector<FileRange> expected;  // offsets in the window, input offsets
  };
  // A window inside the first range moves its source along: 40-60 gives source 1000 + 40 = 1040.
  // In these cases, a hole or data range without its own source takes its file offset as its
  // source (hole at 120, data at 150). A window past the end, or an empty one, gives nothing.
  const Case cases[] = {
      {0, 200, {{0, 100, false, 1000}, {100, 50, true, 100}, {150, 50, false, 150}}},
      {40, 60, {{0, 20, false, 1040}}},
      {100, 150, {{0, 50, true, 100}}},
      {99, 151, {{0, 1, false, 1099}, {1, 50, true, 100}, {51, 1, false, 150}}},
      {120, 180, {{0, 30, true, 120}, {30, 30, false, 150}}},
      {200, 300, {}},
      {50, 50, {}},
  };
  for (const Case& c : cases) {
    const std::string window = std::to_string(c.from) + "-" + std::to_string(c.to);
    std::vector<FileRange> inside = windowRanges(file, c.from, c.to);
    ASSERT_EQ(inside.size(), c.expected.size()) << window;
    for (size_t i = 0; i < inside.size(); ++i) {
      EXPECT_EQ(inside[i].offset, c.expected[i].offset) << window << ", range " << i;
      EXPECT_EQ(inside[i].length, c.expected[i].length) << window << ", range " << i;
      EXPECT_EQ(inside[i].hole, c.expected[i].hole) << window << ", range " << i;
      EXPECT_EQ(inside[i].source, c.expected[i].source) << window << ", range " << i;
    }
  }
}

// ---- nextDataWindows: the stretches of windows a restore hands over ----

TEST(NextDataWindows, CoversTheWindowsThatHoldDataAndNothingElse) {
  // Windows of 10 bytes over a file of 100: data at 0-3, 15-25 (across a
  // boundary), 38-42 (touching the next window), 70-71, 99-100 (the end).
  const std::vector<FileRange> file = {{0, 3, false},  {3, 12, true},  {15, 10, false},
                                       {25, 13, true}, {38, 4, false}, {42, 28, true},
                                       {70, 1, false}, {71, 28, true}, {99, 1, false}};
  // `at` and `length` are where the search starts and the file length to respect; `offset` and
  // `stretch` are the start and length of the stretch expected.
  struct Case {
    uint64_t at, length;
    uint64_t offset, stretch;  // the stretch expected
  };
  // With 10-byte windows, each window from 0-10 to 40-50 holds some data (38-42 reaches into
  // 40-50), so the stretch from 0 is 0-50. Windows 50-60 and 60-70 hold none, so a search from 50
  // jumps to 70. The stretch never runs past `length`.
  const Case cases[] = {
      {0, 100, 0, 50},     // every window up to 50 holds data
      {10, 100, 10, 40},   // a stretch may start inside the item
      {50, 100, 70, 10},   // the gap skipped
      {80, 100, 90, 10},   // the last byte
      {100, 100, 100, 0},  // nothing left
      {50, 70, 70, 0},     // data only past the length
      {10, 36, 10, 20},    // 38-42 lies past the length
      {10, 24, 10, 14},    // cut at the length inside a window
  };
  for (const Case& c : cases) {
    // The last argument is the window size.
    const FileRange stretch = nextDataWindows(file, c.at, c.length, 10);
    EXPECT_EQ(stretch.offset, c.offset) << "from " << c.at << " to " << c.length;
    EXPECT_EQ(stretch.length, c.stretch) << "from " << c.at << " to " << c.length;
  }
  // A file that is all hole, and an empty list, both give a zero-length stretch.
  const std::vector<FileRange> holes = {{0, 100, true}};
  EXPECT_EQ(nextDataWindows(holes, 0, 100, 10).length, 0u);
  EXPECT_EQ(nextDataWindows({}, 0, 0, 10).length, 0u);
}

// ---- firstMisalignedHole: which sector sizes a merge can take ----

TEST(FirstMisalignedHole, AllowsAShortLastSectorOnlyWhereTheReadingEnds) {
  // `older` and `olderLimit` are the second input's ranges and how far that input is read. fits512
  // and fits4096 say whether every hole edge lies on a sector of that size or at the reading's
  // end.
  struct Case {
    const char* what;
    std::vector<FileRange> older;  // the newest input is all data
    uint64_t olderLimit;
    bool fits512, fits4096;
  };
  // 4096 + 904 = 5000, the older limit, so a hole or data range ending there may leave a short
  // last sector. A hole edge at 100 or 4000 fits neither sector size.
  const Case cases[] = {
      {"holes on 4 KiB boundaries", {{0, 4096, true}, {4096, 8192, false}}, 12288, true, true},
      {"a hole on 512-byte boundaries", {{0, 512, false}, {512, 1536, true}}, 8192, true, false},
      {"a hole that ends where the reading ends",
       {{0, 4096, false}, {4096, 904, true}},
       5000,
       true,
       true},
      {"data that ends where the reading ends",
       {{0, 4096, true}, {4096, 904, false}},
       5000,
       true,
       true},
      {"a hole that starts off a sector", {{0, 100, false}, {100, 3996, true}}, 4096, false, false},
      {"a hole that ends off a sector before the end",
       {{0, 4000, true}, {4000, 1000, false}},
       5000,
       false,
       false},
  };
  for (const Case& c : cases) {
    // The newest input, index 0, is 16384 bytes of data, so only the older input, index 1, can
    // hold a misaligned hole.
    const std::vector<std::vector<FileRange>> ranges = {{{0, 16384, false}}, c.older};
    const std::vector<uint64_t> limits = {16384, c.olderLimit};
    for (uint64_t sector : {uint64_t{512}, uint64_t{4096}}) {
      // `first` is the index of the input holding the first misaligned hole, or ranges.size() when
      // every input fits.
      const auto found = firstMisalignedHole(ranges, limits, sector);
      const bool fits = sector == 512 ? c.fits512 : c.fits4096;
      EXPECT_EQ(found.first == ranges.size(), fits) << c.what << ", " << sector << "-byte sectors";
      if (!fits) {
        // A failure must be blamed on the older input, the only one with holes.
        EXPECT_EQ(found.first, 1u) << c.what;
      }
    }
  }
}

// ---- the stream head reader at every length a stream can stop ----

// A record in the order the tables below read best: id, attributes, body,
// then the name, which most records lack.
std::string record(uint32_t id, uint32_t attributes, const std::string& body,
                   const std::string& name = "") {
  // Reorders the arguments into the builder's order: id, name, body, attributes.
  return BackupStreamBuilder::record(id, name, body, attributes);
}

// Holds the stream in an anonymous in-memory file, so the reader walks a real file descriptor
// without creating a file on disk. The descriptor is closed on destruction.
class StreamFile {
 public:
  // A short write shows up as a test failure rather than as a stream silently cut short.
  explicit StreamFile(const std::string& bytes) : fd_(memfd_create("stream", MFD_CLOEXEC)) {
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~StreamFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs the reader over all of `bytes` and copies each record passed to the callback when `records`
// is given. walk() must return true even for a cut stream: truncation is reported in the summary,
// not in the return value.
BackupStreamSummary walk(const std::string& bytes,
                         std::vector<BackupStreamRecord>* records = nullptr) {
  StreamFile file(bytes);
  BackupStreamReader reader;
  EXPECT_TRUE(reader.walk(file.fd(), bytes.size(), [records](const BackupStreamRecord& r) {
    if (records != nullptr) records->push_back(r);
  }));
  return reader.summary();
}

// Cuts a three-record stream at every length from 0 to its full size and checks what the reader
// reports for each prefix.
TEST(BackupStreamReader, EveryPrefixIsWholeOnlyAtARecordBoundary) {
  // Built with an explicit length because the UTF-16LE bytes contain NULs.
  const std::string name("\x3A\0Z\0o\0n\0e\0", 10);  // ":Zone" in UTF-16LE
  const std::string first = record(3, 0, std::string(44, 's'));
  const std::string second = record(1, 0, std::string(300, 'd'));
  const std::string third = record(4, 0, "[ZoneTransfer]", name);
  const std::string stream = first + second + third;
  // The only whole prefixes: the empty one and those ending after each record.
  const size_t boundaries[] = {0, first.size(), first.size() + second.size(), stream.size()};
  for (size_t length = 0; length <= stream.size(); ++length) {
    BackupStreamSummary s = walk(stream.substr(0, length));
    bool boundary =
        std::find(std::begin(boundaries), std::end(boundaries), length) != std::end(boundaries);
    ASSERT_EQ(s.truncated, !boundary) << "length " << length;
    ASSERT_FALSE(s.invalid);
    // $DATA counts as announced once its header is whole.
    uint64_t dataAnnounced = length >= first.size() + 20 ? 300 : 0;
    ASSERT_EQ(s.dataBytes, dataAnnounced) << "length " << length;
    if (!boundary) {
      // The stop offset is where the cut record starts. The first record is 64 bytes and the
      // second 20 + 300 = 320, so lengths 1-63 stop at 0, lengths 65-383 at 64, and longer cuts at
      // 384.
      size_t start = length < first.size()                   ? 0
                     : length < first.size() + second.size() ? first.size()
                                                             : first.size() + second.size();
      ASSERT_EQ(s.stopOffset, start) << "length " << length;
    }
  }
  std::vector<BackupStreamRecord> records;
  BackupStreamSummary whole = walk(stream, &records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].offset, first.size() + second.size());
  EXPECT_EQ(records[2].name, ":Zone");
  // Bodies of records other than $DATA: 44 security bytes plus the 14 bytes of "[ZoneTransfer]".
  // The name's 10 bytes are not counted.
  EXPECT_EQ(whole.otherBytes, 44u + 14u);
}

TEST(BackupStreamReader, RefusesWhatTheFormatForbidsAndCountsSparseBlocks) {
  struct Case {
    const char* what;
    std::string stream;
    bool invalid;
    uint64_t sparseBytes;
  };
  // A sparse block body is an 8-byte file offset followed by data, so a 13-byte body counts 5
  // sparse bytes and an 8-byte body counts none. The cases sit on both sides of the accepted
  // limits: ids up to 11, names up to 524 bytes.
  const Case cases[] = {
      {"a sparse block with bytes", record(9, 0, std::string(8 + 5, 'x')), false, 5},
      {"a sparse block without bytes", record(9, 0, std::string(8, 'x')), false, 0},
      {"stream id 10, transactional data", record(10, 0, "x"), false, 0},
      {"stream id 11 is the last valid one", record(11, 0, "x"), false, 0},
      {"stream id 12", record(12, 0, "x"), true, 0},
      {"a name of 524 bytes", record(4, 0, "x", std::string(524, 'n')), false, 0},
      {"a name of 525 bytes", record(4, 0, "x", std::string(525, 'n')), true, 0},
  };
  for (const Case& c : cases) {
    BackupStreamSummary s = walk(c.stream);
    EXPECT_EQ(s.invalid, c.invalid) << c.what;
    EXPECT_FALSE(s.truncated) << c.what;
    EXPECT_EQ(s.sparseBytes, c.sparseBytes) << c.what;
  }
  // Ids past 11 are expected to be named "unknown".
  EXPECT_STREQ(backup_stream::streamIdName(10), "BACKUP_TXFS_DATA");
  EXPECT_STREQ(backup_stream::streamIdName(11), "BACKUP_GHOSTED_FILE_EXTENTS");
  EXPECT_STREQ(backup_stream::streamIdName(12), "unknown");
}

TEST(BackupStreamReader, AnnouncedDataStopsAtTheLargestSumInsteadOfWrapping) {
  // A 4-byte $DATA record, then a head announcing 2^64 - 2 more bytes, which
  // the file does not hold: the sum passes 2^64 - 1 at the second head.
  const std::string stream =
      record(1, 0, "abcd") + BackupStreamBuilder::header(1, 0, UINT64_MAX - 1, 0);
  // The first record is 20 + 4 = 24 bytes, so the second head lies at 24. Adding 4 + (2^64 - 2)
  // passes 2^64 - 1, so dataBytes is held at UINT64_MAX and the overflow is placed at that head.
  BackupStreamSummary s = walk(stream);
  EXPECT_TRUE(s.truncated);
  EXPECT_TRUE(s.dataBytesOverflow);
  EXPECT_EQ(s.overflowOffset, 24u);
  EXPECT_EQ(s.dataBytes, UINT64_MAX);
  // 4 + (2^64 - 5) is exactly 2^64 - 1: the sum reaches the largest value without overflowing.
  s = walk(record(1, 0, "abcd") + BackupStreamBuilder::header(1, 0, UINT64_MAX - 4, 0));
  EXPECT_FALSE(s.dataBytesOverflow);
  EXPECT_EQ(s.dataBytes, UINT64_MAX);
}

// ---- the sparse layout the reader gathers ----

constexpr auto sparseBlock = &BackupStreamBuilder::sparseBlock;

// kSecurity is a 64-byte security record. kSparseData is a $DATA record with attributes 8 and no
// body, the head that the cases follow with sparse blocks.
const std::string kSecurity = record(3, 0, std::string(44, 's'));
const std::string kSparseData = record(1, 8, "");

TEST(SparseDataLayout, FindsTheRangesOfEveryShapeBackupReadWrites) {
  struct Case {
    const char* what;
    std::string stream;
    bool sparse;
    uint64_t fileSize;
    std::vector<std::pair<uint64_t, std::string>> ranges;  // file offset, bytes
    uint64_t otherStreamBlocks;
  };
  // A record with id 4, no body, and the name ":s" in UTF-16LE.
  const std::string alternate = record(4, 0, "", std::string("\x3A\0s\0", 4));
  // An empty sparse block is the end marker and gives the file size; each other block gives one
  // range of its offset and bytes. Blocks that come after an alternate stream count in
  // otherStreamBlocks instead.
  const Case cases[] = {
      {"no $DATA record: an empty file", kSecurity, false, 0, {}, 0},
      {"an empty $DATA record and no blocks", kSecurity + record(1, 0, ""), false, 0, {}, 0},
      {"one allocated range: an ordinary $DATA record",
       kSecurity + record(1, 0, "abc"),
       false,
       0,
       {},
       0},
      {"no allocated range: only the end marker",
       kSecurity + kSparseData + sparseBlock(1000000, ""),
       true,
       1000000,
       {},
       0},
      {"several ranges, touching ones and a range that ends at the end marker",
       kSparseData + sparseBlock(0, "ab") + sparseBlock(2, "cd") + sparseBlock(4096, "xyz") +
           sparseBlock(4099, ""),
       true,
       4099,
       {{0, "ab"}, {2, "cd"}, {4096, "xyz"}},
       0},
      {"blocks after an alternate stream are that stream's, even without an end marker",
       kSparseData + sparseBlock(10, "data") + sparseBlock(100, "") + alternate +
           sparseBlock(5, "alt") + sparseBlock(0, "out of order"),
       true,
       100,
       {{10, "data"}},
       2},
      {"an alternate stream's blocks alone leave $DATA as it is",
       record(1, 0, "abc") + alternate + sparseBlock(0, "alt") + sparseBlock(3, ""),
       false,
       0,
       {},
       2},
      {"security between $DATA and its blocks changes nothing",
       kSparseData + kSecurity + sparseBlock(7, "q") + sparseBlock(8, ""),
       true,
       8,
       {{7, "q"}},
       0},
  };
  for (const Case& c : cases) {
    StreamFile file(c.stream);
    BackupStreamReader reader;
    // An empty callback: only the layout the walk gathers is checked.
    ASSERT_TRUE(reader.walk(file.fd(), c.stream.size(), BackupStreamReader::RecordFn()));
    const SparseDataLayout& layout = reader.sparseLayout();
    EXPECT_FALSE(layout.failed()) << c.what << ": " << layout.error();
    EXPECT_EQ(layout.sparse(), c.sparse) << c.what;
    EXPECT_EQ(layout.otherStreamBlocks(), c.otherStreamBlocks) << c.what;
    // A layout that is not sparse has no file size or ranges to check.
    if (!c.sparse) continue;
    EXPECT_EQ(layout.fileSize(), c.fileSize) << c.what;
    ASSERT_EQ(layout.ranges().size(), c.ranges.size()) << c.what;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const SparseRange& r = layout.ranges()[i];
      EXPECT_EQ(r.fileOffset, c.ranges[i].first) << c.what << ", range " << i;
      EXPECT_EQ(r.length, c.ranges[i].second.size()) << c.what << ", range " << i;
      // The range's bytes are where the layout says they are in the stream.
      EXPECT_EQ(c.stream.substr(r.inputOffset, r.length), c.ranges[i].second)
          << c.what << ", range " << i;
    }
  }
}

// kSparseData is 20 bytes and an empty block is 20 + 8 = 28, so the second end marker sits at
// kSparseData.size() + 28. The $DATA record at 77 follows 20 + 29 + 28 bytes. A previous block
// ends at its offset plus its length, so 100 + 10 = 110, and offsets 50, 109 and 105 all lie
// before that end. UINT64_MAX - 3 plus 10 bytes runs past 2^64.
TEST(SparseDataLayout, RefusesBrokenBlocksNamingTheirOffset) {
  struct Case {
    const char* what;
    std::string stream;
    std::string error;
  };
  // Records of kSparseData, then blocks; the second block starts at 20 + 30.
  const uint64_t second = kSparseData.size() + sparseBlock(0, "0123456789").size();
  const Case cases[] = {
      {"out of order", kSparseData + sparseBlock(100, "0123456789") + sparseBlock(50, "x"),
       "sparse block at offset " + std::to_string(second) +
           ": file offset 50 lies before the end of the previous block (110): blocks out of "
           "order or overlapping"},
      {"overlapping", kSparseData + sparseBlock(100, "0123456789") + sparseBlock(109, "x"),
       "sparse block at offset " + std::to_string(second) + ": file offset 109 lies before"},
      {"an end marker inside the last range",
       kSparseData + sparseBlock(100, "0123456789") + sparseBlock(105, ""),
       "sparse block at offset " + std::to_string(second) + ": file offset 105 lies before"},
      {"a block past the end marker",
       kSparseData + sparseBlock(0, "0123456789") + sparseBlock(10, "") + sparseBlock(20, "x"),
       "sparse block at offset " + std::to_string(second + sparseBlock(10, "").size()) +
           ": it lies past the end marker (file size 10)"},
      {"a second end marker", kSparseData + sparseBlock(0, "") + sparseBlock(0, ""),
       "sparse block at offset " + std::to_string(kSparseData.size() + 28) +
           ": it lies past the end marker (file size 0)"},
      {"an offset whose range wraps", kSparseData + sparseBlock(UINT64_MAX - 3, "0123456789"),
       "sparse block at offset 20: file offset 18446744073709551612 + length 10 wraps past 2^64"},
      {"no end marker", kSparseData + sparseBlock(0, "0123456789"),
       "sparse block at offset 20: the last sparse block of $DATA, and no end marker"},
      {"a block too short for its offset", kSparseData + record(9, 0, "1234567"),
       "sparse block at offset 20: its body of 7 bytes cannot hold the 8-byte file offset"},
      {"blocks after a $DATA record with a body",
       record(1, 0, "abc") + sparseBlock(0, "x") + sparseBlock(1, ""),
       "sparse block at offset 23: the $DATA record before it has a body of its own"},
      {"a $DATA record after the blocks",
       kSparseData + sparseBlock(0, "x") + sparseBlock(1, "") + record(1, 0, "abc"),
       "$DATA record at offset 77 follows the sparse blocks of an earlier $DATA record"},
  };
  for (const Case& c : cases) {
    StreamFile file(c.stream);
    BackupStreamReader reader;
    ASSERT_TRUE(reader.walk(file.fd(), c.stream.size(), BackupStreamReader::RecordFn()));
    // A broken layout must not be reported as a cut stream: the walk still reads every record.
    EXPECT_FALSE(reader.summary().truncated) << c.what;
    const SparseDataLayout& layout = reader.sparseLayout();
    ASSERT_TRUE(layout.failed()) << c.what;
    // A substring match, so a case needs only the part of the message that tells it apart.
    EXPECT_NE(layout.error().find(c.error), std::string::npos)
        << c.what << ": said '" << layout.error() << "', expected '" << c.error << "'";
  }
}

// Valid UTF-16 units, surrogate pairs included, become UTF-8. A lone high surrogate and an odd
// trailing byte each become U+FFFD (EF BF BD), and the text after them is kept.
TEST(BackupStreamReader, DecodesUtf16NamesAndMarksWhatIsBroken) {
  struct Case {
    std::string utf16le;
    std::string utf8;
  };
  const Case cases[] = {
      {std::string("A\0\xE9\0", 4), "A\xC3\xA9"},                // Latin-1 range
      {std::string("\xAC\x20", 2), "\xE2\x82\xAC"},              // euro sign
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\x3D\xD8"
                   "A\0",
                   4),
       "\xEF\xBF\xBD"
       "A"},                                      // lone high surrogate
      {std::string("A\0B", 3), "A\xEF\xBF\xBD"},  // odd trailing byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupStreamReader::nameFromUtf16le(c.utf16le.data(), c.utf16le.size()), c.utf8);
  }
}

// ---- sector bitmap size ----

TEST(HostBitMap, OneBitPerSectorRoundedUp) {
  // Bytes covered, sector size, and the bitmap bytes expected.
  struct Case {
    uint64_t extent, sector, bytes;
  };
  // One bit per sector, with sectors and bytes both rounded up. 4097 bytes at 512 per sector are 9
  // sectors and so 2 bytes; 1 MiB at 512 is 2048 sectors and so 256 bytes.
  const Case cases[] = {{0, 512, 0},           {1, 512, 1},         {512 * 8, 512, 1},
                        {512 * 8 + 1, 512, 2}, {4096 * 9, 4096, 2}, {1 << 20, 512, 256}};
  for (const Case& c : cases) {
    EXPECT_EQ(HostBitMap::byteCountFor(c.extent, c.sector), c.bytes)
        << c.extent << " bytes in " << c.sector << "-byte sectors";
  }
}

// One bitmap serves every window of a merge: clear() leaves no bit of the
// last window set, read back through the plug-in's own exported operations.
TEST(HostBitMap, ClearLeavesNoBitOfTheLastWindow) {
  PluginLoader plugin;
  ASSERT_TRUE(plugin.load(KELP_PLUGIN_PATH)) << plugin.error();
  typedef void (*SetBitFn)(KelpBitMapInfo*, unsigned long long);
  typedef bool (*IsBitSetFn)(KelpBitMapInfo*, unsigned long long);
  // Looked up by their mangled names in the loaded plug-in, so the bits are set and read by the
  // plug-in's own code rather than the driver's.
  auto setBit = reinterpret_cast<SetBitFn>(plugin.symbol("_ZN14KelpBitMapInfo6SetBitEy"));
  auto isBitSet = reinterpret_cast<IsBitSetFn>(plugin.symbol("_ZN14KelpBitMapInfo8IsBitSetEy"));
  ASSERT_NE(setBit, nullptr);
  ASSERT_NE(isBitSet, nullptr);
  const uint64_t bytes = 64;
  HostBitMap bitmap;
  ASSERT_TRUE(bitmap.create(plugin, bytes, 512)) << bitmap.error();
  // Bit 0, the bits on both sides of the first byte boundary, one in the middle, and the last bit,
  // 64 * 8 - 1 = 511.
  const uint64_t marked[] = {0, 7, 8, 300, bytes * 8 - 1};
  for (uint64_t bit : marked) setBit(bitmap.get(), bit);
  for (uint64_t bit : marked) ASSERT_TRUE(isBitSet(bitmap.get(), bit)) << bit;
  bitmap.clear();
  // Every bit is checked, not just the marked ones, so clear() must not touch only the bits it
  // knows were set.
  for (uint64_t bit = 0; bit < bytes * 8; ++bit) EXPECT_FALSE(isBitSet(bitmap.get(), bit)) << bit;
}

// ---- the command line ----

struct Parsed {
  bool ok;
  DriverOptions options;
};

// Puts the program name in front as argv[0], as a real command line has it.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kelp-restore");
  Parsed p;
  p.ok = p.options.parse(static_cast<int>(args.size()), args.data());
  return p;
}

TEST(DriverOptions, AcceptsEachCommandWithItsOptions) {
  // The K suffix makes 64 * 1024. Options may come before the command.
  Parsed p = parse({"--quiet", "merge", "new", "old", "-o", "out", "--sector-size", "4096",
                    "--buffer-size", "64K"});
  ASSERT_TRUE(p.ok) << p.options.error;
  EXPECT_EQ(p.options.command, DriverOptions::Command::kMerge);
  EXPECT_EQ(p.options.inputs, (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(p.options.sectorSize, 4096u);
  EXPECT_EQ(p.options.bufferSize, 64u * 1024);
  EXPECT_TRUE(p.options.quiet);

  p = parse(
      {"stream", "in", "-o", "out", "--data-type", "213", "--callback", "--buffer-size", "1"});
  ASSERT_TRUE(p.ok) << p.options.error;
  EXPECT_EQ(p.options.dataType, 213);
  EXPECT_EQ(p.options.bufferSize, 1u);
  EXPECT_TRUE(p.options.callback);

  p = parse({"stream", "--list", "in"});
  ASSERT_TRUE(p.ok) << p.options.error;
  EXPECT_EQ(p.options.command, DriverOptions::Command::kStreamList);

  // A set: several inputs, and its workers.
  p = parse({"file", "a", "b", "-o", "dir", "-j", "3"});
  ASSERT_TRUE(p.ok) << p.options.error;
  EXPECT_EQ(p.options.inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.options.jobs, 3u);
  p = parse({"stream", "-", "-o", "out"});
  ASSERT_TRUE(p.ok) << p.options.error;
  EXPECT_EQ(p.options.inputs, (std::vector<std::string>{"-"}));
  // With no -j given, jobs stays 0.
  EXPECT_EQ(p.options.jobs, 0u);
}

TEST(DriverOptions, RefusesWhatNoCommandCanDo) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Each case gives a part of the error message expected. Limits appear on both sides: -j 0 and
  // --jobs 257 fall outside 1 to 256, and a buffer of 6144 is not a multiple of 4096.
  const Case cases[] = {
      {{}, "no command given"},
      {{"copy", "in", "-o", "out"}, "unknown command 'copy'"},
      {{"file", "in"}, "file needs an output: -o OUT"},
      {{"stream", "--list", "a", "b"}, "stream needs exactly one input"},
      {{"file", "a", "-o", "dir", "-j", "0"}, "-j must be a number from 1 to 256, not '0'"},
      {{"file", "a", "-o", "dir", "--jobs", "257"}, "--jobs must be a number from 1 to 256"},
      {{"merge", "a", "-o", "out", "-j", "2"}, "-j belongs to the file and stream commands"},
      {{"file", "-", "-o", "out"}, "standard input (-) is read only by stream, as its one input"},
      {{"stream", "-", "b", "-o", "dir"}, "standard input (-) is read only by stream"},
      {{"file", "in", "-o"}, "-o needs a value"},
      {{"file", "in", "-o", "out", "--buffer-size", "0"}, "--buffer-size must be a byte count"},
      {{"file", "in", "-o", "out", "--buffer-size", "2G"}, "--buffer-size must be a byte count"},
      {{"file", "in", "-o", "out", "--buffer-size", "-1"}, "--buffer-size must be a byte count"},
      {{"file", "in", "-o", "out", "--data-type", "2"},
       "--data-type belongs to the stream command"},
      {{"stream", "--list", "in", "-o", "out"}, "stream --list writes no output"},
      {{"merge", "-o", "out"}, "merge needs at least one input"},
      {{"merge", "a", "-o", "out", "--sector-size", "1024"}, "--sector-size must be 512 or 4096"},
      {{"merge", "a", "-o", "out", "--callback"}, "--callback is not available"},
      {{"merge", "a", "-o", "out", "--sector-size", "4096", "--buffer-size", "6144"},
       "multiple of the sector size (4096)"},
      {{"file", "in", "-o", "out", "--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.error;
    EXPECT_NE(p.options.error.find(c.error), std::string::npos)
        << "said '" << p.options.error << "', expected '" << c.error << "'";
  }
}

// ---- FaultGuard: a bus error in mapped memory ends the run cleanly ----

// Two pages of a file, mapped, then cut off the file: touching them raises
// SIGBUS as an input truncated under its pipeline buffer does.
class VanishedPages {
 public:
  // Makes a unique file, grows it to 8192 bytes and maps it shared. Then it cuts the file to 0, so
  // the mapping stays but no file bytes back its pages.
  VanishedPages() {
    char name[] = "/tmp/kelp-fault-guard-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    EXPECT_EQ(ftruncate(fd_, kBytes), 0);
    void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(at, MAP_FAILED);
    pages_ = static_cast<char*>(at);
    EXPECT_EQ(ftruncate(fd_, 0), 0);
  }
  ~VanishedPages() {
    munmap(pages_, kBytes);
    close(fd_);
    unlink(path_.c_str());
  }
  char* pages() const { return pages_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  static constexpr size_t kBytes = 8192;

 private:
  int fd_;
  std::string path_;
  char* pages_;
};

// Only a fault of the kernel's inside the watched input is explained and
// cleaned up; a fault elsewhere and a SIGBUS sent by a process, even one that
// names an address inside the input, end the process by the signal and leave
// the temporary file (as any crash does).
TEST(FaultGuardDeathTest, ExplainsOnlyFaultsInTheWatchedInput) {
  enum class Raise { kTouchWatched, kTouchUnwatched, kKill, kQueueWithInputAddress };
  struct Case {
    const char* name;
    Raise raise;
    bool explained;
  };
  const Case cases[] = {
      {"fault in the watched input", Raise::kTouchWatched, true},
      {"fault outside any watched input", Raise::kTouchUnwatched, false},
      {"kill -BUS", Raise::kKill, false},
      {"sigqueue naming an input address", Raise::kQueueWithInputAddress, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VanishedPages mapped;
    std::string temp = mapped.path() + ".temp";
    // Runs in the death test's child process, so installing the handler and the watches affects
    // only that child.
    auto run = [&] {
      FaultGuard::install();
      // Creates the temporary file that PendingOutput is told to watch, so the test can see
      // whether the handler removes it.
      FILE* file = fopen(temp.c_str(), "w");
      fclose(file);
      PendingOutput::watch(temp.c_str());
      // The unwatched case leaves no input watched, so its fault lies outside any watched input.
      if (c.raise != Raise::kTouchUnwatched)
        FaultGuard::watchInput("in.img", mapped.pages(), VanishedPages::kBytes);
      switch (c.raise) {
        case Raise::kTouchWatched:
        case Raise::kTouchUnwatched:
          // Writes into the middle of the vanished pages, which raises SIGBUS.
          mapped.pages()[VanishedPages::kBytes / 2] = 1;
          break;
        case Raise::kKill:
          kill(getpid(), SIGBUS);
          break;
        case Raise::kQueueWithInputAddress: {
          union sigval value;
          value.sival_ptr = mapped.pages();
          // sigqueue delivers SIGBUS with code SI_QUEUE and carries the input's address as its
          // value. It is sent by a process, not raised by the kernel.
          sigqueue(getpid(), SIGBUS, value);
          break;
        }
      }
      _exit(0);  // not reached: the signal ends the process first
    };
    // An explained fault exits with code 1 and the one-line message, and the temporary file is
    // gone. Any other case ends by SIGBUS, and the file left behind is removed here.
    if (c.explained) {
      EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                  "kelp-restore: in\\.img: input became shorter while it was read\n$");
      EXPECT_NE(access(temp.c_str(), F_OK), 0) << "the temporary file was left";
    } else {
      EXPECT_EXIT(run(), testing::KilledBySignal(SIGBUS), "");
      EXPECT_EQ(unlink(temp.c_str()), 0) << "a crash leaves the temporary file";
    }
  }
}

TEST(FaultGuard, ClaimsOnlyKernelFaultsInsideTheWatchedRegion) {
  // The watched region lies inside a larger block, so the bytes on both
  // sides of it are addresses too.
  static char block[128];
  char* const region = block + 32;
  constexpr size_t kRegionBytes = 64;
  // Clears any watch this thread still holds, so the first check starts with nothing watched.
  FaultGuard::forgetInput();
  EXPECT_FALSE(FaultGuard::isInputFault(BUS_ADRERR, region));
  FaultGuard::watchInput("in.img", region, kRegionBytes);
  // The region's first and last bytes are claimed, and the bytes just outside it are not. Both
  // BUS_ADRERR and BUS_OBJERR count. The process-sent codes SI_USER, SI_QUEUE and SI_TKILL are
  // never claimed, even at an address inside the region.
  const struct {
    int code;
    const void* address;
    bool claimed;
  } cases[] = {
      {BUS_ADRERR, region, true},      {BUS_ADRERR, region + kRegionBytes - 1, true},
      {BUS_OBJERR, region + 10, true}, {BUS_ADRERR, region + kRegionBytes, false},
      {BUS_ADRERR, region - 1, false}, {BUS_ADRERR, nullptr, false},
      {SI_USER, region, false},        {SI_QUEUE, region, false},
      {SI_TKILL, region, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(FaultGuard::isInputFault(cases[i].code, cases[i].address), cases[i].claimed)
        << "case " << i;
  FaultGuard::forgetInput();
  EXPECT_FALSE(FaultGuard::isInputFault(BUS_ADRERR, region));
}

// A bus error is raised in the thread that touched the page: each worker of
// a set claims only faults in its own input, whatever the others watch.
TEST(FaultGuard, EachThreadClaimsOnlyItsOwnInput) {
  static char mine[64];
  static char theirs[64];
  FaultGuard::watchInput("mine.img", mine, sizeof mine);
  // The new thread starts with nothing watched, although the main thread watches `mine`.
  std::thread([] {
    EXPECT_FALSE(FaultGuard::isInputFault(BUS_ADRERR, mine)) << "another thread's input";
    FaultGuard::watchInput("theirs.img", theirs, sizeof theirs);
    EXPECT_TRUE(FaultGuard::isInputFault(BUS_ADRERR, theirs));
    EXPECT_FALSE(FaultGuard::isInputFault(BUS_ADRERR, mine));
    FaultGuard::forgetInput();
  }).join();
  // After the join, the main thread's watch is still in place despite the other thread's
  // forgetInput.
  EXPECT_TRUE(FaultGuard::isInputFault(BUS_ADRERR, mine)) << "the other thread's forget was ours";
  EXPECT_FALSE(FaultGuard::isInputFault(BUS_ADRERR, theirs));
  // Leaves no watch behind for later tests on this thread.
  FaultGuard::forgetInput();
}

}  // namespace
