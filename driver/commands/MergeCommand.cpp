#include "driver/commands/MergeCommand.h"

#include <algorithm>
#include <new>
#include <string>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
#include "driver/input/RangeCursor.h"
#include "driver/input/SparseInput.h"
#include "driver/output/WindowWriter.h"
#include "driver/session/HostBitMap.h"
#include "driver/session/RestoreSession.h"

namespace {

// The part of the disk a merge places at once: a multiple of the largest
// sector and of a page, large enough that the per-window work (one item per
// input, clearing the bitmap) is small against the bytes, small enough that
// the window writer's ring stays in the processor's own cache while the
// first pass zero-fills the newest extent's holes.
constexpr uint64_t kMergeWindowBytes = uint64_t{256} << 10;
// The larger of the two sector sizes a merge takes.
constexpr uint64_t kLargeSector = 4096;

}  // namespace

MergeCommand::MergeCommand(const DriverOptions& options, const PluginLoader& plugin,
                           const DriverReport& report)
    : options_(options), plugin_(plugin), report_(report) {}

MergeCommand::~MergeCommand() = default;

int MergeCommand::openInputs() {
  for (const std::string& path : options_.inputs) {
    inputs_.emplace_back(new SparseInput);
    SparseInput& input = *inputs_.back();
    if (!input.open(path)) return report_.fail(input.error());
  }
  diskBytes_ = inputs_[0]->size();
  // A byte comes from the newest input that has data there. The walk down
  // the chain stops at an input that ends at or before the byte (that disk
  // was smaller then) and leaves the byte zero, so each input is read only
  // up to the shortest length among it and the newer ones; an older input
  // longer than the newest is read up to the newest's length.
  uint64_t limit = diskBytes_;
  for (auto& input : inputs_) {
    limit = std::min(limit, input->size());
    limits_.push_back(limit);
    walkTotal_ += limit;
  }
  return 0;
}

int MergeCommand::chooseSector() {
  // One walk over each input's ranges finds its first hole that breaks the
  // large sector and the first that breaks the one the options name; no
  // list is kept.
  const uint64_t sectors[] = {kLargeSector, options_.sectorSize};
  size_t misalignedInput[] = {inputs_.size(), inputs_.size()};
  FileRange misaligned[] = {{0, 0, true}, {0, 0, true}};
  for (size_t i = 0; i < inputs_.size(); ++i) {
    RangeCursor cursor(*inputs_[i], limits_[i]);
    FileRange range(0, 0, false);
    while (cursor.next(range)) {
      for (size_t s = 0; s < 2; ++s) {
        if (misalignedInput[s] == inputs_.size() &&
            isMisalignedHole(range, limits_[i], sectors[s])) {
          misalignedInput[s] = i;
          misaligned[s] = range;
        }
      }
    }
    if (cursor.failed()) return report_.fail(cursor.error());
  }
  // Without --sector-size the merge takes the largest sector that every hole
  // aligns to: the same bytes, with fewer bits to mark and test.
  sector_ = options_.sectorSize;
  if (!options_.sectorSizeGiven && options_.bufferSize % kLargeSector == 0 &&
      misalignedInput[0] == inputs_.size()) {
    sector_ = kLargeSector;
  }
  const size_t s = sector_ == kLargeSector ? 0 : 1;
  if (misalignedInput[s] < inputs_.size()) {
    const FileRange& r = misaligned[s];
    return report_.fail(inputs_[misalignedInput[s]]->path() + ": the hole at offset " +
                        std::to_string(r.offset) + " (" + std::to_string(r.length) +
                        " bytes) is not aligned to " + std::to_string(sector_) + "-byte sectors");
  }
  return 0;
}

int MergeCommand::readWindow(RestoreSession& session, uint64_t from, uint64_t to,
                             std::vector<FileRange>& runs) {
  // Each input's part of the window, and the window's holes in each: where
  // an input's reading has ended it supplies no byte, and the merge leaves
  // zeros. The output needs writing only where some input has data.
  std::vector<std::vector<FileRange>> holes;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!cursors_[i]->rangesIn(from, to, windowRanges_[i]))
      return session.fail(cursors_[i]->error());
    holes.push_back(holesOf(windowRanges_[i]));
    if (limits_[i] < to) {
      const uint64_t end = std::max(limits_[i], from);
      holes.back().push_back({end - from, to - end, true});
    }
  }
  runs = withDataBetween(commonHoles(holes), to - from);
  return 0;
}

int MergeCommand::nextDataWindow(RestoreSession& session, uint64_t at, uint64_t& next) {
  // The window of the first byte at or after `at` where some input has
  // data, or the disk's end.
  uint64_t first = diskBytes_;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    uint64_t data = 0;
    if (!cursors_[i]->nextData(at, data)) return session.fail(cursors_[i]->error());
    if (data < limits_[i]) first = std::min(first, data);
  }
  next = first < diskBytes_ ? first / kMergeWindowBytes * kMergeWindowBytes : diskBytes_;
  return 0;
}

int MergeCommand::mergeWindow(RestoreSession& session, char* window, uint64_t from, uint64_t to) {
  session.context().buffer = window;
  bitmap_->clear();
  for (size_t pass = 0; pass < inputs_.size(); ++pass) {
    // An input that ends before the window supplies none of it; each input
    // still gets the first window, if only as an empty extent.
    if (limits_[pass] <= from && from > 0) break;
    const uint64_t length = limits_[pass] > from ? std::min(limits_[pass], to) - from : 0;
    // The first pass places the newest extent and marks its holes; every
    // later pass fills only sectors still marked.
    session.context().fillHolesOnly = pass == 0 ? 0 : kFillHolesOnlyPass;
    // End-of-file payloads bypass the bitmap, so every byte goes as data.
    const RestoreSession::Item item(*inputs_[pass], windowRanges_[pass], length);
    if (int status = session.restoreItem(item)) return status;
    if (int status = session.checkExtent(item)) return status;
  }
  return 0;
}

uint64_t MergeCommand::holeBytesWalked(uint64_t from, uint64_t to) const {
  // Each input walks the part of the stretch before its limit, all holes.
  uint64_t bytes = 0;
  for (uint64_t limit : limits_)
    if (limit > from) bytes += std::min(limit, to) - from;
  return bytes;
}

int MergeCommand::run() {
  if (int status = openInputs()) return status;
  if (int status = chooseSector()) return status;

  RestoreSession session(options_, plugin_, report_, RestoreSession::Delivery::kOwnMemory);
  if (int status = session.createOutput(diskBytes_)) return status;
  const uint64_t windowBytes = std::min(diskBytes_, kMergeWindowBytes);
  // Each window is written out on the writer's thread while the next one is
  // merged.
  std::unique_ptr<WindowWriter> windows;
  try {
    windows.reset(new WindowWriter(session.output().fd(), static_cast<size_t>(windowBytes)));
  } catch (const std::bad_alloc&) {
    return session.fail("cannot allocate the merge windows: out of memory");
  }
  // One bitmap of a window's sectors serves every window.
  bitmap_.reset(new HostBitMap);
  try {
    if (!bitmap_->create(plugin_, HostBitMap::byteCountFor(windowBytes, sector_), sector_))
      return session.fail(bitmap_->error());
  } catch (const char* text) {
    return session.fail(std::string("cannot create the sector bitmap: ") + text);
  } catch (const std::bad_alloc&) {
    return session.fail("cannot create the sector bitmap: out of memory");
  }
  session.context().hyperVExtents = 1;
  session.context().bitmap = bitmap_->get();
  session.start(walkTotal_);
  // Each input's ranges are found window by window as the merge moves on.
  for (size_t i = 0; i < inputs_.size(); ++i)
    cursors_.emplace_back(new RangeCursor(*inputs_[i], limits_[i]));
  windowRanges_.resize(inputs_.size());
  // A window where no input has data goes to no pass: the output reads
  // zeros there already. The first window always goes, so that every input
  // is an item of the plug-in at least once.
  const bool skipHoleWindows = RestoreSession::skipsHoleWindows();
  uint64_t from = 0;
  std::vector<FileRange> runs;
  do {
    if (skipHoleWindows && from > 0) {
      uint64_t next = 0;
      if (int status = nextDataWindow(session, from, next)) return status;
      session.skipHoles(holeBytesWalked(from, next));
      from = next;
      if (from == diskBytes_) break;
    }
    const uint64_t to = std::min(diskBytes_, from + kMergeWindowBytes);
    // Where no input has data the merged disk reads zeros: those bytes of
    // the window need no writing.
    if (int status = readWindow(session, from, to, runs)) return status;
    char* window = windows->acquireFor(runs);
    if (window == nullptr) return session.writeFailure(windows->error());
    if (int status = mergeWindow(session, window, from, to)) return status;
    if (!windows->submit(window, from, runs)) return session.writeFailure(windows->error());
    from = to;
  } while (from < diskBytes_);
  if (!windows->finish()) return session.writeFailure(windows->error());
  const uint64_t dataBytes = session.dataBytes();
  const uint64_t holeBytes = session.holeBytes();
  // The handler is done with the bitmap and the mapping before the output
  // is committed, as a host closes its handler after the last pass.
  session.closeHandler();
  if (int status = session.commit(diskBytes_)) return status;
  session.report("merge of " + std::to_string(inputs_.size()) + " extents -> " + options_.output +
                     ": " +
                     session.progress().summary(
                         diskBytes_, std::to_string(sector_) + "-byte sectors, " +
                                         std::to_string(dataBytes) + " data bytes read, " +
                                         std::to_string(holeBytes) + " hole bytes walked"),
                 JsonLine()
                     .addUnsigned("extents", inputs_.size())
                     .addUnsigned("sector_size", sector_)
                     .addUnsigned("data_bytes", dataBytes)
                     .addUnsigned("hole_bytes", holeBytes),
                 diskBytes_);
  return 0;
}
