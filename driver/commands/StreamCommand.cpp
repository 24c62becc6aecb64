/*
 * Restores one Windows backup stream, read from a file or spooled from stdin, into its output.
 * `restore()` walks the records once, giving each to the target's plan and counting each $DATA
 * body's bytes per filtered-delivery span. It then checks the heads' announced $DATA total against
 * the input size. A sparse or failed layout goes to `runSparse()`. Otherwise the whole stream goes
 * through the plug-in's filter as one range, and the restored extent is checked against the
 * announced total before commit. `runSparse()` rebuilds the file as data ranges pointing into the
 * stream, with holes between, fed unfiltered.
 */
#include "driver/commands/StreamCommand.h"

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/BackupStreamFormat.h"
#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
#include "driver/commands/WindowsRecordTarget.h"
#include "driver/input/BackupStreamReader.h"
#include "driver/input/SparseInput.h"
#include "driver/input/StdinSpool.h"
#include "driver/io/FileRange.h"
#include "driver/session/RestoreSession.h"

namespace {

// The largest file size a file offset (off_t) can express.
constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(INT64_MAX);

}  // namespace

ItemResult StreamCommand::restore() {
  SparseInput input;
  if (options_.inputs[0] == DriverOptions::kStdinName) {
    StdinSpool spool;
    // Stdin is copied into a spool first, so that the input has a descriptor and a size it can be
    // walked and read with.
    if (!spool.copy(STDIN_FILENO, options_.output)) return report_.fail(spool.error());
    if (!input.adopt(spool.release(), StdinSpool::kLabel)) return report_.fail(input.error());
  } else if (!input.open(options_.inputs[0])) {
    return report_.fail(input.error());
  }
  WindowsRecordTarget target(options_, plugin_, report_, input);
  if (int status = target.choose()) return status;
  BackupStreamReader reader;
  // In memory delivery the stream goes in spans, each its own extent: what
  // each span should yield is its share of the $DATA bodies.
  const uint64_t span = RestoreSession::filteredSpanBytes(options_.bufferSize);
  std::vector<uint64_t> spanDataBytes;
  // Worked example with span 100: a body covering [250, 430) grows the vector to 5 entries, then
  // adds 50 to entry 2, 100 to entry 3 and 30 to entry 4.
  const auto countData = [&](const BackupStreamRecord& record) {
    target.plan().add(input.fd(), input.size(), record);
    if (record.dwStreamId != backup_stream::kData) return;
    // The body starts after the fixed head and the stream name. A body starting at or past the
    // input's end counts nothing. One cut short by the end counts only the bytes the input holds.
    const uint64_t begin = record.offset + backup_stream::kHeadSize + record.dwStreamNameSize;
    if (begin >= input.size()) return;
    const uint64_t end = begin + std::min(record.Size, input.size() - begin);
    // Only grows the vector. The `end > begin` test keeps an empty body from adding an entry.
    if (end > begin && spanDataBytes.size() < (end - 1) / span + 1)
      spanDataBytes.resize((end - 1) / span + 1);
    for (uint64_t at = begin; at < end;) {
      const uint64_t next = std::min(end, (at / span + 1) * span);
      spanDataBytes[at / span] += next - at;
      at = next;
    }
  };
  if (!reader.walk(input.fd(), input.size(), countData))
    return report_.fail(input.path() + ": " + reader.error());
  // Called only after the walk, once the plan has seen every record.
  target.plan().finish();
  const BackupStreamSummary& heads = reader.summary();
  // The sum of the sizes the $DATA heads announce, not of what the input holds.
  uint64_t expected = heads.dataBytes;
  std::string where = heads.truncated ? " (" + heads.problem + " at offset " +
                                            std::to_string(heads.stopOffset) + ")"
                                      : "";

  // $DATA bodies lie in the stream: an announcement beyond its size is a
  // stream cut short or a broken head, whatever the plug-in makes of it.
  if (heads.dataBytesOverflow) {
    return report_.fail(input.path() + ": the stream's $DATA records announce more than " +
                        std::to_string(UINT64_MAX) +
                        " bytes together (the sum passes it at the record at offset " +
                        std::to_string(heads.overflowOffset) + "), more than the input's " +
                        std::to_string(input.size()) + " bytes can hold" + where);
  }
  if (expected > input.size()) {
    return report_.fail(input.path() + ": the stream announces " + std::to_string(expected) +
                        " bytes of $DATA, more than the input's " + std::to_string(input.size()) +
                        " bytes can hold" + where);
  }
  // A failed layout goes there too; `runSparse()` reports its error.
  if (reader.sparseLayout().sparse() || reader.sparseLayout().failed())
    return runSparse(input, reader, target);
  // The target's own check runs only on heads that were read whole and valid. Otherwise the
  // truncation and invalid-head failures below report instead.
  if (!heads.truncated && !heads.invalid) {
    if (int status = target.check()) return status;
  }

  RestoreSession session(options_, plugin_, report_, RestoreSession::deliveryFor(options_),
                         shared_);
  // The invalid head is noted before restoring, and the stream is still fed. If the plug-in
  // restores enough anyway, the check after `restoreItem` fails it.
  if (heads.invalid) {
    session.noteRefusal(
        heads.problem + " in the record at offset " + std::to_string(heads.stopOffset),
        heads.stopOffset);
  }
  // Whatever the filter places comes out of the payloads fed to it, so the
  // input's size bounds the output even where the heads understate it.
  if (int status = session.createOutput(std::max(expected, input.size()))) return status;
  session.start(input.size());
  // The whole stream as one data range through the plug-in's stream filter.
  std::vector<FileRange> whole;
  if (input.size() > 0) whole.push_back({0, input.size(), false});
  RestoreSession::Item item(input, whole, input.size());
  item.dataType = options_.dataType;
  // The plug-in is told the announced total as the extent size. `spanExtentSizes` points at the
  // local per-span counts, which outlive the `restoreItem` call.
  item.extentSize = static_cast<int64_t>(expected);
  item.placement = RestoreSession::Placement::kFiltered;
  item.spanExtentSizes = &spanDataBytes;
  if (int status = session.restoreItem(item)) return status;

  // A negative extent size from the session counts as nothing restored.
  uint64_t restored = session.extentSize() < 0 ? 0 : static_cast<uint64_t>(session.extentSize());
  // Checks run in a fixed order: short, invalid head, too much, then delivery mismatch. For
  // example, expected 1000 and restored 900 fails here as truncated, even when the heads were also
  // invalid.
  if (heads.truncated || restored < expected) {
    return session.fail(input.path() + ": truncated stream: expected " + std::to_string(expected) +
                        " bytes of data, restored " + std::to_string(restored) + where);
  }
  if (heads.invalid) {
    return session.fail(input.path() + ": " + heads.problem + " in the record at offset " +
                        std::to_string(heads.stopOffset) + ", yet the plug-in restored " +
                        std::to_string(restored) + " bytes");
  }
  if (restored > expected) {
    return session.fail(
        input.path() + ": the stream restored more data than its heads announce: expected " +
        std::to_string(expected) + " bytes of data, restored " + std::to_string(restored));
  }
  // With callback delivery, the bytes the plug-in handed to the output must equal the size it
  // reported.
  if (options_.callback && session.output().delivered() != restored) {
    return session.fail(input.path() + ": the plug-in reported " + std::to_string(restored) +
                        " bytes at end of file but delivered " +
                        std::to_string(session.output().delivered()));
  }
  // The target's hook is handed to the output before commit, so it runs before the rename.
  session.output().runBeforeRename(target.beforeRename());
  if (int status = session.commit(restored)) return status;
  session.report("stream " + input.path() + " -> " + options_.output + ": " +
                     session.progress().summary(
                         restored, std::to_string(heads.records) + " records, " +
                                       std::to_string(input.size()) + " stream bytes read") +
                     target.summary(),
                 JsonLine()
                     .addUnsigned("records", heads.records)
                     .addUnsigned("stream_bytes", input.size())
                     .addUnsigned("sparse_blocks", heads.sparseBlocks)
                     .addUnsigned("sparse_bytes", heads.sparseBytes)
                     .addFields(target.fields()),
                 restored);
  // The restored $DATA bytes are what a set restore adds to its placed total.
  return ItemResult(0, restored);
}

ItemResult StreamCommand::runSparse(SparseInput& input, const BackupStreamReader& reader,
                                    WindowsRecordTarget& target) {
  const BackupStreamSummary& heads = reader.summary();
  const SparseDataLayout& layout = reader.sparseLayout();
  // Every record up to the end marker must be read to know the file.
  if (heads.truncated || heads.invalid) {
    return report_.fail(input.path() + ": " +
                        (heads.truncated ? "truncated stream: " : "invalid stream: ") +
                        heads.problem + " at offset " + std::to_string(heads.stopOffset) +
                        "; the sparse file it holds cannot be restored whole");
  }
  if (layout.failed()) return report_.fail(input.path() + ": " + layout.error());
  if (int status = target.check()) return status;
  const uint64_t fileSize = layout.fileSize();
  // Sizes above `INT64_MAX` cannot be an `off_t` offset in the output, so they are refused before
  // anything is created.
  if (fileSize > kMaxFileSize) {
    return report_.fail(input.path() + ": the sparse file's size, " + std::to_string(fileSize) +
                        " bytes, is beyond the largest file size, " + std::to_string(kMaxFileSize));
  }
  // The file as the plug-in receives it: each allocated range's bytes from
  // where they lie in the stream, and holes between.
  std::vector<FileRange> ranges;
  // Worked example: file size 100, with layout ranges {10, 20 at input 500} and {50, 10 at input
  // 600}. This gives hole [0,10), data [10,30) read from 500, hole [30,50), data [50,60) read from
  // 600, and hole [60,100). A range starting at or before `at` gets no hole in front of it.
  uint64_t at = 0;
  for (const SparseRange& range : layout.ranges()) {
    if (range.fileOffset > at) ranges.push_back({at, range.fileOffset - at, true});
    ranges.push_back({range.fileOffset, range.length, false, range.inputOffset});
    at = range.fileOffset + range.length;
  }
  if (fileSize > at) ranges.push_back({at, fileSize - at, true});

  RestoreSession session(options_, plugin_, report_, RestoreSession::deliveryFor(options_),
                         shared_);
  if (int status = session.createOutput(fileSize)) return status;
  session.start(fileSize);
  // The driver has parsed the stream; the plug-in places the ranges' bytes
  // and the holes between them as they come.
  RestoreSession::Item item(input, ranges, fileSize);
  item.dataType = options_.dataType;
  // Unlike the whole-stream item in `restore()`, these ranges are already file data, so the item
  // is flagged rather than given the filtered placement.
  item.flags = kItemNoStreamFilterFlag;
  if (int status = session.restoreItem(item)) return status;
  // The extent the plug-in ended with is checked against the item before anything is committed.
  if (int status = session.checkExtent(item)) return status;
  // Set before `beforeRename()` is taken, so the hook it returns sees the file as sparse.
  target.setSparseData(true);
  session.output().runBeforeRename(target.beforeRename());
  if (int status = session.commit(fileSize)) return status;
  session.report(
      "stream " + input.path() + " -> " + options_.output + ": " +
          session.progress().summary(
              fileSize, "sparse file, " + std::to_string(layout.ranges().size()) +
                            " allocated ranges, " + std::to_string(session.dataBytes()) +
                            " data bytes, " + std::to_string(session.holeBytes()) + " in holes") +
          target.summary(),
      JsonLine()
          .addUnsigned("records", heads.records)
          .addUnsigned("stream_bytes", input.size())
          .addBool("sparse_file", true)
          .addUnsigned("allocated_ranges", layout.ranges().size())
          .addUnsigned("data_bytes", session.dataBytes())
          .addUnsigned("hole_bytes", session.holeBytes())
          .addFields(target.fields()),
      fileSize);
  // The result counts the whole file size, holes included, not just the data bytes.
  return ItemResult(0, fileSize);
}
