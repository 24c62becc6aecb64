// The driver's own pieces that decide what reaches the output: which ranges
// stay holes after a merge, what the stream head reader announces for every
// way a stream can end, the sector bitmap's size and the command line.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tools/BackupStreamReader.h"
#include "tools/DriverOptions.h"
#include "tools/FileRange.h"
#include "tools/HostBitMap.h"

namespace {

// ---- commonHoles against a per-byte model ----

std::vector<bool> holeMap(const std::vector<FileRange>& holes, uint64_t size) {
  std::vector<bool> map(size, false);
  for (const FileRange& h : holes)
    for (uint64_t b = h.offset; b < h.end(); ++b) map[b] = true;
  return map;
}

std::vector<FileRange> randomHoles(std::mt19937& random, uint64_t size) {
  std::vector<FileRange> holes;
  uint64_t pos = 0;
  while (pos < size) {
    uint64_t gap = random() % 5;
    uint64_t length = 1 + random() % 6;
    if (pos + gap >= size) break;
    length = std::min(length, size - pos - gap);
    holes.push_back({pos + gap, length, true});
    pos += gap + length + 1;  // ranges never touch, as the file system reports them
  }
  return holes;
}

TEST(CommonHoles, MatchesAPerByteModel) {
  constexpr uint64_t kSize = 40;
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<FileRange>> lists(1 + random() % 4);
    for (auto& list : lists) list = randomHoles(random, kSize);
    std::vector<bool> expected(kSize, true);
    for (const auto& list : lists) {
      std::vector<bool> map = holeMap(list, kSize);
      for (uint64_t b = 0; b < kSize; ++b) expected[b] = expected[b] && map[b];
    }
    std::vector<FileRange> common = commonHoles(lists);
    ASSERT_EQ(holeMap(common, kSize), expected) << "round " << round;
    for (size_t i = 1; i < common.size(); ++i) ASSERT_LT(common[i - 1].end(), common[i].offset + 1);
  }
}

TEST(CommonHoles, NoListsNoHoles) { EXPECT_TRUE(commonHoles({}).empty()); }

// ---- the stream head reader at every length a stream can stop ----

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

std::string record(uint32_t id, uint32_t attributes, const std::string& body,
                   const std::string& name = "") {
  std::string r;
  put32(r, id);
  put32(r, attributes);
  put32(r, static_cast<uint32_t>(body.size()));
  put32(r, 0);
  put32(r, static_cast<uint32_t>(name.size()));
  return r + name + body;
}

class StreamFile {
 public:
  explicit StreamFile(const std::string& bytes) : fd_(memfd_create("stream", MFD_CLOEXEC)) {
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~StreamFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

BackupStreamSummary walk(const std::string& bytes,
                         std::vector<BackupStreamRecord>* records = nullptr) {
  StreamFile file(bytes);
  BackupStreamReader reader;
  EXPECT_TRUE(reader.walk(file.fd(), bytes.size(), [records](const BackupStreamRecord& r) {
    if (records != nullptr) records->push_back(r);
  }));
  return reader.summary();
}

TEST(BackupStreamReader, EveryPrefixIsWholeOnlyAtARecordBoundary) {
  const std::string name("\x3A\0Z\0o\0n\0e\0", 10);  // ":Zone" in UTF-16LE
  const std::string first = record(3, 0, std::string(44, 's'));
  const std::string second = record(1, 0, std::string(300, 'd'));
  const std::string third = record(4, 0, "[ZoneTransfer]", name);
  const std::string stream = first + second + third;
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
  EXPECT_EQ(whole.otherBytes, 44u + 14u);
}

TEST(BackupStreamReader, RefusesWhatTheFormatForbidsAndCountsSparseBlocks) {
  struct Case {
    const char* what;
    std::string stream;
    bool invalid;
    uint64_t sparseBytes;
  };
  const Case cases[] = {
      {"stream id 9 is the last valid one", record(9, 0, std::string(8 + 5, 'x')), false, 5},
      {"a sparse block without bytes", record(9, 0, std::string(8, 'x')), false, 0},
      {"stream id 10", record(10, 0, "x"), true, 0},
      {"a name of 256 bytes", record(4, 0, "x", std::string(256, 'n')), false, 0},
      {"a name of 257 bytes", record(4, 0, "x", std::string(257, 'n')), true, 0},
  };
  for (const Case& c : cases) {
    BackupStreamSummary s = walk(c.stream);
    EXPECT_EQ(s.invalid, c.invalid) << c.what;
    EXPECT_FALSE(s.truncated) << c.what;
    EXPECT_EQ(s.sparseBytes, c.sparseBytes) << c.what;
  }
}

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
  struct Case {
    uint64_t extent, sector, bytes;
  };
  const Case cases[] = {{0, 512, 0},           {1, 512, 1},         {512 * 8, 512, 1},
                        {512 * 8 + 1, 512, 2}, {4096 * 9, 4096, 2}, {1 << 20, 512, 256}};
  for (const Case& c : cases) {
    EXPECT_EQ(HostBitMap::byteCountFor(c.extent, c.sector), c.bytes)
        << c.extent << " bytes in " << c.sector << "-byte sectors";
  }
}

// ---- the command line ----

struct Parsed {
  bool ok;
  DriverOptions options;
};

Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kelp-restore");
  Parsed p;
  p.ok = p.options.parse(static_cast<int>(args.size()), args.data());
  return p;
}

TEST(DriverOptions, AcceptsEachCommandWithItsOptions) {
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
}

TEST(DriverOptions, RefusesWhatNoCommandCanDo) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"copy", "in", "-o", "out"}, "unknown command 'copy'"},
      {{"file", "in"}, "file needs an output: -o OUT"},
      {{"file", "a", "b", "-o", "out"}, "file needs exactly one input"},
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

}  // namespace
