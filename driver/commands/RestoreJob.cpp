#include "driver/commands/RestoreJob.h"

#include "common/BackupStreamFormat.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "driver/input/BackupStreamReader.h"
#include "driver/io/FaultGuard.h"
#include "driver/io/FileRange.h"
#include "driver/session/HostBitMap.h"
#include "driver/cli/JsonLine.h"
#include "driver/session/RestoreSession.h"
#include "driver/input/SparseInput.h"
#include "driver/commands/StreamListing.h"
#include "driver/output/WindowWriter.h"

namespace {

// Items that are not Windows backup streams: no stream filter.
constexpr int32_t kPlainDataType = 0;
constexpr uint64_t kNoFlags = 0;
// The largest file size a file offset (off_t) can express.
constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(INT64_MAX);
// The part of the disk a merge places at once: a multiple of the largest
// sector and of a page, large enough that the per-window work (one item per
// input, a bitmap) is small against the bytes, small enough that the window
// writer's ring stays in the processor's own cache while the first pass
// zero-fills the newest extent's holes.
constexpr uint64_t kMergeWindowBytes = uint64_t{256} << 10;
// The larger of the two sector sizes a merge takes.
constexpr uint64_t kLargeSector = 4096;


std::vector<FileRange> holesOf(const std::vector<FileRange>& ranges) {
  std::vector<FileRange> holes;
  for (const FileRange& range : ranges)
    if (range.hole) holes.push_back(range);
  return holes;
}

// `holes` (in order, apart) with the data ranges between them, from 0 to
// `length`.
std::vector<FileRange> withDataBetween(const std::vector<FileRange>& holes, uint64_t length) {
  std::vector<FileRange> ranges;
  uint64_t at = 0;
  for (const FileRange& hole : holes) {
    if (hole.offset > at) ranges.emplace_back(at, hole.offset - at, false);
    ranges.push_back(hole);
    at = hole.end();
  }
  if (length > at) ranges.emplace_back(at, length - at, false);
  return ranges;
}

}  // namespace

RestoreJob::RestoreJob(const DriverOptions& options, const PluginLoader& plugin)
    : options_(options), plugin_(plugin), report_(options) {}

int RestoreJob::run() {
  FaultGuard::install();
  // Buffers and windows sized by --buffer-size may not fit in memory; the
  // session is gone (its temporary output removed) before the line is said.
  try {
    switch (options_.command) {
      case DriverOptions::Command::kFile:
        return runFile();
      case DriverOptions::Command::kStream:
        return runStream();
      case DriverOptions::Command::kStreamList:
        return StreamListing(options_, report_).print();
      case DriverOptions::Command::kMerge:
        return runMerge();
    }
  } catch (const std::bad_alloc&) {
    return report_.fail("out of memory for the buffers of --buffer-size " +
                        std::to_string(options_.bufferSize));
  } catch (const std::system_error& error) {
    return report_.fail(std::string("cannot start the writer thread: ") + error.what());
  }
  return DriverReport::kExitFailure;
}

RestoreSession::Delivery RestoreJob::delivery() const {
  return options_.callback ? RestoreSession::Delivery::kCallback
                           : RestoreSession::Delivery::kMemory;
}

int RestoreJob::runFile() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return report_.fail(input.error());
  std::vector<FileRange> ranges;
  if (!input.ranges(ranges)) return report_.fail(input.error());
  const uint64_t size = input.size();

  RestoreSession session(options_, plugin_, report_, delivery());
  if (int status = session.createOutput(size)) return status;
  session.start(size);
  const RestoreSession::Item item{input,
                                  ranges,
                                  size,
                                  kPlainDataType,
                                  kNoFlags,
                                  static_cast<int64_t>(size),
                                  RestoreSession::Placement::kInPlace,
                                  RestoreSession::LastData::kInEof};
  if (int status = session.restoreItem(item)) return status;
  if (int status = session.checkExtent(item)) return status;
  const std::vector<FileRange> holes = holesOf(ranges);
  if (int status = session.commit(size)) return status;
  const PipelineFeeder& feeder = session.feeder();
  session.report("file " + input.path() + " -> " + options_.output + ": " +
                     session.progress().summary(size, std::to_string(feeder.dataBytes()) + " data, " +
                                                          std::to_string(feeder.holeBytes()) + " in " +
                                                          std::to_string(holes.size()) + " holes"),
                 JsonLine()
                     .addUnsigned("data_bytes", feeder.dataBytes())
                     .addUnsigned("hole_bytes", feeder.holeBytes())
                     .addUnsigned("holes", holes.size()),
                 size);
  return 0;
}

int RestoreJob::runStream() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return report_.fail(input.error());
  BackupStreamReader reader;
  // In memory delivery the stream goes in spans, each its own extent: what
  // each span should yield is its share of the $DATA bodies.
  const uint64_t span = RestoreSession::filteredSpanBytes(options_.bufferSize);
  std::vector<uint64_t> spanDataBytes;
  const auto countData = [&](const BackupStreamRecord& record) {
    if (record.dwStreamId != backup_stream::kData) return;
    const uint64_t begin =
        record.offset + backup_stream::kHeadSize + record.dwStreamNameSize;
    if (begin >= input.size()) return;
    const uint64_t end = begin + std::min(record.Size, input.size() - begin);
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
  const BackupStreamSummary& heads = reader.summary();
  uint64_t expected = heads.dataBytes;
  std::string where =
      heads.truncated ? " (" + heads.problem + " at offset " + std::to_string(heads.stopOffset) + ")" : "";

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
  if (reader.sparseLayout().sparse() || reader.sparseLayout().failed())
    return runSparseStream(input, reader);

  RestoreSession session(options_, plugin_, report_, delivery());
  if (heads.invalid) {
    session.noteRefusal(heads.problem + " in the record at offset " + std::to_string(heads.stopOffset),
                        heads.stopOffset);
  }
  // Whatever the filter places comes out of the payloads fed to it, so the
  // input's size bounds the output even where the heads understate it.
  if (int status = session.createOutput(std::max(expected, input.size()))) return status;
  session.start(input.size());
  // The whole stream as one data range through the plug-in's stream filter.
  std::vector<FileRange> whole;
  if (input.size() > 0) whole.push_back({0, input.size(), false});
  if (int status =
          session.restoreItem({input, whole, input.size(), options_.dataType, kNoFlags,
                               static_cast<int64_t>(expected), RestoreSession::Placement::kFiltered,
                               RestoreSession::LastData::kAsData, &spanDataBytes}))
    return status;

  uint64_t restored = session.extentSize() < 0 ? 0 : static_cast<uint64_t>(session.extentSize());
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
    return session.fail(input.path() +
                        ": the stream restored more data than its heads announce: expected " +
                        std::to_string(expected) + " bytes of data, restored " + std::to_string(restored));
  }
  if (options_.callback && session.output().delivered() != restored) {
    return session.fail(input.path() + ": the plug-in reported " + std::to_string(restored) +
                        " bytes at end of file but delivered " +
                        std::to_string(session.output().delivered()));
  }
  if (int status = session.commit(restored)) return status;
  session.report(
      "stream " + input.path() + " -> " + options_.output + ": " +
          session.progress().summary(restored, std::to_string(heads.records) + " records, " +
                                                   std::to_string(input.size()) + " stream bytes read"),
      JsonLine()
          .addUnsigned("records", heads.records)
          .addUnsigned("stream_bytes", input.size())
          .addUnsigned("sparse_blocks", heads.sparseBlocks)
          .addUnsigned("sparse_bytes", heads.sparseBytes),
      restored);
  return 0;
}

int RestoreJob::runSparseStream(SparseInput& input, const BackupStreamReader& reader) {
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
  const uint64_t fileSize = layout.fileSize();
  if (fileSize > kMaxFileSize) {
    return report_.fail(input.path() + ": the sparse file's size, " + std::to_string(fileSize) +
                        " bytes, is beyond the largest file size, " + std::to_string(kMaxFileSize));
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

  RestoreSession session(options_, plugin_, report_, delivery());
  if (int status = session.createOutput(fileSize)) return status;
  session.start(fileSize);
  // The driver has parsed the stream; the plug-in places the ranges' bytes
  // and the holes between them as they come.
  const RestoreSession::Item item{input,
                                  ranges,
                                  fileSize,
                                  options_.dataType,
                                  kItemNoStreamFilterFlag,
                                  static_cast<int64_t>(fileSize),
                                  RestoreSession::Placement::kInPlace,
                                  RestoreSession::LastData::kAsData};
  if (int status = session.restoreItem(item)) return status;
  if (int status = session.checkExtent(item)) return status;
  if (int status = session.commit(fileSize)) return status;
  const PipelineFeeder& feeder = session.feeder();
  session.report("stream " + input.path() + " -> " + options_.output + ": " +
                     session.progress().summary(
                         fileSize, "sparse file, " + std::to_string(layout.ranges().size()) +
                                       " allocated ranges, " + std::to_string(feeder.dataBytes()) +
                                       " data bytes, " + std::to_string(feeder.holeBytes()) + " in holes"),
                 JsonLine()
                     .addUnsigned("records", heads.records)
                     .addUnsigned("stream_bytes", input.size())
                     .addBool("sparse_file", true)
                     .addUnsigned("allocated_ranges", layout.ranges().size())
                     .addUnsigned("data_bytes", feeder.dataBytes())
                     .addUnsigned("hole_bytes", feeder.holeBytes()),
                 fileSize);
  return 0;
}

int RestoreJob::runMerge() {
  std::vector<std::unique_ptr<SparseInput>> inputs;
  std::vector<std::vector<FileRange>> ranges;
  std::vector<std::vector<FileRange>> holes;
  uint64_t walkTotal = 0;
  for (const std::string& path : options_.inputs) {
    inputs.emplace_back(new SparseInput);
    SparseInput& input = *inputs.back();
    if (!input.open(path)) return report_.fail(input.error());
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
    if (!input->ranges(whole)) return report_.fail(input->error());
    ranges.push_back(clipRanges(whole, limit));
    // Beyond its limit an input supplies no byte: the merge leaves zeros.
    holes.push_back(holesOf(ranges.back()));
    if (limit < extentBytes) holes.back().push_back({limit, extentBytes - limit, true});
  }
  // Without --sector-size the merge takes the largest sector that every hole
  // aligns to: the same bytes, with fewer bits to mark and test.
  uint64_t sector = options_.sectorSize;
  if (!options_.sectorSizeGiven && options_.bufferSize % kLargeSector == 0 &&
      firstMisalignedHole(ranges, limits, kLargeSector).first == ranges.size()) {
    sector = kLargeSector;
  }
  const std::pair<size_t, const FileRange*> misaligned =
      firstMisalignedHole(ranges, limits, sector);
  if (misaligned.first < ranges.size()) {
    const FileRange& r = *misaligned.second;
    return report_.fail(inputs[misaligned.first]->path() + ": the hole at offset " +
                        std::to_string(r.offset) + " (" + std::to_string(r.length) + " bytes) is not aligned to " +
                        std::to_string(sector) + "-byte sectors");
  }

  // The disk goes window by window, each its own extent: every input's
  // part of the window goes through the plug-in into memory, newest first,
  // under a bitmap of the window's sectors; then the window's data goes to
  // the output and its zero blocks stay holes. Memory stays bounded whatever
  // the disk's size. The bitmap outlives the session, whose handler uses it
  // to the last pass.
  std::unique_ptr<HostBitMap> bitmap;
  RestoreSession session(options_, plugin_, report_, RestoreSession::Delivery::kOwnMemory);
  if (int status = session.createOutput(extentBytes)) return status;
  // Each window is written out on the writer's thread while the next one is
  // merged.
  std::unique_ptr<WindowWriter> windows;
  try {
    windows.reset(new WindowWriter(session.output().fd(),
                                   static_cast<size_t>(std::min(extentBytes, kMergeWindowBytes))));
  } catch (const std::bad_alloc&) {
    return session.fail("cannot allocate the merge windows: out of memory");
  }
  session.context().hyperVExtents = 1;
  session.start(walkTotal);
  // Where no input has data the merged disk reads zeros: those bytes of a
  // window need no look when it is written.
  const std::vector<FileRange> merged = withDataBetween(commonHoles(holes), extentBytes);
  uint64_t from = 0;
  do {
    const uint64_t to = std::min(extentBytes, from + kMergeWindowBytes);
    // Where no input has data the window needs no writing.
    const std::vector<FileRange> runs = windowRanges(merged, from, to);
    char* window = windows->acquireFor(runs);
    if (window == nullptr) return session.writeFailure(windows->error());
    session.context().buffer = window;
    bitmap.reset(new HostBitMap);
    try {
      if (!bitmap->create(plugin_, HostBitMap::byteCountFor(to - from, sector), sector))
        return session.fail(bitmap->error());
    } catch (const char* text) {
      return session.fail(std::string("cannot create the sector bitmap: ") + text);
    } catch (const std::bad_alloc&) {
      return session.fail("cannot create the sector bitmap: out of memory");
    }
    session.context().bitmap = bitmap->get();
    for (size_t pass = 0; pass < inputs.size(); ++pass) {
      // An input that ends before the window supplies none of it; each input
      // still gets the first window, if only as an empty extent.
      if (limits[pass] <= from && from > 0) break;
      const uint64_t length = limits[pass] > from ? std::min(limits[pass], to) - from : 0;
      const std::vector<FileRange> inside = windowRanges(ranges[pass], from, from + length);
      // The first pass places the newest extent and marks its holes; every
      // later pass fills only sectors still marked.
      session.context().fillHolesOnly = pass == 0 ? 0 : kFillHolesOnlyPass;
      // End-of-file payloads bypass the bitmap, so every byte goes as data.
      const RestoreSession::Item item{*inputs[pass],
                                      inside,
                                      length,
                                      kPlainDataType,
                                      kNoFlags,
                                      static_cast<int64_t>(length),
                                      RestoreSession::Placement::kInPlace,
                                      RestoreSession::LastData::kAsData};
      if (int status = session.restoreItem(item)) return status;
      if (int status = session.checkExtent(item)) return status;
    }
    if (!windows->submit(window, from, runs)) return session.writeFailure(windows->error());
    from = to;
  } while (from < extentBytes);
  if (!windows->finish()) return session.writeFailure(windows->error());
  const uint64_t dataBytes = session.feeder().dataBytes();
  const uint64_t holeBytes = session.feeder().holeBytes();
  // The handler is done with the bitmap and the mapping before the output
  // is committed, as a host closes its handler after the last pass.
  session.closeHandler();
  if (int status = session.commit(extentBytes)) return status;
  session.report(
      "merge of " + std::to_string(inputs.size()) + " extents -> " + options_.output + ": " +
          session.progress().summary(extentBytes, std::to_string(sector) + "-byte sectors, " +
                                                      std::to_string(dataBytes) + " data bytes read, " +
                                                      std::to_string(holeBytes) + " hole bytes walked"),
      JsonLine()
          .addUnsigned("extents", inputs.size())
          .addUnsigned("sector_size", sector)
          .addUnsigned("data_bytes", dataBytes)
          .addUnsigned("hole_bytes", holeBytes),
      extentBytes);
  return 0;
}
