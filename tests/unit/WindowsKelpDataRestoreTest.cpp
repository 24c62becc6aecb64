// The backup-stream parser on hand-made streams: the messages it writes, the
// heads it refuses and the state a refusal leaves, and the walk's corner
// cases. Random streams cut at random points are in StreamSplitPropertyTest.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "streamparse/WindowsKelpDataRestore.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/CapturingLogWriter.h"

// The fields in their declared order: a vector, blockType, three 64-bit
// counts, numStreamId and the 20-byte cut header, numStreamName, two flags,
// and the last header's four fields.
static_assert(sizeof(WindowsKelpDataRestore) == 112, "fields in their declared order");
static_assert(sizeof(WindowsKelpDataRestore::StreamRecordHeader) == 20, "a header's bytes");

namespace {

const char kHeaderFn[] = "int WindowsKelpDataRestore::parseHeader(const char*, ULONG)";
const char kParseFn[] = "int WindowsKelpDataRestore::parse(const char*, ULONG)";
const char kSkipFn[] = "int WindowsKelpDataRestore::handleInvalid(const char*, ULONG)";
constexpr ULONG kNoBlockType = 0xFFFFFFFFu;
// Progress messages of the header reader, left out where only failures matter.
constexpr int kLineParsingHeader = 49;
constexpr int kLineHeaderRead = 112;

using Builder = BackupStreamBuilder;

struct Message {
  int level;
  const char* function;
  int line;
  std::string text;
};

std::string hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Replaces "{data}" and "{cur+N}" by the addresses the parser was given.
std::string withAddresses(std::string text, const char* data) {
  for (size_t at; (at = text.find("{data}")) != std::string::npos;) text.replace(at, 6, hex(data));
  for (size_t at; (at = text.find("{cur+")) != std::string::npos;) {
    const size_t end = text.find('}', at);
    const long offset = std::stol(text.substr(at + 5, end - at - 5));
    text.replace(at, end - at + 1, hex(data + offset));
  }
  return text;
}

void expectMessages(const std::vector<LoggedMessage>& got, const std::vector<Message>& want,
                    const char* data) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].arg4, 0);
    EXPECT_EQ(got[i].arg5, 0);
    EXPECT_EQ(got[i].text, withAddresses(want[i].text, data));
  }
}

std::vector<LoggedMessage> withoutProgress(const std::vector<LoggedMessage>& messages) {
  std::vector<LoggedMessage> kept;
  for (const LoggedMessage& m : messages) {
    if (m.line != kLineParsingHeader && m.line != kLineHeaderRead) kept.push_back(m);
  }
  return kept;
}

// Feeds one buffer through getBackupData from a fresh copy of its bytes, so a
// read past its end runs into the allocation's end.
int feed(WindowsKelpDataRestore& parser, const std::string& bytes, std::vector<char>& out,
         std::vector<char>& storage) {
  storage.assign(bytes.begin(), bytes.end());
  storage.shrink_to_fit();
  return parser.getBackupData(storage.data(), static_cast<unsigned int>(bytes.size()), out);
}

std::string str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// ---- Messages of a walk ----

// One walk over a header cut, a name cut, a skipped body and a $DATA body cut
// over two buffers, with every message at the trace level.
TEST(WindowsKelpDataRestore, WritesEveryProgressMessageWithItsTextAndLine) {
  // Skipped record: id 4, name "abc", body "xyzw" at bytes 0..26; $DATA record:
  // header at 27..46, body "HELLO" at 47..51.
  const std::string stream = Builder().add(4, "abc", "xyzw", 0x1F).add(1, "", "HELLO").bytes();
  struct Step {
    size_t begin, end;
    std::string output;
    std::vector<Message> messages;
  };
  const std::vector<Step> steps = {
      {0,
       7,
       "",
       {{3, kHeaderFn, 49,
         "parseHeader: parsing header, data length:7 isDataRemainForStreamName:0 "
         "isDataRemainForStreamId:0"},
        {5, kHeaderFn, 100, "Data remain in buffer :7l"}}},
      {7,
       21,
       "",
       {{3, kHeaderFn, 49,
         "parseHeader: parsing header, data length:14 isDataRemainForStreamName:0 "
         "isDataRemainForStreamId:1"},
        {3, kHeaderFn, 112,
         "dwStreamId:4 dwStreamAttributes:1F Size:4 dwStreamNameSize:3: remaining:1"},
        {3, kHeaderFn, 190, "left with 1 bytes. required 3"}}},
      {21,
       30,
       "",
       {{3, kHeaderFn, 49,
         "parseHeader: parsing header, data length:9 isDataRemainForStreamName:1 "
         "isDataRemainForStreamId:0"},
        {3, kHeaderFn, 157, "A partial alternate stream name was seen last time. numStreamName:1"},
        {3, kSkipFn, 32, "Only $data is handled currently, skipping other data block type."},
        {5, kParseFn, 292, "parse: block type 4\n"},
        {3, kHeaderFn, 49,
         "parseHeader: parsing header, data length:3 isDataRemainForStreamName:0 "
         "isDataRemainForStreamId:0"},
        {5, kHeaderFn, 100, "Data remain in buffer :3l"}}},
      {30,
       50,
       "HEL",
       {{3, kHeaderFn, 49,
         "parseHeader: parsing header, data length:20 isDataRemainForStreamName:0 "
         "isDataRemainForStreamId:1"},
        {3, kHeaderFn, 112,
         "dwStreamId:1 dwStreamAttributes:0 Size:5 dwStreamNameSize:0: remaining:3"}}},
      {50, 52, "LO", {}},
  };
  CapturingLogWriter::Scope log(5);
  WindowsKelpDataRestore parser;
  std::vector<char> out, storage;
  for (const Step& step : steps) {
    SCOPED_TRACE("bytes " + std::to_string(step.begin) + ".." + std::to_string(step.end));
    log->clear();
    ASSERT_EQ(feed(parser, stream.substr(step.begin, step.end - step.begin), out, storage), 0);
    EXPECT_EQ(str(out), step.output);
    expectMessages(log->messages(), step.messages, storage.data());
  }
  EXPECT_EQ(parser.state().parsedSize, stream.size());
}

TEST(WindowsKelpDataRestore, NothingIsWrittenBelowTheMessagesLevels) {
  CapturingLogWriter::Scope log(0);
  WindowsKelpDataRestore parser;
  std::vector<char> out, storage;
  const std::string stream = Builder().add(4, "n", "skip").add(1, "", "data").bytes();
  ASSERT_EQ(feed(parser, stream.substr(0, 9), out, storage), 0);
  ASSERT_EQ(feed(parser, stream.substr(9), out, storage), 0);
  EXPECT_EQ(str(out), "data");
  EXPECT_TRUE(log->messages().empty());
  EXPECT_GT(log->levelQueries(), 0);
}

// ---- Malformed heads ----

struct Chunk {
  std::string bytes;
  // The length passed, when it differs from the bytes given (a huge length
  // whose bytes are never read).
  uint32_t length = 0;
  bool lengthGiven = false;
};
Chunk bytes(std::string b) { return Chunk{std::move(b), 0, false}; }
Chunk hugeLength(uint32_t length) { return Chunk{std::string(8, 'x'), length, true}; }

struct MalformedCase {
  std::string name;
  std::vector<Chunk> chunks;     // all but the last succeed; the last fails
  std::vector<Message> failure;  // its messages, progress left out
  ULONG numStreamId;
  ULONG numStreamName;
  bool headerPending;
  bool namePending;
};

std::vector<MalformedCase> malformedCases() {
  const std::string w1 =
      "parse: parseHeader has failed, ret=-1, length=%LEN%, remaining=%LEN%, data={data}, "
      "curData={cur+0}\n";
  auto walkFailure = [&w1](size_t length) {
    std::string text = w1;
    for (size_t at; (at = text.find("%LEN%")) != std::string::npos;) {
      text.replace(at, 5, std::to_string(length));
    }
    return Message{1, kParseFn, 233, text};
  };
  std::vector<MalformedCase> cases = {
      {"stream id 12",
       {bytes(Builder::header(12, 0, 5, 0) + "12345")},
       {{3, kHeaderFn, 138, "parseHeader: Invalid dwStreamId 12\n"}, walkFailure(25)},
       0,
       0,
       false,
       false},
      {"stream id all ones",
       {bytes(Builder::header(0xFFFFFFFFu, 0, 0, 0))},
       {{3, kHeaderFn, 138, "parseHeader: Invalid dwStreamId 4294967295\n"}, walkFailure(20)},
       0,
       0,
       false,
       false},
      {"name length 525",
       {bytes(Builder::header(11, 0xAB, 7, 525))},
       {{3, kHeaderFn, 144,
         "parseHeader: stream name is too long at 525 (len=20, sid=0xB, attr=0xAB, size=7\n"},
        walkFailure(20)},
       0,
       0,
       false,
       false},
      {"name length all ones",
       {bytes(Builder::header(0, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu))},
       {{3, kHeaderFn, 144,
         "parseHeader: stream name is too long at 4294967295 (len=20, sid=0x0, "
         "attr=0xFFFFFFFF, size=18446744073709551615\n"},
        walkFailure(20)},
       0,
       0,
       false,
       false},
      {"stream id checked before name length",
       {bytes(Builder::header(12, 0, 0, 600))},
       {{3, kHeaderFn, 138, "parseHeader: Invalid dwStreamId 12\n"}, walkFailure(20)},
       0,
       0,
       false,
       false},
      {"cut header validated in the call that completes it",
       {bytes(Builder::header(12, 0, 0, 0).substr(0, 6)),
        bytes(Builder::header(12, 0, 0, 0).substr(6))},
       {{3, kHeaderFn, 138, "parseHeader: Invalid dwStreamId 12\n"}, walkFailure(14)},
       0,
       0,
       false,
       false},
      {"name cut after 4 of 10 bytes, then 5 bytes",
       {bytes(Builder::header(1, 0, 0, 10) + "nnnn"), bytes("nnnnn")},
       {{3, kHeaderFn, 157, "A partial alternate stream name was seen last time. numStreamName:4"},
        {3, kHeaderFn, 172,
         "parseHeader: Internal error, remaining 5 < numBytesNeeded 6 (numStreamName 4, "
         "streamNameSize 10)\n"},
        walkFailure(5)},
       0,
       4,
       false,
       true},
      {"name of 10 due whole in a buffer of 9",
       {bytes(Builder::header(3, 0, 2, 10)), bytes("nnnnnnnnn")},
       {{3, kHeaderFn, 157, "A partial alternate stream name was seen last time. numStreamName:0"},
        {3, kHeaderFn, 172,
         "parseHeader: Internal error, remaining 9 < numBytesNeeded 10 (numStreamName 0, "
         "streamNameSize 10)\n"},
        walkFailure(9)},
       0,
       0,
       false,
       true},
      {"length 2^31",
       {hugeLength(0x80000000u)},
       {{3, kParseFn, 318,
         "parse: Data still exists remaining -2147483648, length=2147483648, dataSize=0, "
         "data={data}, curData={cur+0}\n"}},
       0,
       0,
       false,
       false},
      {"length 2^32-1 while a header is cut",
       {bytes(Builder::header(1, 0, 0, 0).substr(0, 5)), hugeLength(0xFFFFFFFFu)},
       {{3, kParseFn, 318,
         "parse: Data still exists remaining -1, length=4294967295, dataSize=0, data={data}, "
         "curData={cur+0}\n"}},
       5,
       0,
       true,
       false},
  };
  // A header cut after k bytes, then a buffer one byte short of its rest.
  for (ULONG k = 1; k <= 18; ++k) {
    const std::string header = Builder::header(1, 0, 0, 0);
    const size_t shortBy1 = 20 - k - 1;
    cases.push_back({"header cut after " + std::to_string(k),
                     {bytes(header.substr(0, k)), bytes(header.substr(k, shortBy1))},
                     {{3, kHeaderFn, 80,
                       "parseHeader: Internal error, remaining " + std::to_string(shortBy1) +
                           " < numBytesNeeded " + std::to_string(20 - k) + " (stream id)\n"},
                      walkFailure(shortBy1)},
                     k,
                     0,
                     true,
                     false});
  }
  return cases;
}

TEST(WindowsKelpDataRestore, RefusesMalformedHeadsWithTheirMessagesAndKeepsWhatIsPending) {
  for (const MalformedCase& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    CapturingLogWriter::Scope log(5);
    WindowsKelpDataRestore parser;
    std::vector<char> out, storage;
    for (size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      ASSERT_EQ(feed(parser, c.chunks[i].bytes, out, storage), 0);
    }
    const Chunk& last = c.chunks.back();
    const WindowsKelpDataRestore::State before = parser.state();
    log->clear();
    const std::vector<char> untouched = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'};
    out = untouched;
    int result;
    if (last.lengthGiven) {
      result = parser.getBackupData(last.bytes.data(), last.length, out);
      expectMessages(withoutProgress(log->messages()), c.failure, last.bytes.data());
    } else {
      result = feed(parser, last.bytes, out, storage);
      expectMessages(withoutProgress(log->messages()), c.failure, storage.data());
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, untouched);

    const WindowsKelpDataRestore::State after = parser.state();
    EXPECT_EQ(after.blockType, kNoBlockType);
    EXPECT_EQ(after.blockSize, 0u);
    EXPECT_EQ(after.offsetInBlock, 0u);
    EXPECT_EQ(after.numStreamId, c.numStreamId);
    EXPECT_EQ(after.numStreamName, c.numStreamName);
    EXPECT_EQ(after.isDataRemainForStreamId, c.headerPending);
    EXPECT_EQ(after.isDataRemainForStreamName, c.namePending);
    EXPECT_EQ(after.heldDataBytes, 0u);
    if (c.headerPending || c.namePending) {
      // A refused continuation consumed nothing: the walk's count is unchanged.
      EXPECT_EQ(after.parsedSize, before.parsedSize);
    }
  }
}

// Heads at the edges of what Windows writes: every stream id up to 11
// (transactional NTFS data and cloud-file placeholder extents included) and
// names up to 524 bytes, whole or cut before and inside the name. Each skipped
// body is passed over and the $DATA after it is delivered whole.
TEST(WindowsKelpDataRestore, AcceptsEveryStreamIdAndNameLengthWindowsWrites) {
  struct Edge {
    ULONG streamId;
    size_t nameBytes;
  };
  const Edge edges[] = {{0, 0},   {9, 0},   {10, 0},   {11, 0},  {1, 524},
                        {4, 523}, {4, 524}, {10, 524}, {11, 524}};
  for (const Edge& e : edges) {
    const std::string skippedBody = e.streamId == 1 ? "" : "body of another stream";
    const std::string stream = Builder()
                                   .add(e.streamId, Builder::pattern(e.nameBytes, 7), skippedBody)
                                   .add(1, "", "DATA")
                                   .bytes();
    const std::string expected = (e.streamId == 1 ? skippedBody : "") + "DATA";
    // One buffer, and cuts after the header and inside the name.
    for (size_t cut : {stream.size(), size_t{20}, 20 + e.nameBytes / 2}) {
      SCOPED_TRACE("id " + std::to_string(e.streamId) + ", name of " + std::to_string(e.nameBytes) +
                   " bytes, cut at " + std::to_string(cut));
      CapturingLogWriter::Scope log(1);
      WindowsKelpDataRestore parser;
      std::vector<char> out, storage;
      std::string joined;
      ASSERT_EQ(feed(parser, stream.substr(0, cut), out, storage), 0);
      joined += str(out);
      ASSERT_EQ(feed(parser, stream.substr(cut), out, storage), 0);
      joined += str(out);
      EXPECT_EQ(joined, expected);
      EXPECT_EQ(parser.state().parsedSize, stream.size());
      EXPECT_TRUE(log->messages().empty());
    }
  }
}

// A header cut after 19 bytes has nothing shorter than its 1-byte rest but an
// empty buffer, which is no continuation at all.
TEST(WindowsKelpDataRestore, EmptyBufferLeavesACutHeaderPending) {
  CapturingLogWriter::Scope log(0);
  const std::string stream = Builder().add(1, "", "ok").bytes();
  WindowsKelpDataRestore parser;
  std::vector<char> out = {'o', 'l', 'd'}, storage;
  ASSERT_EQ(feed(parser, stream.substr(0, 19), out, storage), 0);
  const WindowsKelpDataRestore::State before = parser.state();
  ASSERT_EQ(parser.getBackupData(nullptr, 0, out), 0);
  EXPECT_TRUE(out.empty());
  const WindowsKelpDataRestore::State after = parser.state();
  EXPECT_EQ(after.numStreamId, 19u);
  EXPECT_TRUE(after.isDataRemainForStreamId);
  EXPECT_EQ(after.parsedSize, before.parsedSize);
  EXPECT_EQ(after.blockType, before.blockType);
  ASSERT_EQ(feed(parser, stream.substr(19), out, storage), 0);
  EXPECT_EQ(str(out), "ok");
}

// A refused continuation changes nothing that a full one needs: the same
// stream, given the rest of its head whole, goes on as if never refused.
TEST(WindowsKelpDataRestore, RefusedContinuationCanBeRetriedWithTheWholeRest) {
  CapturingLogWriter::Scope log(0);
  const std::string stream = Builder().add(2, "", "skip").add(1, "name", "DATA").bytes();
  const size_t secondHead = 24;
  for (size_t cut : {secondHead + 7, secondHead + 20, secondHead + 22}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    WindowsKelpDataRestore parser;
    std::vector<char> out, storage;
    ASSERT_EQ(feed(parser, stream.substr(0, cut), out, storage), 0);
    EXPECT_EQ(feed(parser, stream.substr(cut, 1), out, storage), -1);
    ASSERT_EQ(feed(parser, stream.substr(cut), out, storage), 0);
    EXPECT_EQ(str(out), "DATA");
  }
}

// ---- The header reader on its own ----

TEST(WindowsKelpDataRestore, HeaderReaderReportsConsumedBytesAndTheBody) {
  CapturingLogWriter::Scope log(0);
  const std::string name(5, 'n');
  const std::string head = Builder::header(7, 0, 1234, 5) + name;
  {
    WindowsKelpDataRestore parser;
    EXPECT_EQ(parser.parseHeader(head.data(), 20), 20);
    EXPECT_EQ(parser.state().blockType, kNoBlockType);  // name still due
    EXPECT_EQ(parser.parseHeader(head.data() + 20, 5), 5);
    EXPECT_EQ(parser.state().blockType, 7u);
    EXPECT_EQ(parser.state().blockSize, 1234u);
  }
  for (ULONG k = 1; k <= 19; ++k) {
    SCOPED_TRACE("header cut after " + std::to_string(k));
    WindowsKelpDataRestore parser;
    EXPECT_EQ(parser.parseHeader(head.data(), k), static_cast<int>(k));
    EXPECT_EQ(parser.state().numStreamId, k);
    EXPECT_EQ(parser.state().blockSize, 0u);
    // The rest of the header and the whole name, with one body byte after.
    const std::string rest = head.substr(k) + "B";
    EXPECT_EQ(parser.parseHeader(rest.data(), static_cast<ULONG>(rest.size())),
              static_cast<int>(20 - k + 5));
    const WindowsKelpDataRestore::State s = parser.state();
    EXPECT_EQ(s.blockType, 7u);
    EXPECT_EQ(s.blockSize, 1234u);
    EXPECT_EQ(s.offsetInBlock, 0u);
    EXPECT_EQ(s.numStreamId, 0u);
    EXPECT_FALSE(s.isDataRemainForStreamId);
  }
}

// ---- Invariants between calls ----

// The checker the fuzzer relies on: a fresh parser and one in each phase hold
// every invariant, and each broken field is named.
TEST(WindowsKelpDataRestore, InvariantCheckerNamesEachBrokenState) {
  CapturingLogWriter::Scope log(0);
  const std::string stream = Builder().add(4, "name", "skip").add(1, "", "data").bytes();
  for (size_t cut : {size_t{0}, size_t{7}, size_t{22}, size_t{26}, stream.size()}) {
    WindowsKelpDataRestore parser;
    std::vector<char> out, storage;
    ASSERT_EQ(feed(parser, stream.substr(0, cut), out, storage), 0);
    EXPECT_EQ(WindowsKelpDataRestore::brokenInvariant(parser.state()), nullptr) << cut;
  }
  using State = WindowsKelpDataRestore::State;
  const State fresh = WindowsKelpDataRestore().state();
  struct Broken {
    const char* invariant;
    void (*breakIt)(State&);
  };
  const Broken cases[] = {
      {"output bytes held between calls", [](State& s) { s.heldDataBytes = 1; }},
      {"header and name both cut",
       [](State& s) {
         s.isDataRemainForStreamId = s.isDataRemainForStreamName = true;
         s.numStreamId = 3;
       }},
      {"cut header without its count", [](State& s) { s.isDataRemainForStreamId = true; }},
      {"cut header count of a whole header",
       [](State& s) {
         s.isDataRemainForStreamId = true;
         s.numStreamId = 20;
       }},
      {"cut name count past the name",
       [](State& s) {
         s.isDataRemainForStreamName = true;
         s.header.dwStreamNameSize = 4;
         s.numStreamName = 4;
       }},
      {"name count without a cut name", [](State& s) { s.numStreamName = 2; }},
      {"body offset past its end",
       [](State& s) {
         s.blockType = 1;
         s.blockSize = s.offsetInBlock = 5;
       }},
      {"body of an invalid stream id",
       [](State& s) {
         s.blockType = 12;
         s.blockSize = 5;
       }},
  };
  for (const Broken& c : cases) {
    State s = fresh;
    c.breakIt(s);
    const char* found = WindowsKelpDataRestore::brokenInvariant(s);
    EXPECT_STREQ(found, c.invariant);
  }
}

// ---- The walk ----

TEST(WindowsKelpDataRestore, EmptyBufferChangesNothingAndReturnsNoBytes) {
  CapturingLogWriter::Scope log(5);
  WindowsKelpDataRestore parser;
  std::vector<char> out = {'o', 'l', 'd'};
  EXPECT_EQ(parser.getBackupData("", 0, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log->messages().empty());
  EXPECT_EQ(parser.state().parsedSize, 0u);
  EXPECT_EQ(parser.state().blockType, kNoBlockType);
}

// Output replaces the caller's vector: stale bytes of an earlier call, or of
// the caller, never show through.
TEST(WindowsKelpDataRestore, OutputReplacesTheCallersBytes) {
  CapturingLogWriter::Scope log(0);
  const std::string stream = Builder().add(1, "", "first").add(1, "", "2nd").bytes();
  WindowsKelpDataRestore parser;
  std::vector<char> out(100, 'x'), storage;
  ASSERT_EQ(feed(parser, stream.substr(0, 25), out, storage), 0);
  EXPECT_EQ(str(out), "first");
  ASSERT_EQ(feed(parser, stream.substr(25, 20), out, storage), 0);  // a header only
  EXPECT_EQ(str(out), "");
  ASSERT_EQ(feed(parser, stream.substr(45), out, storage), 0);
  EXPECT_EQ(str(out), "2nd");
}

TEST(WindowsKelpDataRestore, JoinsDataBodiesAndSkipsOthersAndEmptyOnes) {
  CapturingLogWriter::Scope log(5);
  const std::string stream = Builder()
                                 .add(1, "", "one")
                                 .add(4, "alt", "skipped")
                                 .add(0, "", "")
                                 .add(1, "", "")
                                 .add(1, "", "two")
                                 .bytes();
  WindowsKelpDataRestore parser;
  std::vector<char> out, storage;
  ASSERT_EQ(feed(parser, stream, out, storage), 0);
  EXPECT_EQ(str(out), "onetwo");
  EXPECT_EQ(parser.state().parsedSize, stream.size());
  EXPECT_EQ(parser.state().blockSize, 0u);  // the next byte begins a head
  // Only the non-empty skipped body is handed over: one skip and one block type.
  int skips = 0, blockTypes = 0;
  for (const LoggedMessage& m : log->messages()) {
    skips += m.line == 32;
    blockTypes += m.line == 292;
  }
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(blockTypes, 1);
}

// Short $DATA pieces are collected by a fixed-length copy when enough of the
// buffer follows them, and exactly otherwise. Around that limit each piece
// still comes out alone, and nothing is read past the buffer's end (each
// buffer ends at the end of its allocation).
TEST(WindowsKelpDataRestore, ShortPiecesAroundTheFixedCopyComeOutExactly) {
  CapturingLogWriter::Scope log(1);
  constexpr size_t kHeader = 20;
  struct Case {
    size_t piece;      // $DATA body
    size_t following;  // buffer bytes after the body, a skipped record: 0 or 20 up
  };
  const Case cases[] = {
      {1, 0},   {1, 510}, {1, 511},   {200, 311}, {200, 312}, {492, 20},
      {511, 0}, {512, 0}, {512, 300}, {513, 0},   {513, 600}, {0, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("piece " + std::to_string(c.piece) + ", then " + std::to_string(c.following));
    Builder builder;
    builder.add(1, "", Builder::pattern(c.piece, 3));
    if (c.following >= kHeader) builder.add(4, "", Builder::pattern(c.following - kHeader, 4));
    builder.add(1, "", "next");
    const std::string stream = builder.bytes();
    const size_t firstBuffer = kHeader + c.piece + (c.following >= kHeader ? c.following : 0);
    WindowsKelpDataRestore parser;
    std::vector<char> out, storage;
    ASSERT_EQ(feed(parser, stream.substr(0, firstBuffer), out, storage), 0);
    EXPECT_EQ(str(out), Builder::pattern(c.piece, 3));
    ASSERT_EQ(feed(parser, stream.substr(firstBuffer), out, storage), 0);
    EXPECT_EQ(str(out), "next");
  }
  EXPECT_TRUE(log->messages().empty());
}

TEST(WindowsKelpDataRestore, StreamEndingInsideABodyLeavesTheWalkInIt) {
  CapturingLogWriter::Scope log(1);
  const std::string stream = Builder().add(1, "", "0123456789").bytes();
  WindowsKelpDataRestore parser;
  std::vector<char> out, storage;
  ASSERT_EQ(feed(parser, stream.substr(0, 24), out, storage), 0);
  EXPECT_EQ(str(out), "0123");
  const WindowsKelpDataRestore::State s = parser.state();
  EXPECT_EQ(s.blockType, 1u);
  EXPECT_EQ(s.blockSize, 10u);
  EXPECT_EQ(s.offsetInBlock, 4u);
  EXPECT_TRUE(log->messages().empty());
}

}  // namespace
