#include "tools/RestoreJob.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "tools/BackupStreamReader.h"
#include "tools/FaultGuard.h"
#include "tools/HostBitMap.h"
#include "tools/OutputFile.h"
#include "tools/PipelineFeeder.h"
#include "tools/PluginLoader.h"
#include "tools/Progress.h"
#include "tools/SparseInput.h"

namespace {

constexpr const char* kProgramName = "kelp-restore";
// Items that are not Windows backup streams: no stream filter.
constexpr int32_t kPlainDataType = 0;
constexpr uint64_t kNoFlags = 0;
// Flag bit 60 of the item header: the plug-in installs no stream filter and
// places the item's data as it arrives.
constexpr uint64_t kNoStreamFilterFlag = uint64_t{1} << 60;
// The largest file size a file offset (off_t) can express.
constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(INT64_MAX);
constexpr long long kDriverJobId = 1;
// Data runs shorter than this are placed straight into the mapped output.
constexpr uint64_t kMinWindowBytes = 64 * 1024;
// Holes placed through a window go in pieces this long, so the plug-in's
// zero fill stays within the processor's caches.
constexpr uint64_t kWindowHolePiece = uint64_t{2} << 20;
// Input runs this long are mapped instead of read when they start on a page;
// a partial last page is read, so a mapping never reaches past the file.
constexpr uint64_t kPageMultiple = 64 * 1024;
// The longest record head of a Windows backup stream: a 20-byte header and a
// 524-byte name. Smaller buffers may cut one head into three pieces.
constexpr size_t kLongestStreamHead =
    BackupStreamReader::kHeaderSize + BackupStreamReader::kMaxNameSize;

// Names of DriverOptions::Command values in JSON results.
constexpr const char* kCommandNames[] = {"file", "stream", "list", "merge"};

std::string number(uint64_t value) { return std::to_string(value); }

std::vector<FileRange> holesOf(const std::vector<FileRange>& ranges) {
  std::vector<FileRange> holes;
  for (const FileRange& range : ranges)
    if (range.hole) holes.push_back(range);
  return holes;
}

// While an item is fed, a bus error in the pipeline buffer's mapped input
// pages is reported as that input having shrunk.
class InputWatch {
 public:
  InputWatch(const SparseInput& input, const PipelineFeeder& feeder) {
    FaultGuard::watchInput(input.path().c_str(), feeder.payloadRegion(),
                           feeder.payloadRegionBytes());
  }
  ~InputWatch() { FaultGuard::forgetInput(); }
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;
};

}  // namespace

RestoreJob::RestoreJob(const DriverOptions& options, const PluginLoader& plugin)
    : options_(options), plugin_(plugin) {}

int RestoreJob::run() {
  FaultGuard::install();
  switch (options_.command) {
    case DriverOptions::Command::kFile:
      return runFile();
    case DriverOptions::Command::kStream:
      return runStream();
    case DriverOptions::Command::kStreamList:
      return listStream();
    case DriverOptions::Command::kMerge:
      return runMerge();
  }
  return kExitFailure;
}

JsonLine RestoreJob::errorRecord(const std::string& message) {
  return JsonLine()
      .addString("kind", "error")
      .addString("message", message)
      .addSigned("exit_status", kExitFailure);
}

int RestoreJob::fail(const std::string& line) {
  fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  if (options_.json) errorRecord(line).print(stdout);
  return kExitFailure;
}

void RestoreJob::report(const std::string& line, JsonLine result, uint64_t placed, double seconds) {
  if (!options_.quiet) fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  if (options_.json) {
    JsonLine record;
    record.addString("kind", "result")
        .addString("command", kCommandNames[static_cast<int>(options_.command)])
        .addStrings("inputs", options_.inputs)
        .addString("output", options_.output)
        .addUnsigned("bytes_placed", placed)
        .addReal("seconds", seconds)
        .addFields(result);
    record.print(stdout);
  }
}

bool RestoreJob::showProgress() const { return !options_.quiet && isatty(STDERR_FILENO); }

int RestoreJob::handlerFailure(const std::string& input, const PipelineFeeder& feeder,
                               const CNyError& result, uint64_t inputOffset,
                               const OutputFile* output) {
  // A failed write is the cause: the plug-in only passed on its error.
  if (output != nullptr && !output->error().empty()) return fail(input + ": " + output->error());
  std::string line = input + ": " + feeder.failedOperation() + " at input offset " +
                     number(inputOffset) + " failed with handler error code " +
                     number(static_cast<uint32_t>(result.code));
  if (streamFiltered_ && std::string(feeder.failedOperation()) == "OnBufferPlData") {
    line += ": the plug-in's stream parser refused the stream";
    // The walk's finding explains the failure of the buffer that holds it.
    if (!refusalReason_.empty() && inputOffset + options_.bufferSize > refusalOffset_) {
      line += ": " + refusalReason_;
    } else if (options_.bufferSize < kLongestStreamHead) {
      line += "; with --buffer-size below " + number(kLongestStreamHead) +
              " a record head can span three buffers, which the parser does not accept";
    }
  }
  return fail(line);
}

int RestoreJob::checkExtent(const std::string& input, int64_t expected, int64_t actual,
                            const OutputFile& output) {
  if (actual != expected) {
    return fail(input + ": extent size mismatch at end of file: expected " +
                std::to_string(expected) + " bytes, the plug-in placed " + std::to_string(actual));
  }
  if (options_.callback && output.delivered() != static_cast<uint64_t>(actual)) {
    return fail(input + ": the plug-in reported " + std::to_string(actual) +
                " bytes at end of file but delivered " + number(output.delivered()));
  }
  return 0;
}

std::unique_ptr<DUVBufferHandlerDirectIOImpl> RestoreJob::openHandler(DirectIOContext& context) {
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler(plugin_.openHandler());
  handler->setContext(&context);
  handler->setJobID(kDriverJobId);
  handler->setDestination(options_.output.c_str());
  return handler;
}

void RestoreJob::attachDelivery(DirectIOContext& context, OutputFile& output) {
  if (options_.callback) {
    context.useCallback = kUseCallbackDelivery;
    context.callback = &OutputFile::deliver;
    context.callbackData = &output;
  } else {
    context.buffer = output.mapping();
  }
}

int RestoreJob::feedRanges(SparseInput& input, const std::vector<FileRange>& ranges,
                           uint64_t length, PipelineFeeder& feeder, bool sendLastAsEof,
                           const Placement& placement, Progress& progress, uint64_t& walked) {
  InputWatch watch(input, feeder);
  OutputFile* memory = placement.memory ? &placement.output : nullptr;
  OutputFile* output = &placement.output;
  // Data runs the plug-in places in memory go through a scratch window when
  // they are large enough to pay for the remapping.
  auto windowed = [&placement](uint64_t bytes) {
    return placement.memory && placement.windows && bytes >= kMinWindowBytes;
  };
  bool eofSent = false;
  for (const FileRange& range : ranges) {
    if (range.hole) {
      for (uint64_t pos = range.offset; pos < range.end();) {
        uint64_t piece = std::min(range.end() - pos, memory != nullptr && placement.windows
                                                         ? kWindowHolePiece
                                                         : PipelineFeeder::kMaxHolePiece);
        // Every hole goes through a window: zero-filled in the mapping it
        // would take the file's blocks (and write zeros back) only for
        // commit() to free them again.
        bool window = memory != nullptr && placement.windows;
        // Without windows, what the plug-in zero-fills straight into the
        // mapping needs its blocks first; they are freed again right after,
        // so that many small holes never take more than one hole's blocks.
        bool direct = memory != nullptr && placement.holesPlaced && !window;
        if (direct && !memory->reserve(pos, piece))
          return fail(input.path() + ": " + memory->error());
        if (window && !memory->beginWindow(pos, piece)) return fail(memory->error());
        CNyError result = feeder.hole(piece);
        // The file reads zeros there already: nothing to write back.
        if (window && !memory->endWindow(false)) return fail(memory->error());
        if (direct) memory->punchHole(pos, piece);
        if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, pos, output);
        pos += piece;
        walked += piece;
        progress.update(walked);
      }
      continue;
    }
    bool reserved = false;
    for (uint64_t pos = range.offset; pos < range.end();) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(feeder.capacity(), range.end() - pos));
      // Whole pages of a large run are mapped, not copied, into the buffer.
      const uint64_t from = range.sourceOf(pos);
      bool mapped =
          n >= kMinWindowBytes && n % kPageMultiple == 0 && feeder.mapPayload(input.fd(), from, n);
      if (!mapped && !input.readAt(feeder.writablePayload(), n, from)) return fail(input.error());
      bool last = sendLastAsEof && pos + n == length;
      bool window = windowed(n);
      // The rest of the run at once: small buffers would reserve page by page.
      if (memory != nullptr && !window && !reserved) {
        if (!memory->reserve(pos, range.end() - pos))
          return fail(input.path() + ": " + memory->error());
        reserved = true;
      }
      if (window && !memory->beginWindow(pos, n)) return fail(memory->error());
      CNyError result = last ? feeder.eof(static_cast<unsigned int>(n))
                             : feeder.data(static_cast<unsigned int>(n));
      if (window && !memory->endWindow(result.isSuccess()))
        return fail(input.path() + ": " + memory->error());
      if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, from, output);
      eofSent = last;
      pos += n;
      walked += n;
      progress.update(walked);
    }
  }
  if (!eofSent) {
    CNyError result = feeder.eof(0);
    if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, length, output);
  }
  return 0;
}

int RestoreJob::runFile() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return fail(input.error());
  std::vector<FileRange> ranges;
  if (!input.ranges(ranges)) return fail(input.error());
  OutputFile output;
  if (!output.create(options_.output, input.size())) return fail(output.error());
  if (!options_.callback && !output.map()) return fail(output.error());

  DirectIOContext context{};
  attachDelivery(context, output);
  int64_t extentSize = static_cast<int64_t>(input.size());
  context.extentSize = &extentSize;
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler = openHandler(context);
  PipelineFeeder feeder(*handler, options_.bufferSize);
  Progress progress(showProgress(), input.size());

  CNyError result = feeder.header(kPlainDataType, kNoFlags);
  if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, 0, &output);
  uint64_t walked = 0;
  int status = feedRanges(input, ranges, input.size(), feeder, true,
                          {output, !options_.callback, true, true}, progress, walked);
  progress.clear();
  if (status != 0) return status;
  status = checkExtent(input.path(), static_cast<int64_t>(input.size()), extentSize, output);
  if (status != 0) return status;
  if (!output.commit(input.size(), holesOf(ranges))) return fail(output.error());
  report("file " + input.path() + " -> " + options_.output + ": " +
             progress.summary(static_cast<uint64_t>(extentSize),
                              number(feeder.dataBytes()) + " data, " + number(feeder.holeBytes()) +
                                  " in " + number(holesOf(ranges).size()) + " holes"),
         JsonLine()
             .addUnsigned("data_bytes", feeder.dataBytes())
             .addUnsigned("hole_bytes", feeder.holeBytes())
             .addUnsigned("holes", holesOf(ranges).size()),
         static_cast<uint64_t>(extentSize), progress.elapsedSeconds());
  return 0;
}

int RestoreJob::runStream() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return fail(input.error());
  BackupStreamReader reader;
  if (!reader.walk(input.fd(), input.size(), BackupStreamReader::RecordFn()))
    return fail(input.path() + ": " + reader.error());
  const BackupStreamSummary& heads = reader.summary();
  uint64_t expected = heads.dataBytes;
  std::string where =
      heads.truncated ? " (" + heads.problem + " at offset " + number(heads.stopOffset) + ")" : "";

  // $DATA bodies lie in the stream: an announcement beyond its size is a
  // stream cut short or a broken head, whatever the plug-in makes of it.
  if (heads.dataBytesOverflow) {
    return fail(input.path() + ": the stream's $DATA records announce more than " +
                number(UINT64_MAX) + " bytes together (the sum passes it at the record at offset " +
                number(heads.overflowOffset) + "), more than the input's " + number(input.size()) +
                " bytes can hold" + where);
  }
  if (expected > input.size()) {
    return fail(input.path() + ": the stream announces " + number(expected) +
                " bytes of $DATA, more than the input's " + number(input.size()) +
                " bytes can hold" + where);
  }
  if (heads.invalid) {
    refusalReason_ = heads.problem + " in the record at offset " + number(heads.stopOffset);
    refusalOffset_ = heads.stopOffset;
  }
  if (reader.sparseLayout().sparse() || reader.sparseLayout().failed())
    return runSparseStream(input, reader);
  streamFiltered_ = true;

  // Whatever the filter places comes out of the payloads fed to it, so the
  // input's size bounds the output even where the heads understate it.
  OutputFile output;
  if (!output.create(options_.output, std::max(expected, input.size())))
    return fail(output.error());
  if (!options_.callback && !output.map()) return fail(output.error());
  if (!options_.callback && !output.reserve(0, std::min(expected, input.size())))
    return fail(output.error());

  DirectIOContext context{};
  attachDelivery(context, output);
  int64_t extentSize = static_cast<int64_t>(expected);
  context.extentSize = &extentSize;
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler = openHandler(context);
  PipelineFeeder feeder(*handler, options_.bufferSize);
  Progress progress(showProgress(), input.size());

  CNyError result = feeder.header(options_.dataType, kNoFlags);
  if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, 0, &output);
  for (uint64_t pos = 0; pos < input.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(feeder.capacity(), input.size() - pos));
    if (!input.readAt(feeder.writablePayload(), n, pos)) return fail(input.error());
    result = feeder.data(static_cast<unsigned int>(n));
    if (!result.isSuccess()) {
      progress.clear();
      return handlerFailure(input.path(), feeder, result, pos, &output);
    }
    pos += n;
    progress.update(pos);
  }
  result = feeder.eof(0);
  progress.clear();
  if (!result.isSuccess())
    return handlerFailure(input.path(), feeder, result, input.size(), &output);

  uint64_t restored = extentSize < 0 ? 0 : static_cast<uint64_t>(extentSize);
  if (heads.truncated || restored < expected) {
    return fail(input.path() + ": truncated stream: expected " + number(expected) +
                " bytes of data, restored " + number(restored) + where);
  }
  if (heads.invalid) {
    return fail(input.path() + ": " + heads.problem + " in the record at offset " +
                number(heads.stopOffset) + ", yet the plug-in restored " + number(restored) +
                " bytes");
  }
  if (restored > expected) {
    return fail(input.path() +
                ": the stream restored more data than its heads announce: expected " +
                number(expected) + " bytes of data, restored " + number(restored));
  }
  if (options_.callback && output.delivered() != restored) {
    return fail(input.path() + ": the plug-in reported " + number(restored) +
                " bytes at end of file but delivered " + number(output.delivered()));
  }
  if (!output.commit(restored, {})) return fail(output.error());
  report("stream " + input.path() + " -> " + options_.output + ": " +
             progress.summary(restored, number(heads.records) + " records, " +
                                            number(input.size()) + " stream bytes read"),
         JsonLine()
             .addUnsigned("records", heads.records)
             .addUnsigned("stream_bytes", input.size())
             .addUnsigned("sparse_blocks", heads.sparseBlocks)
             .addUnsigned("sparse_bytes", heads.sparseBytes),
         restored, progress.elapsedSeconds());
  return 0;
}

int RestoreJob::runSparseStream(SparseInput& input, const BackupStreamReader& reader) {
  const BackupStreamSummary& heads = reader.summary();
  const SparseDataLayout& layout = reader.sparseLayout();
  // Every record up to the end marker must be read to know the file.
  if (heads.truncated || heads.invalid) {
    return fail(input.path() + ": " +
                (heads.truncated ? "truncated stream: " : "invalid stream: ") + heads.problem +
                " at offset " + number(heads.stopOffset) +
                "; the sparse file it holds cannot be restored whole");
  }
  if (layout.failed()) return fail(input.path() + ": " + layout.error());
  const uint64_t fileSize = layout.fileSize();
  if (fileSize > kMaxFileSize) {
    return fail(input.path() + ": the sparse file's size, " + number(fileSize) +
                " bytes, is beyond the largest file size, " + number(kMaxFileSize));
  }
  // The file as the plug-in receives it: each allocated range's bytes from
  // where they lie in the stream, and holes between.
  std::vector<FileRange> ranges;
  uint64_t at = 0;
  for (const SparseRange& range : layout.ranges()) {
    if (range.fileOffset > at) ranges.push_back({at, range.fileOffset - at, true});
    ranges.push_back({range.fileOffset, range.length, false, range.inputOffset});
    at = range.fileOffset + range.length;
  }
  if (fileSize > at) ranges.push_back({at, fileSize - at, true});

  OutputFile output;
  if (!output.create(options_.output, fileSize)) return fail(output.error());
  if (!options_.callback && !output.map()) return fail(output.error());

  DirectIOContext context{};
  attachDelivery(context, output);
  int64_t extentSize = static_cast<int64_t>(fileSize);
  context.extentSize = &extentSize;
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler = openHandler(context);
  PipelineFeeder feeder(*handler, options_.bufferSize);
  Progress progress(showProgress(), fileSize);

  // The driver has parsed the stream; the plug-in places the ranges' bytes
  // and the holes between them as they come.
  CNyError result = feeder.header(options_.dataType, kNoStreamFilterFlag);
  if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, 0, &output);
  uint64_t walked = 0;
  int status = feedRanges(input, ranges, fileSize, feeder, false,
                          {output, !options_.callback, true, true}, progress, walked);
  progress.clear();
  if (status != 0) return status;
  status = checkExtent(input.path(), static_cast<int64_t>(fileSize), extentSize, output);
  if (status != 0) return status;
  if (!output.commit(fileSize, holesOf(ranges))) return fail(output.error());
  report("stream " + input.path() + " -> " + options_.output + ": " +
             progress.summary(fileSize, "sparse file, " + number(layout.ranges().size()) +
                                            " allocated ranges, " + number(feeder.dataBytes()) +
                                            " data bytes, " + number(feeder.holeBytes()) +
                                            " in holes"),
         JsonLine()
             .addUnsigned("records", heads.records)
             .addUnsigned("stream_bytes", input.size())
             .addBool("sparse_file", true)
             .addUnsigned("allocated_ranges", layout.ranges().size())
             .addUnsigned("data_bytes", feeder.dataBytes())
             .addUnsigned("hole_bytes", feeder.holeBytes()),
         fileSize, progress.elapsedSeconds());
  return 0;
}

int RestoreJob::listStream() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return fail(input.error());
  BackupStreamReader reader;
  const bool json = options_.json;
  if (!json) {
    printf("%12s  %-2s %-27s  %-10s  %12s  %s\n", "offset", "id", "type", "attributes", "size",
           "name or sparse range");
  }
  // Sparse blocks after an alternate data record are that stream's.
  bool inAlternateStream = false;
  bool ok = reader.walk(
      input.fd(), input.size(), [json, &inAlternateStream](const BackupStreamRecord& r) {
        if (r.dwStreamId == BackupStreamReader::kBackupData) inAlternateStream = false;
        if (r.dwStreamId == BackupStreamReader::kBackupAlternateData) inAlternateStream = true;
        const uint64_t length =
            r.hasSparseOffset ? r.Size - BackupStreamReader::kSparseBlockOffsetSize : 0;
        if (json) {
          JsonLine line;
          line.addString("kind", "record")
              .addUnsigned("offset", r.offset)
              .addUnsigned("stream_id", r.dwStreamId)
              .addString("type", BackupStreamReader::streamIdName(r.dwStreamId))
              .addUnsigned("attributes", r.dwStreamAttributes)
              .addUnsigned("size", r.Size)
              .addString("name", r.name);
          if (r.hasSparseOffset) {
            line.addUnsigned("file_offset", r.sparseOffset)
                .addUnsigned("length", length)
                .addBool("end_marker", length == 0)
                .addBool("alternate_stream", inAlternateStream);
          }
          line.print(stdout);
          return;
        }
        std::string detail = r.name;
        if (r.hasSparseOffset) {
          detail = "file offset " + number(r.sparseOffset) + ", " +
                   (length == 0 ? std::string("end marker") : number(length) + " bytes") +
                   (inAlternateStream ? " (alternate stream)" : "");
        }
        printf("%12llu  %2u %-27s  0x%08X  %12llu  %s\n", static_cast<unsigned long long>(r.offset),
               r.dwStreamId, BackupStreamReader::streamIdName(r.dwStreamId), r.dwStreamAttributes,
               static_cast<unsigned long long>(r.Size), detail.c_str());
      });
  if (!ok) return fail(input.path() + ": " + reader.error());
  const BackupStreamSummary& s = reader.summary();
  if (json) {
    JsonLine()
        .addString("kind", "totals")
        .addUnsigned("records", s.records)
        .addUnsigned("stream_bytes", input.size())
        .addUnsigned("data_bytes", s.dataBytes)
        .addUnsigned("other_bytes", s.otherBytes)
        .addUnsigned("sparse_blocks", s.sparseBlocks)
        .addUnsigned("sparse_bytes", s.sparseBytes)
        .print(stdout);
  } else {
    printf("%llu records, %llu bytes: %llu of $DATA, %llu in other records",
           static_cast<unsigned long long>(s.records),
           static_cast<unsigned long long>(input.size()),
           static_cast<unsigned long long>(s.dataBytes),
           static_cast<unsigned long long>(s.otherBytes));
    if (s.sparseBlocks > 0) {
      printf(" (%llu in %llu sparse blocks)", static_cast<unsigned long long>(s.sparseBytes),
             static_cast<unsigned long long>(s.sparseBlocks));
    }
    printf("\n");
  }
  fflush(stdout);
  if (s.truncated || s.invalid) {
    return fail(input.path() + ": " + (s.truncated ? "truncated stream: " : "invalid stream: ") +
                s.problem + " at offset " + number(s.stopOffset));
  }
  if (reader.sparseLayout().failed())
    return fail(input.path() + ": " + reader.sparseLayout().error());
  return 0;
}

int RestoreJob::runMerge() {
  const uint64_t sector = options_.sectorSize;
  std::vector<std::unique_ptr<SparseInput>> inputs;
  std::vector<std::vector<FileRange>> ranges;
  std::vector<std::vector<FileRange>> holes;
  uint64_t walkTotal = 0;
  for (const std::string& path : options_.inputs) {
    inputs.emplace_back(new SparseInput);
    SparseInput& input = *inputs.back();
    if (!input.open(path)) return fail(input.error());
  }
  const uint64_t extentBytes = inputs[0]->size();
  // A byte comes from the newest input that has data there. The walk down
  // the chain stops at an input that ends at or before the byte (that disk
  // was smaller then) and leaves the byte zero, so each input is read only
  // up to the shortest length among it and the newer ones; an older input
  // longer than the newest is read up to the newest's length.
  std::vector<uint64_t> limits;
  uint64_t limit = extentBytes;
  for (auto& input : inputs) {
    limit = std::min(limit, input->size());
    limits.push_back(limit);
    walkTotal += limit;
    std::vector<FileRange> whole;
    if (!input->ranges(whole)) return fail(input->error());
    ranges.push_back(clipRanges(whole, limit));
    // A hole marks, and a fill tests, the sector of its first byte: holes
    // that do not start and end on sector boundaries would merge wrongly.
    // Where the input's reading ends, a short last sector is filled only
    // up to that end, which is what the chain reads there.
    for (const FileRange& r : ranges.back()) {
      if (r.hole && (r.offset % sector != 0 || (r.end() % sector != 0 && r.end() != limit))) {
        return fail(input->path() + ": the hole at offset " + number(r.offset) + " (" +
                    number(r.length) + " bytes) is not aligned to " + number(sector) +
                    "-byte sectors");
      }
    }
    // Beyond its limit an input supplies no byte: the merge leaves zeros.
    holes.push_back(holesOf(ranges.back()));
    if (limit < extentBytes) holes.back().push_back({limit, extentBytes - limit, true});
  }

  OutputFile output;
  if (!output.create(options_.output, extentBytes) || !output.map()) return fail(output.error());
  HostBitMap bitmap;
  try {
    if (!bitmap.create(plugin_, HostBitMap::byteCountFor(extentBytes, sector), sector))
      return fail(bitmap.error());
  } catch (const char* text) {
    return fail(std::string("cannot create the sector bitmap: ") + text);
  } catch (const std::bad_alloc&) {
    return fail("cannot create the sector bitmap: out of memory");
  }

  DirectIOContext context{};
  context.buffer = output.mapping();
  context.bitmap = bitmap.get();
  context.hyperVExtents = 1;
  int64_t extentSize = 0;
  context.extentSize = &extentSize;
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler = openHandler(context);
  PipelineFeeder feeder(*handler, options_.bufferSize);
  Progress progress(showProgress(), walkTotal);
  uint64_t walked = 0;
  for (size_t pass = 0; pass < inputs.size(); ++pass) {
    SparseInput& input = *inputs[pass];
    // The first pass places the newest extent and marks its holes; every
    // later pass fills only sectors still marked.
    context.fillHolesOnly = pass == 0 ? 0 : kFillHolesOnlyPass;
    extentSize = static_cast<int64_t>(limits[pass]);
    CNyError result = feeder.header(kPlainDataType, kNoFlags);
    if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, 0, &output);
    // End-of-file payloads bypass the bitmap, so every byte goes as data.
    // Windows suit only the first pass, which places every byte it is given.
    int status = feedRanges(input, ranges[pass], limits[pass], feeder, false,
                            {output, true, pass == 0, pass == 0}, progress, walked);
    if (status == 0)
      status = checkExtent(input.path(), static_cast<int64_t>(limits[pass]), extentSize, output);
    if (status != 0) {
      progress.clear();
      return status;
    }
  }
  progress.clear();
  handler.reset();
  if (!output.commit(extentBytes, commonHoles(holes))) return fail(output.error());
  report("merge of " + number(inputs.size()) + " extents -> " + options_.output + ": " +
             progress.summary(extentBytes, number(sector) + "-byte sectors, " +
                                               number(feeder.dataBytes()) + " data bytes read, " +
                                               number(feeder.holeBytes()) + " hole bytes walked"),
         JsonLine()
             .addUnsigned("extents", inputs.size())
             .addUnsigned("sector_size", sector)
             .addUnsigned("data_bytes", feeder.dataBytes())
             .addUnsigned("hole_bytes", feeder.holeBytes()),
         extentBytes, progress.elapsedSeconds());
  return 0;
}
