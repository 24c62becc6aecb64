#include "driver/session/RestoreSession.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/BackupStreamFormat.h"
#include "driver/cli/Progress.h"
#include "driver/input/SparseInput.h"
#include "driver/io/FaultGuard.h"
#include "driver/io/InterruptGuard.h"
#include "driver/output/CommitBatch.h"
#include "driver/output/DurableCommit.h"
#include "driver/session/PluginLoader.h"

namespace {

constexpr long long kDriverJobId = 1;
// The output bytes of one in-place extent in memory delivery, and the input
// bytes a filtered extent aims at: small enough that a window stays in the
// processor's caches on its way from the plug-in to the writer thread, large
// enough that the extent's end of file and the window's write are few.
constexpr uint64_t kWindowBytes = uint64_t{512} << 10;
// Input runs of whole multiples of kPageMultiple are mapped instead of read
// when they start on a page, so a mapping never reaches past the file; only
// from kMinMappedBytes on, that is only with buffers of 4 MiB or more. Below
// that a copy costs less: each mapping replaces the last one, and unmapping
// stops the writer thread's processor to flush its address translations,
// which costs most in a virtual machine. Runs of 256 KiB to 1 MiB restored
// 15-50% faster read than mapped.
constexpr uint64_t kPageMultiple = 64 * 1024;
constexpr uint64_t kMinMappedBytes = uint64_t{4} << 20;
// The environment variable that, set to 1, turns off the skipping of
// windows without data.
constexpr char kNoSkipVariable[] = "KELP_RESTORE_NO_SKIP";
// feedData's end-of-file position when the extent ends with an empty one.
constexpr uint64_t kNoEofInData = UINT64_MAX;
// The longest record head of a Windows backup stream: a 20-byte header and a
// 524-byte name. Smaller buffers may cut one head into three pieces.
constexpr size_t kLongestStreamHead = backup_stream::kHeadSize + backup_stream::kMaxNameSize;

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

// What a set worker keeps from item to item (`kept`, null for a session of
// its own): the kept object when `reuse` readies it for this session, else a
// new one from `make`, kept for the worker's next items or owned by the
// session (`own`).
template <typename T, typename Reuse, typename Make>
T* keptOrNew(std::unique_ptr<T>* kept, std::unique_ptr<T>& own, Reuse reuse, Make make) {
  if (kept != nullptr && *kept && reuse(**kept)) return kept->get();
  std::unique_ptr<T>& owner = kept != nullptr ? *kept : own;
  owner.reset(make());
  return owner.get();
}

}  // namespace

RestoreSession::RestoreSession(const DriverOptions& options, const PluginLoader& plugin,
                               const DriverReport& report, Delivery delivery,
                               const ItemResources* shared)
    : options_(options),
      plugin_(plugin),
      report_(report),
      delivery_(delivery),
      skipHoleWindows_(skipsHoleWindows()),
      shared_(shared) {}

RestoreSession::~RestoreSession() {
  if (windows_ != nullptr && windows_ != ownWindows_.get()) windows_->retarget(-1);
}

bool RestoreSession::skipsHoleWindows() {
  const char* value = getenv(kNoSkipVariable);
  return value == nullptr || strcmp(value, "1") != 0;
}

void RestoreSession::skipHoles(uint64_t bytes) {
  skippedHoles_ += bytes;
  itemSkipped_ += bytes;
  advance(bytes);
}

CNyError RestoreSession::deliverInExtent(const char* data, unsigned long long offset,
                                         unsigned int length, void* self) {
  RestoreSession& session = *static_cast<RestoreSession*>(self);
  return OutputFile::deliver(data, session.extentBase_ + offset, length, &session.output_);
}

int RestoreSession::fail(const std::string& line) {
  if (progress_) progress_->clear();
  return report_.fail(line);
}

void RestoreSession::report(const std::string& line, JsonLine fields, uint64_t placed) {
  report_.result(line, fields, placed, progress_->elapsedSeconds());
}

int RestoreSession::createOutput(uint64_t size) {
  // An item of a set (ItemResources) leaves the signals to SetRestore,
  // which took them over for all its workers before any of them started.
  if (shared_ == nullptr) {
    const std::string output = options_.output;
    const int status =
        guardInterrupts(options_, report_, [output](const PendingOutput::Interrupted& found) {
          return output +
                 (found.published > 0 ? " was already complete and in place" : " left as it was");
        });
    if (status != 0) return status;
  }
  if (!output_.create(options_.output, size)) return fail(output_.error());
  return 0;
}

int RestoreSession::guardInterrupts(const DriverOptions& options, const DriverReport& report,
                                    InterruptionText describe) {
  // The reporter keeps copies: it may run while its caller is being
  // destroyed.
  const bool json = options.json;
  const bool bar = !options.quiet && isatty(STDERR_FILENO);
  int error = 0;
  const bool guarded = InterruptGuard::install(
      [describe, json, bar](int number, const char* name, const PendingOutput::Interrupted& found) {
        if (bar) Progress::eraseLine();
        DriverReport::interrupted(std::string("interrupted by ") + name + "; " + describe(found),
                                  InterruptGuard::exitStatusFor(number), json);
      },
      &error);
  if (!guarded)
    return report.fail(std::string("cannot take over SIGINT, SIGTERM and SIGHUP: ") +
                       strerror(error));
  return 0;
}

int RestoreSession::createOutputInPlace(const std::string& path, uint64_t size) {
  if (!output_.openInPlace(path, size)) return fail(output_.error());
  return 0;
}

void RestoreSession::start(uint64_t walkTotal) {
  if (delivery_ == Delivery::kCallback) {
    context_.useCallback = kUseCallbackDelivery;
    context_.callback = &RestoreSession::deliverInExtent;
    context_.callbackData = this;
  }
  if (delivery_ != Delivery::kOwnMemory) {
    const uint64_t windowBytes = std::max<uint64_t>(kWindowBytes, options_.bufferSize);
    windows_ = keptOrNew(
        shared_ != nullptr ? shared_->writer : nullptr, ownWindows_,
        [&](WindowWriter& kept) {
          if (kept.windowBytes() != windowBytes) return false;
          kept.retarget(output_.fd());
          return true;
        },
        [&] { return new WindowWriter(output_.fd(), static_cast<size_t>(windowBytes)); });
    if (delivery_ == Delivery::kCallback) output_.stageThrough(windows_);
  }
  context_.extentSize = &extentSize_;
  DUVBufferHandlerDirectIOImpl* borrowed = shared_ != nullptr ? shared_->handler : nullptr;
  if (borrowed == nullptr) handler_.reset(plugin_.openHandler());
  DUVBufferHandlerDirectIOImpl& handler = borrowed != nullptr ? *borrowed : *handler_;
  handler.setContext(&context_);
  handler.setJobID(kDriverJobId);
  handler.setDestination(options_.output.c_str());
  feeder_ = keptOrNew(
      shared_ != nullptr ? shared_->feeder : nullptr, ownFeeder_,
      [&](PipelineFeeder& kept) {
        if (&kept.handler() != &handler || kept.capacity() != options_.bufferSize) return false;
        kept.restart();
        return true;
      },
      [&] { return new PipelineFeeder(handler, options_.bufferSize); });
  progress_.reset(new Progress(!options_.quiet && isatty(STDERR_FILENO), walkTotal));
}

void RestoreSession::noteRefusal(const std::string& reason, uint64_t offset) {
  refusalReason_ = reason;
  refusalOffset_ = offset;
}

uint64_t RestoreSession::filteredSpanBytes(size_t bufferSize) {
  return std::max<uint64_t>(1, kWindowBytes / bufferSize) * bufferSize;
}

int RestoreSession::restoreItem(const Item& item) {
  extentSize_ = item.extentSize;
  extentBase_ = 0;
  itemSkipped_ = 0;
  CNyError result = feeder_->header(item.dataType, item.flags);
  if (!result.isSuccess()) return handlerFailure(item, result, 0);
  InputWatch watch(item.input, *feeder_);
  if (delivery_ == Delivery::kOwnMemory) return feedExtent(item, item.ranges, 0, item.length, true);
  if (item.placement == Placement::kFiltered) {
    return delivery_ == Delivery::kMemory ? feedSpans(item)
                                          : feedExtent(item, item.ranges, 0, item.length, true);
  }
  return feedStretches(item);
}

int RestoreSession::feedStretches(const Item& item) {
  // Without skipping the item is one stretch.
  uint64_t placed = 0;
  uint64_t from = 0;
  bool fed = false;
  while (from < item.length) {
    const FileRange stretch = skipHoleWindows_
                                  ? nextDataWindows(item.ranges, from, item.length, kWindowBytes)
                                  : FileRange(0, item.length, false);
    if (stretch.offset > from) skipHoles(stretch.offset - from);
    placed += stretch.offset - from;
    if (stretch.length == 0) break;
    const int status = delivery_ == Delivery::kMemory
                           ? feedWindows(item, stretch.offset, stretch.end())
                           : feedCallbackExtent(item, stretch.offset, stretch.end());
    if (status != 0) return status;
    placed += static_cast<uint64_t>(extentSize_);
    fed = true;
    from = stretch.end();
  }
  // An item without data (or bytes) still ends with an end of file.
  if (!fed) {
    const int status =
        delivery_ == Delivery::kMemory ? feedWindows(item, 0, 0) : feedCallbackExtent(item, 0, 0);
    if (status != 0) return status;
    placed += static_cast<uint64_t>(extentSize_);
  }
  extentSize_ = static_cast<int64_t>(placed);
  return 0;
}

int RestoreSession::feedCallbackExtent(const Item& item, uint64_t from, uint64_t to) {
  // The plug-in counts offsets from the extent's start and checks the
  // extent's size at its end of file; the item's check sums the extents.
  extentBase_ = from;
  extentSize_ = static_cast<int64_t>(to - from);
  return feedExtent(item, item.ranges, from, to, to == item.length);
}

int RestoreSession::feedExtent(const Item& item, const std::vector<FileRange>& ranges,
                               uint64_t from, uint64_t to, bool lastExtent) {
  // The ranges that reach into [from, to), walked in place, each cut to it:
  // a long extent may hold millions of ranges, which need no copy.
  const auto first =
      std::upper_bound(ranges.begin(), ranges.end(), from,
                       [](uint64_t at, const FileRange& range) { return at < range.end(); });
  const auto last =
      std::lower_bound(first, ranges.end(), to,
                       [](const FileRange& range, uint64_t at) { return range.offset < at; });
  const uint64_t length = to - from;
  // The item's final data bytes go in the end-of-file buffer when it ends
  // with data; every other extent ends with an empty end of file.
  const bool eofInData = lastExtent && item.lastData == LastData::kInEof && first != last &&
                         !(last - 1)->hole && (last - 1)->end() >= to;
  for (auto it = first; it != last; ++it) {
    const uint64_t start = std::max(it->offset, from);
    const FileRange range(start - from, std::min(it->end(), to) - start, it->hole,
                          it->sourceOf(start));
    int status = range.hole ? feedHole(item, range)
                            : feedData(item, range, eofInData ? length : kNoEofInData);
    if (status != 0) return status;
  }
  if (eofInData) return 0;
  CNyError result = feeder_->eof(0);
  if (!result.isSuccess()) return handlerFailure(item, result, item.length);
  return 0;
}

int RestoreSession::nextWindow(const std::vector<FileRange>& runs, char** window) {
  *window = windows_->acquireFor(runs);
  if (*window == nullptr) return writeFailure(windows_->error());
  context_.buffer = *window;
  return 0;
}

int RestoreSession::writeFailure(int error) {
  return fail(options_.output + ": write error: " + strerror(error));
}

int RestoreSession::feedWindows(const Item& item, uint64_t begin, uint64_t end) {
  // Each window of the output is one extent, checked at its end of file;
  // an empty stretch still sends one.
  uint64_t placed = 0;
  uint64_t from = begin;
  do {
    const uint64_t to = std::min(end, from + kWindowBytes);
    const std::vector<FileRange> ranges = windowRanges(item.ranges, from, to);
    char* window = nullptr;
    if (int status = nextWindow(ranges, &window)) return status;
    extentSize_ = static_cast<int64_t>(to - from);
    if (int status = feedExtent(item, ranges, 0, to - from, to == item.length)) return status;
    if (extentSize_ != static_cast<int64_t>(to - from)) {
      return fail(item.input.path() + ": extent size mismatch at end of file: expected " +
                  std::to_string(to - from) + " bytes at output offset " + std::to_string(from) +
                  ", the plug-in placed " + std::to_string(extentSize_));
    }
    // The plug-in placed zeros in the holes: only the data runs are written.
    if (!windows_->submit(window, from, ranges)) return writeFailure(windows_->error());
    placed += to - from;
    from = to;
  } while (from < end);
  extentSize_ = static_cast<int64_t>(placed);
  return 0;
}

int RestoreSession::feedSpans(const Item& item) {
  // The stream filter yields at most the bytes it is given, so a span's
  // output fits its window; each goes where the ones before it ended. An
  // empty stream is one empty span: the item still ends with an end of file.
  const std::vector<FileRange> noBytes = {{0, 0, false}};
  const std::vector<FileRange>& ranges = item.ranges.empty() ? noBytes : item.ranges;
  const uint64_t span = filteredSpanBytes(options_.bufferSize);
  uint64_t written = 0;
  size_t index = 0;
  for (const FileRange& range : ranges) {
    uint64_t from = range.offset;
    do {
      const uint64_t to = std::min(range.end(), from + span);
      std::vector<FileRange> spanRanges;
      if (to > from) spanRanges.emplace_back(from, to - from, false, range.sourceOf(from));
      char* window = nullptr;
      if (int status = nextWindow(spanRanges, &window)) return status;
      const bool known = item.spanExtentSizes != nullptr && index < item.spanExtentSizes->size();
      extentSize_ = known ? static_cast<int64_t>((*item.spanExtentSizes)[index]) : 0;
      if (int status = feedExtent(item, spanRanges, from, to, false)) return status;
      if (extentSize_ < 0 || static_cast<uint64_t>(extentSize_) > to - from) {
        return fail(item.input.path() + ": the plug-in reported " + std::to_string(extentSize_) +
                    " bytes at end of file for a span of " + std::to_string(to - from) +
                    " stream bytes at input offset " + std::to_string(range.sourceOf(from)));
      }
      if (!windows_->submit(window, written, static_cast<size_t>(extentSize_)))
        return writeFailure(windows_->error());
      written += static_cast<uint64_t>(extentSize_);
      from = to;
      ++index;
    } while (from < range.end());
  }
  extentSize_ = static_cast<int64_t>(written);
  return 0;
}

int RestoreSession::feedHole(const Item& item, const FileRange& range) {
  for (uint64_t pos = range.offset; pos < range.end();) {
    uint64_t piece = std::min(range.end() - pos, PipelineFeeder::kMaxHolePiece);
    CNyError result = feeder_->hole(piece);
    if (!result.isSuccess()) return handlerFailure(item, result, range.sourceOf(pos));
    pos += piece;
    advance(piece);
  }
  return 0;
}

int RestoreSession::feedData(const Item& item, const FileRange& range, uint64_t eofAt) {
  SparseInput& input = item.input;
  for (uint64_t pos = range.offset; pos < range.end();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(feeder_->capacity(), range.end() - pos));
    // Whole pages of a large run are mapped, not copied, into the buffer.
    const uint64_t from = range.sourceOf(pos);
    bool mapped =
        n >= kMinMappedBytes && n % kPageMultiple == 0 && feeder_->mapPayload(input.fd(), from, n);
    if (!mapped) {
      char* payload = feeder_->writablePayload();
      if (payload == nullptr) {
        return fail(input.path() + ": cannot make the pipeline buffer writable again (mmap): " +
                    strerror(feeder_->remapError()));
      }
      if (!input.readAt(payload, n, from)) return fail(input.error());
    }
    bool last = pos + n == eofAt;
    CNyError result = last ? feeder_->eof(static_cast<unsigned int>(n))
                           : feeder_->data(static_cast<unsigned int>(n));
    if (!result.isSuccess()) return handlerFailure(item, result, from);
    pos += n;
    advance(n);
  }
  return 0;
}

void RestoreSession::advance(uint64_t bytes) {
  walked_ += bytes;
  progress_->update(walked_);
}

int RestoreSession::handlerFailure(const Item& item, const CNyError& result, uint64_t inputOffset) {
  const std::string& input = item.input.path();
  // A failed write is the cause: the plug-in only passed on its error.
  if (!output_.error().empty()) return fail(input + ": " + output_.error());
  const PipelineFeeder::Operation operation = feeder_->failedOperation();
  std::string line = input + ": " + PipelineFeeder::operationName(operation) + " at input offset " +
                     std::to_string(inputOffset) + " failed with handler error code " +
                     std::to_string(static_cast<uint32_t>(result.code));
  if (item.placement == Placement::kFiltered && operation == PipelineFeeder::Operation::kData) {
    line += ": the plug-in's stream parser refused the stream";
    // The walk's finding explains the failure of the buffer that holds it.
    if (!refusalReason_.empty() && inputOffset + options_.bufferSize > refusalOffset_) {
      line += ": " + refusalReason_;
    } else if (options_.bufferSize < kLongestStreamHead) {
      line += "; with --buffer-size below " + std::to_string(kLongestStreamHead) +
              " a record head can span three buffers, which the parser does not accept";
    }
  }
  return fail(line);
}

int RestoreSession::checkExtent(const Item& item) {
  const std::string& input = item.input.path();
  const int64_t expected = item.extentSize;
  if (extentSize_ != expected) {
    return fail(input + ": extent size mismatch at end of file: expected " +
                std::to_string(expected) + " bytes, the plug-in placed " +
                std::to_string(extentSize_));
  }
  // Skipped holes were never delivered: the output already reads zeros there.
  if (delivery_ == Delivery::kCallback &&
      output_.delivered() + itemSkipped_ != static_cast<uint64_t>(extentSize_)) {
    return fail(input + ": the plug-in reported " + std::to_string(extentSize_) +
                " bytes at end of file but delivered " +
                std::to_string(output_.delivered() + itemSkipped_));
  }
  return 0;
}

void RestoreSession::closeHandler() {
  feeder_ = nullptr;
  ownFeeder_.reset();
  handler_.reset();
}

int RestoreSession::commit(uint64_t finalSize) {
  if (delivery_ == Delivery::kCallback && !output_.flushStaged()) return fail(output_.error());
  if (windows_ && !windows_->finish()) return writeFailure(windows_->error());
  progress_->clear();
  CommitBatch* batch = shared_ != nullptr ? shared_->batch : nullptr;
  if (batch != nullptr && options_.sync && output_.replacesFinalPath() &&
      !output_.runsBeforeRename()) {
    // Flushed and renamed later, with the worker's next outputs.
    if (!output_.startWriteback(finalSize)) return fail(output_.error());
    batch->add(std::move(output_), finalSize);
    return 0;
  }
  DurableCommit finish(options_.sync);
  finish.add(output_, finalSize);
  if (shared_ != nullptr) finish.deferFolders(shared_->folders);
  if (!finish.run()) {
    // A step before the rename that failed has reported its failure itself.
    return finish.error().empty() ? DriverReport::kExitFailure : fail(finish.error());
  }
  return 0;
}
