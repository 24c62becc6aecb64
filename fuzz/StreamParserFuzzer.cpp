// Fuzz target: arbitrary bytes, cut at points the input chooses, through one
// backup-stream parser.
//
// Input: byte 0 gives the number n (0 to 15) of cut selectors that follow it;
// the rest is the stream. Selectors are used in turn for buffer lengths: a
// value v below 200 is v bytes (0 included), larger values pick a larger size.
// With no selector the stream is one buffer; a whole cycle of empty buffers is
// cut short so every input ends.
//
// Checked after every call: the result is 0 or -1; a success consumed every
// byte and returned no more bytes than it was given, all of them taken in
// order from its buffer; a failure left the caller's vector untouched; the
// parser's own invariants hold (WindowsKelpDataRestore::brokenInvariant); and
// whenever a record head is due, a well-formed record is still accepted, so a
// failure blocks nothing but what is pending.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/DiscardingLogWriter.h"
#include "fuzz/FuzzCheck.h"
#include "streamparse/WindowsKelpDataRestore.h"

extern const char* const kFuzzTargetName = "stream parser";

namespace {

constexpr size_t kMaxSelectors = 16;
constexpr uint8_t kSmallLengths = 200;
constexpr size_t kLargeLengths[] = {256, 276, 277, 512, 524, 544, 545, 1000, 4096, 65536};
// A whole record of the data stream with a 2-byte body "ok".
constexpr char kProbeRecord[] = "\1\0\0\0\0\0\0\0\2\0\0\0\0\0\0\0\0\0\0\0ok";
constexpr size_t kProbeRecordBytes = sizeof kProbeRecord - 1;
static_assert(kProbeRecordBytes == FIXED_STREAM_ID_SIZE + 2, "header and a 2-byte body");

// Whether `out` is made of bytes of `in`, taken in order.
bool takenInOrder(const std::vector<char>& out, const char* in, size_t length) {
  size_t i = 0;
  for (char c : out) {
    while (i < length && in[i] != c) ++i;
    if (i == length) return false;
    ++i;
  }
  return true;
}

void checkState(const WindowsKelpDataRestore::State& s) {
  const char* broken = WindowsKelpDataRestore::brokenInvariant(s);
  if (broken != nullptr) fail(broken);
}

bool headDue(const WindowsKelpDataRestore::State& s) {
  return s.blockSize == 0 && !s.isDataRemainForStreamId && !s.isDataRemainForStreamName;
}

void probeAcceptsAWholeRecord(const WindowsKelpDataRestore& parser) {
  WindowsKelpDataRestore probe = parser;
  std::vector<char> record(kProbeRecord, kProbeRecord + kProbeRecordBytes);
  std::vector<char> out;
  check(probe.getBackupData(record.data(), static_cast<unsigned int>(record.size()), out) == 0,
        "a whole record refused while a head was due");
  check(std::string(out.begin(), out.end()) == "ok", "a whole record's body not returned");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiscardingLogWriter::install();
  if (size == 0) return 0;

  const size_t selectors = std::min<size_t>(data[0] % kMaxSelectors, size - 1);
  const uint8_t* cuts = data + 1;
  const uint8_t* stream = cuts + selectors;
  const size_t streamSize = size - 1 - selectors;

  WindowsKelpDataRestore parser;
  size_t at = 0;
  size_t next = 0;
  size_t emptyInARow = 0;
  do {
    size_t length = streamSize - at;
    if (selectors > 0) {
      const uint8_t v = cuts[next++ % selectors];
      const size_t wanted = v < kSmallLengths
                                ? v
                                : kLargeLengths[(v - kSmallLengths) %
                                                (sizeof kLargeLengths / sizeof kLargeLengths[0])];
      length = std::min(length, wanted);
      // Empty buffers are allowed, but never a whole cycle of them in a row.
      emptyInARow = length == 0 ? emptyInARow + 1 : 0;
      if (emptyInARow >= selectors) length = std::min<size_t>(1, streamSize - at);
    }
    // An allocation of exactly the buffer's bytes, so stray reads leave it.
    const std::vector<char> buffer(stream + at, stream + at + length);
    const WindowsKelpDataRestore::State before = parser.state();
    std::vector<char> out = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'};
    const std::vector<char> untouched = out;
    const int result = parser.getBackupData(buffer.data(), static_cast<unsigned int>(length), out);
    const WindowsKelpDataRestore::State after = parser.state();

    check(result == 0 || result == -1, "result neither 0 nor -1");
    check(after.parsedSize >= before.parsedSize && after.parsedSize - before.parsedSize <= length,
          "consumed more than the buffer");
    if (result == 0) {
      check(after.parsedSize - before.parsedSize == length, "success left bytes unconsumed");
      check(out.size() <= length, "output longer than input");
      check(takenInOrder(out, buffer.data(), length), "output not taken from the buffer");
    } else {
      check(out == untouched, "failure changed the caller's vector");
    }
    checkState(after);
    if (headDue(after)) probeAcceptsAWholeRecord(parser);
    at += length;
  } while (at < streamSize);
  return 0;
}
