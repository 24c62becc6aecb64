// Split invariance of the backup-stream parser: random valid streams, cut into
// random buffers that keep a header and a name each within two buffers (and a
// name that begins a buffer whole in it), come out as exactly their $DATA
// bodies, buffer by buffer. A cut that breaks those limits fails where and how
// it should, and the stream goes on once the whole rest is given.
//
// The expectation comes from a whole-stream decoder written here, which sees
// the stream in one piece and knows nothing of buffers.
#include <gtest/gtest.h>
#include <stdint.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/BackupStreamFormat.h"
#include "streamparse/WindowsKelpDataRestore.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/CapturingLogWriter.h"

namespace {

constexpr size_t kHeaderBytes = backup_stream::kHeadSize;
constexpr uint32_t kDataId = 1;
constexpr char kSentinel = static_cast<char>(0xA5);
constexpr int kLineHeaderRestShort = 80;
constexpr int kLineNameRestShort = 172;
constexpr int kLineHeaderFailed = 233;

// ---- The reference: a whole-stream decoder ----

struct Record {
  size_t head;  // offset of the header
  uint32_t id;
  uint32_t nameSize;
  size_t body;  // offset of the body
  uint64_t bodySize;
};

uint64_t readLittleEndian(const std::string& s, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(s[at + i]);
  return value;
}

// Decodes a whole valid stream; fails the test on anything else.
std::vector<Record> decode(const std::string& s) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < s.size()) {
    Record r;
    r.head = at;
    EXPECT_LE(at + kHeaderBytes, s.size());
    r.id = static_cast<uint32_t>(readLittleEndian(s, at, 4));
    r.bodySize = readLittleEndian(s, at + 8, 8);
    r.nameSize = static_cast<uint32_t>(readLittleEndian(s, at + 16, 4));
    EXPECT_LE(r.id, 11u);
    EXPECT_LE(r.nameSize, 524u);
    r.body = at + kHeaderBytes + r.nameSize;
    EXPECT_LE(r.body + r.bodySize, s.size());
    records.push_back(r);
    at = r.body + r.bodySize;
  }
  return records;
}

// The $DATA bytes that lie in [begin, end) of the stream.
std::string dataIn(const std::string& s, const std::vector<Record>& records, size_t begin,
                   size_t end) {
  std::string out;
  for (const Record& r : records) {
    if (r.id != kDataId) continue;
    const size_t from = std::max(begin, r.body);
    const size_t to = std::min<size_t>(end, r.body + r.bodySize);
    if (from < to) out.append(s, from, to - from);
  }
  return out;
}

// ---- Cuts ----

enum class Limit { kNone, kHeader, kName };

// What a buffer boundary at `p` demands of the next non-empty buffer: that it
// reach at least the end of the cut header, or of the cut name.
struct Demand {
  Limit limit = Limit::kNone;
  size_t end = 0;
};

Demand demandAt(const std::vector<Record>& records, size_t p) {
  for (const Record& r : records) {
    if (p <= r.head) break;
    if (p < r.head + kHeaderBytes) return {Limit::kHeader, r.head + kHeaderBytes};
    if (p < r.body) return {Limit::kName, r.body};
  }
  return {};
}

struct Buffer {
  size_t begin;
  size_t length;
};

// Random buffers over the whole stream that keep the two-buffer limits; some
// are empty. Sizes mix small cuts, the header's neighbours and large blocks.
std::vector<Buffer> validCuts(std::mt19937_64& rng, const std::vector<Record>& records,
                              size_t total) {
  static const size_t kSizes[] = {1, 2, 3, 7, 19, 20, 21, 276, 4096};
  const size_t fixed = kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
  const bool mixed = rng() % 2 == 0;
  std::vector<Buffer> buffers;
  size_t p = 0;
  Demand demand;
  while (p < total) {
    size_t length = fixed;
    if (mixed) {
      switch (rng() % 6) {
        case 0:
          length = 0;
          break;
        case 1:
          length = 1 + rng() % 25;
          break;
        case 2:
          length = 1 + rng() % 300;
          break;
        case 3:
          length = 1 + rng() % 70000;
          break;
        default:
          length = kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
          break;
      }
    }
    if (length == 0) {
      buffers.push_back({p, 0});
      continue;
    }
    size_t end = std::min(total, p + length);
    if (demand.limit != Limit::kNone && end < demand.end) {
      end = std::min(total, demand.end + (rng() % 2 ? rng() % 4 : 0));
    }
    buffers.push_back({p, end - p});
    p = end;
    demand = demandAt(records, p);
  }
  return buffers;
}

// ---- Feeding ----

// Feeds each buffer from one reused block pre-filled with a sentinel byte,
// alternately at its front (stray reads past the end see sentinels) and at its
// back (they leave the allocation).
class Feeder {
 public:
  explicit Feeder(const std::string& stream) : stream_(stream) {}

  int feed(WindowsKelpDataRestore& parser, const Buffer& b, std::vector<char>& out) {
    if (block_.size() < b.length + kSlack) block_.assign(b.length + kSlack, kSentinel);
    front_ = !front_;
    char* at = front_ ? block_.data() : block_.data() + block_.size() - b.length;
    std::copy(stream_.begin() + b.begin, stream_.begin() + b.begin + b.length, at);
    const int result = parser.getBackupData(at, static_cast<unsigned int>(b.length), out);
    std::fill(at, at + b.length, kSentinel);
    return result;
  }

 private:
  static constexpr size_t kSlack = 64;
  const std::string& stream_;
  std::vector<char> block_;
  bool front_ = false;
};

std::string str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

struct PropertyRun {
  int streams;
  int records;
  size_t maxBody;
};

void PrintTo(const PropertyRun& r, std::ostream* os) {
  *os << r.streams << " streams of up to " << r.records << " records, bodies up to " << r.maxBody;
}

class StreamSplit : public ::testing::TestWithParam<PropertyRun> {
 protected:
  CapturingLogWriter::Scope log{1};  // failures only
};

TEST_P(StreamSplit, ValidCutsYieldExactlyTheDataBodiesOfEachBuffer) {
  const PropertyRun run = GetParam();
  std::mt19937_64 rng(20240611u + run.maxBody);
  for (int n = 0; n < run.streams; ++n) {
    const std::string stream =
        BackupStreamBuilder::random(rng, 1 + static_cast<int>(rng() % run.records), run.maxBody)
            .bytes();
    const std::vector<Record> records = decode(stream);
    const std::vector<Buffer> buffers = validCuts(rng, records, stream.size());
    SCOPED_TRACE("stream " + std::to_string(n) + " of " + std::to_string(stream.size()) +
                 " bytes in " + std::to_string(buffers.size()) + " buffers");

    WindowsKelpDataRestore parser;
    Feeder feeder(stream);
    std::vector<char> out;
    std::string joined;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const Buffer& b = buffers[i];
      if (rng() % 2) out.assign(rng() % 8, 'z');  // stale caller bytes
      ASSERT_EQ(feeder.feed(parser, b, out), 0) << "buffer " << i << " at " << b.begin;
      ASSERT_EQ(str(out), dataIn(stream, records, b.begin, b.begin + b.length))
          << "buffer " << i << " at " << b.begin << " of " << b.length;
      joined += str(out);
      // Between calls only a cut header's bytes are held, never output.
      ASSERT_EQ(parser.state().heldDataBytes, 0u);
      ASSERT_EQ(parser.state().parsedSize, b.begin + b.length);
    }
    EXPECT_EQ(joined, dataIn(stream, records, 0, stream.size()));
    EXPECT_EQ(parser.state().blockSize, 0u);
    EXPECT_FALSE(parser.state().isDataRemainForStreamId);
    EXPECT_FALSE(parser.state().isDataRemainForStreamName);
  }
  EXPECT_TRUE(log->messages().empty());
}

TEST_P(StreamSplit, CutsBreakingALimitFailInTheNextBufferAndCanBeResumed) {
  const PropertyRun run = GetParam();
  std::mt19937_64 rng(977u + run.maxBody);
  int broken = 0;
  for (int n = 0; n < run.streams; ++n) {
    const std::string stream =
        BackupStreamBuilder::random(rng, 1 + static_cast<int>(rng() % run.records), run.maxBody)
            .bytes();
    const std::vector<Record> records = decode(stream);
    std::vector<Buffer> buffers = validCuts(rng, records, stream.size());

    // Boundaries that demand more of the next buffer than one byte.
    std::vector<size_t> candidates;
    for (size_t i = 0; i + 1 < buffers.size(); ++i) {
      const size_t p = buffers[i].begin + buffers[i].length;
      const Demand d = demandAt(records, p);
      if (d.limit != Limit::kNone && d.end - p >= 2 && buffers[i].length > 0) {
        candidates.push_back(i);
      }
    }
    if (candidates.empty()) continue;
    ++broken;
    const size_t i = candidates[rng() % candidates.size()];
    const size_t p = buffers[i].begin + buffers[i].length;
    const Demand demand = demandAt(records, p);
    const Buffer tooShort{p, 1 + rng() % (demand.end - p - 1)};
    SCOPED_TRACE("stream " + std::to_string(n) + " broken at " + std::to_string(p) + " by " +
                 std::to_string(tooShort.length) + " bytes");

    WindowsKelpDataRestore parser;
    Feeder feeder(stream);
    std::vector<char> out;
    std::string joined;
    for (size_t k = 0; k <= i; ++k) {
      ASSERT_EQ(feeder.feed(parser, buffers[k], out), 0);
      joined += str(out);
    }
    EXPECT_EQ(joined, dataIn(stream, records, 0, p));

    const WindowsKelpDataRestore::State before = parser.state();
    log->clear();
    out.assign(3, 'u');
    ASSERT_EQ(feeder.feed(parser, tooShort, out), -1);
    EXPECT_EQ(str(out), "uuu");
    const std::vector<LoggedMessage> messages = log->messages();
    ASSERT_EQ(messages.size(), 1u);  // the walk's failure at level 1
    EXPECT_EQ(messages[0].line, kLineHeaderFailed);
    const WindowsKelpDataRestore::State after = parser.state();
    EXPECT_EQ(after.numStreamId, before.numStreamId);
    EXPECT_EQ(after.numStreamName, before.numStreamName);
    EXPECT_EQ(after.parsedSize, before.parsedSize);

    // The header reader's own message, at its level.
    log->setLevel(3);
    log->clear();
    ASSERT_EQ(feeder.feed(parser, tooShort, out), -1);
    const std::vector<LoggedMessage> detailed = log->messages();
    ASSERT_GE(detailed.size(), 2u);
    EXPECT_EQ(detailed[detailed.size() - 2].line,
              demand.limit == Limit::kHeader ? kLineHeaderRestShort : kLineNameRestShort);
    log->setLevel(1);

    // The failure holds only until the whole rest arrives.
    for (size_t k = i + 1; k < buffers.size(); ++k) {
      ASSERT_EQ(feeder.feed(parser, buffers[k], out), 0);
      joined += str(out);
    }
    EXPECT_EQ(joined, dataIn(stream, records, 0, stream.size()));
  }
  EXPECT_GT(broken, run.streams / 4);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSplit,
                         ::testing::Values(PropertyRun{400, 12, 300},     // many small heads
                                           PropertyRun{120, 40, 5000},    // mixed
                                           PropertyRun{12, 6, 300000}));  // large bodies

}  // namespace
