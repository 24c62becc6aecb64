#include "driver/commands/MergeCommand.h"

#include <algorithm>
#include <new>
#include <string>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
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
    std::vector<FileRange> whole;
    if (!input->ranges(whole)) return report_.fail(input->error());
    ranges_.push_back(clipRanges(whole, limit));
    // Beyond its limit an input supplies no byte: the merge leaves zeros.
    holes_.push_back(holesOf(ranges_.back()));
    if (limit < diskBytes_) holes_.back().push_back({limit, diskBytes_ - limit, true});
  }
  return 0;
}

int MergeCommand::chooseSector() {
  // Without --sector-size the merge takes the largest sector that every hole
  // aligns to: the same bytes, with fewer bits to mark and test.
  sector_ = options_.sectorSize;
  if (!options_.sectorSizeGiven && options_.bufferSize % kLargeSector == 0 &&
      firstMisalignedHole(ranges_, limits_, kLargeSector).first == ranges_.size()) {
    sector_ = kLargeSector;
  }
  const std::pair<size_t, const FileRange*> misaligned =
      firstMisalignedHole(ranges_, limits_, sector_);
  if (misaligned.first < ranges_.size()) {
    const FileRange& r = *misaligned.second;
    return report_.fail(inputs_[misaligned.first]->path() + ": the hole at offset " +
                        std::to_string(r.offset) + " (" + std::to_string(r.length) +
                        " bytes) is not aligned to " + std::to_string(sector_) + "-byte sectors");
  }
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
    const std::vector<FileRange> inside = windowRanges(ranges_[pass], from, from + length);
    // The first pass places the newest extent and marks its holes; every
    // later pass fills only sectors still marked.
    session.context().fillHolesOnly = pass == 0 ? 0 : kFillHolesOnlyPass;
    // End-of-file payloads bypass the bitmap, so every byte goes as data.
    const RestoreSession::Item item(*inputs_[pass], inside, length);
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
  // Where no input has data the merged disk reads zeros: those bytes of a
  // window need no writing.
  const std::vector<FileRange> merged = withDataBetween(commonHoles(holes_), diskBytes_);
  // A window where no input has data goes to no pass: the output reads
  // zeros there already. The first window always goes, so that every input
  // is an item of the plug-in at least once.
  const bool skipHoleWindows = RestoreSession::skipsHoleWindows();
  uint64_t from = 0;
  do {
    if (skipHoleWindows && from > 0) {
      const uint64_t next = nextDataWindows(merged, from, diskBytes_, kMergeWindowBytes).offset;
      session.skipHoles(holeBytesWalked(from, next));
      from = next;
      if (from == diskBytes_) break;
    }
    const uint64_t to = std::min(diskBytes_, from + kMergeWindowBytes);
    const std::vector<FileRange> runs = windowRanges(merged, from, to);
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
