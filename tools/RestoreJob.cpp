#include "tools/RestoreJob.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "tools/BackupStreamReader.h"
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
constexpr long long kDriverJobId = 1;
// Runs shorter than this are placed straight into the mapped output.
constexpr uint64_t kMinWindowBytes = 64 * 1024;
// Holes placed through a window go in pieces this long, so the plug-in's
// zero fill stays within the processor's caches.
constexpr uint64_t kWindowHolePiece = uint64_t{2} << 20;
// Input runs this long are mapped instead of read when they start on a page;
// a partial last page is read, so a mapping never reaches past the file.
constexpr uint64_t kPageMultiple = 64 * 1024;
// The longest record head of a Windows backup stream: a 20-byte header and a
// 256-byte name. Smaller buffers may cut one head into three pieces.
constexpr size_t kLongestStreamHead =
    BackupStreamReader::kHeaderSize + BackupStreamReader::kMaxNameSize;

std::string number(uint64_t value) { return std::to_string(value); }

std::vector<FileRange> holesOf(const std::vector<FileRange>& ranges) {
  std::vector<FileRange> holes;
  for (const FileRange& range : ranges)
    if (range.hole) holes.push_back(range);
  return holes;
}

}  // namespace

RestoreJob::RestoreJob(const DriverOptions& options, const PluginLoader& plugin)
    : options_(options), plugin_(plugin) {}

int RestoreJob::run() {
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

int RestoreJob::fail(const std::string& line) {
  fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  return kExitFailure;
}

void RestoreJob::report(const std::string& line) {
  if (!options_.quiet) fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
}

bool RestoreJob::showProgress() const { return !options_.quiet && isatty(STDERR_FILENO); }

int RestoreJob::handlerFailure(const std::string& input, const PipelineFeeder& feeder,
                               const CNyError& result, uint64_t inputOffset,
                               const OutputFile* output) {
  std::string line = input + ": " + feeder.failedOperation() + " at input offset " +
                     number(inputOffset) + " failed with handler error code " +
                     number(static_cast<uint32_t>(result.code));
  if (output != nullptr && !output->error().empty()) line += " (" + output->error() + ")";
  if (options_.command == DriverOptions::Command::kStream &&
      std::string(feeder.failedOperation()) == "OnBufferPlData") {
    line += ": the plug-in's stream parser refused the stream";
    if (options_.bufferSize < kLongestStreamHead) {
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
                           PipelineFeeder& feeder, bool sendLastAsEof, OutputFile* windows,
                           bool windowData, Progress& progress, uint64_t& walked) {
  // Runs the plug-in places in memory go through a scratch window when they
  // are large enough to pay for the remapping.
  auto windowed = [windows](uint64_t length) {
    return windows != nullptr && length >= kMinWindowBytes;
  };
  bool eofSent = false;
  for (const FileRange& range : ranges) {
    if (range.hole) {
      for (uint64_t pos = range.offset; pos < range.end();) {
        uint64_t piece =
            std::min(range.end() - pos,
                     windows != nullptr ? kWindowHolePiece : PipelineFeeder::kMaxHolePiece);
        bool window = windowed(piece);
        if (window && !windows->beginWindow(pos, piece)) return fail(windows->error());
        CNyError result = feeder.hole(piece);
        // The file reads zeros there already: nothing to write back.
        if (window && !windows->endWindow(false)) return fail(windows->error());
        if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, pos, windows);
        pos += piece;
        walked += piece;
        progress.update(walked);
      }
      continue;
    }
    for (uint64_t pos = range.offset; pos < range.end();) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(feeder.capacity(), range.end() - pos));
      // Whole pages of a large run are mapped, not copied, into the buffer.
      bool mapped =
          n >= kMinWindowBytes && n % kPageMultiple == 0 && feeder.mapPayload(input.fd(), pos, n);
      if (!mapped && !input.readAt(feeder.writablePayload(), n, pos)) return fail(input.error());
      bool last = sendLastAsEof && pos + n == input.size();
      bool window = windowData && windowed(n);
      if (window && !windows->beginWindow(pos, n)) return fail(windows->error());
      CNyError result = last ? feeder.eof(static_cast<unsigned int>(n))
                             : feeder.data(static_cast<unsigned int>(n));
      if (window && !windows->endWindow(result.isSuccess()))
        return fail(input.path() + ": " + windows->error());
      if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, pos, windows);
      eofSent = last;
      pos += n;
      walked += n;
      progress.update(walked);
    }
  }
  if (!eofSent) {
    CNyError result = feeder.eof(0);
    if (!result.isSuccess())
      return handlerFailure(input.path(), feeder, result, input.size(), windows);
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
  int status = feedRanges(input, ranges, feeder, true, options_.callback ? nullptr : &output, true,
                          progress, walked);
  progress.clear();
  if (status != 0) return status;
  status = checkExtent(input.path(), static_cast<int64_t>(input.size()), extentSize, output);
  if (status != 0) return status;
  if (!output.commit(input.size(), holesOf(ranges))) return fail(output.error());
  report("file " + input.path() + " -> " + options_.output + ": " +
         progress.summary(static_cast<uint64_t>(extentSize),
                          number(feeder.dataBytes()) + " data, " + number(feeder.holeBytes()) +
                              " in " + number(holesOf(ranges).size()) + " holes"));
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

  // Whatever the filter places comes out of the payloads fed to it, so the
  // input's size bounds the output even where the heads understate it.
  OutputFile output;
  if (!output.create(options_.output, std::max(expected, input.size())))
    return fail(output.error());
  if (!options_.callback && !output.map()) return fail(output.error());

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
    std::string where = heads.truncated
                            ? " (" + heads.problem + " at offset " + number(heads.stopOffset) + ")"
                            : "";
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
  if (heads.sparseBlocks > 0) {
    fprintf(stderr,
            "%s: warning: %s: %llu bytes in %llu sparse blocks (stream id %u) are left out: the "
            "restore places only $DATA\n",
            kProgramName, input.path().c_str(), static_cast<unsigned long long>(heads.sparseBytes),
            static_cast<unsigned long long>(heads.sparseBlocks),
            BackupStreamReader::kBackupSparseBlock);
  }
  if (!output.commit(restored, {})) return fail(output.error());
  report("stream " + input.path() + " -> " + options_.output + ": " +
         progress.summary(restored, number(heads.records) + " records, " + number(input.size()) +
                                        " stream bytes read"));
  return 0;
}

int RestoreJob::listStream() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return fail(input.error());
  BackupStreamReader reader;
  printf("%12s  %-2s %-21s  %-10s  %12s  %s\n", "offset", "id", "type", "attributes", "size",
         "name");
  bool ok = reader.walk(input.fd(), input.size(), [](const BackupStreamRecord& r) {
    printf("%12llu  %2u %-21s  0x%08X  %12llu  %s\n", static_cast<unsigned long long>(r.offset),
           r.dwStreamId, BackupStreamReader::streamIdName(r.dwStreamId), r.dwStreamAttributes,
           static_cast<unsigned long long>(r.Size), r.name.c_str());
  });
  if (!ok) return fail(input.path() + ": " + reader.error());
  const BackupStreamSummary& s = reader.summary();
  printf("%llu records, %llu bytes: %llu of $DATA, %llu in other records",
         static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(input.size()),
         static_cast<unsigned long long>(s.dataBytes),
         static_cast<unsigned long long>(s.otherBytes));
  if (s.sparseBlocks > 0) {
    printf(" (%llu in %llu sparse blocks)", static_cast<unsigned long long>(s.sparseBytes),
           static_cast<unsigned long long>(s.sparseBlocks));
  }
  printf("\n");
  fflush(stdout);
  if (s.truncated || s.invalid) {
    return fail(input.path() + ": " + (s.truncated ? "truncated stream: " : "invalid stream: ") +
                s.problem + " at offset " + number(s.stopOffset));
  }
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
    walkTotal += input.size();
  }
  const uint64_t extentBytes = inputs[0]->size();
  for (auto& input : inputs) {
    // Positions beyond the newest extent have no sector bit and no memory.
    if (input->size() > extentBytes) {
      return fail(input->path() + ": an older extent is larger than the newest (" +
                  number(input->size()) + " > " + number(extentBytes) + " bytes)");
    }
    // A hole marks, and a fill tests, the sector of its first byte: holes
    // that do not start and end on sector boundaries would merge wrongly.
    ranges.emplace_back();
    if (!input->ranges(ranges.back())) return fail(input->error());
    for (const FileRange& r : ranges.back()) {
      uint64_t end = r.offset + r.length;
      if (r.hole && (r.offset % sector != 0 || (end % sector != 0 && end != input->size()))) {
        return fail(input->path() + ": the hole at offset " + number(r.offset) + " (" +
                    number(r.length) + " bytes) is not aligned to " + number(sector) +
                    "-byte sectors");
      }
    }
    // An older extent that ends early leaves the rest of the newest's holes.
    holes.push_back(holesOf(ranges.back()));
    if (input->size() < extentBytes)
      holes.back().push_back({input->size(), extentBytes - input->size(), true});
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
    extentSize = static_cast<int64_t>(input.size());
    CNyError result = feeder.header(kPlainDataType, kNoFlags);
    if (!result.isSuccess()) return handlerFailure(input.path(), feeder, result, 0, &output);
    // End-of-file payloads bypass the bitmap, so every byte goes as data.
    int status = feedRanges(input, ranges[pass], feeder, false, pass == 0 ? &output : nullptr, true,
                            progress, walked);
    if (status == 0) {
      status = checkExtent(input.path(), static_cast<int64_t>(input.size()), extentSize, output);
    }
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
                                           number(feeder.holeBytes()) + " hole bytes walked"));
  return 0;
}
