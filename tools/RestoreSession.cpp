#include "tools/RestoreSession.h"

#include <unistd.h>

#include <algorithm>

#include "tools/BackupStreamReader.h"
#include "tools/FaultGuard.h"
#include "tools/PluginLoader.h"
#include "tools/SparseInput.h"

namespace {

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

std::string number(uint64_t value) { return std::to_string(value); }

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

RestoreSession::RestoreSession(const DriverOptions& options, const PluginLoader& plugin,
                               const DriverReport& report, Delivery delivery)
    : options_(options), plugin_(plugin), report_(report), delivery_(delivery) {}

int RestoreSession::fail(const std::string& line) {
  if (progress_) progress_->clear();
  return report_.fail(line);
}

void RestoreSession::report(const std::string& line, JsonLine fields, uint64_t placed) {
  report_.result(line, fields, placed, progress_->elapsedSeconds());
}

int RestoreSession::createOutput(uint64_t size) {
  if (!output_.create(options_.output, size)) return fail(output_.error());
  if (delivery_ == Delivery::kMemory && !output_.map()) return fail(output_.error());
  return 0;
}

void RestoreSession::start(uint64_t walkTotal) {
  if (delivery_ == Delivery::kCallback) {
    context_.useCallback = kUseCallbackDelivery;
    context_.callback = &OutputFile::deliver;
    context_.callbackData = &output_;
  } else if (delivery_ == Delivery::kMemory) {
    context_.buffer = output_.mapping();
  }
  context_.extentSize = &extentSize_;
  handler_.reset(plugin_.openHandler());
  handler_->setContext(&context_);
  handler_->setJobID(kDriverJobId);
  handler_->setDestination(options_.output.c_str());
  feeder_.reset(new PipelineFeeder(*handler_, options_.bufferSize));
  progress_.reset(new Progress(!options_.quiet && isatty(STDERR_FILENO), walkTotal));
}

void RestoreSession::noteRefusal(const std::string& reason, uint64_t offset) {
  refusalReason_ = reason;
  refusalOffset_ = offset;
}

int RestoreSession::restoreItem(const Item& item) {
  extentSize_ = item.extentSize;
  CNyError result = feeder_->header(item.dataType, item.flags);
  if (!result.isSuccess()) return handlerFailure(item, result, 0);
  return feedRanges(item);
}

int RestoreSession::feedRanges(const Item& item) {
  InputWatch watch(item.input, *feeder_);
  // The final data bytes go in the end-of-file buffer when the item ends
  // with data; otherwise an empty end of file follows.
  const bool eofInData = item.lastData == LastData::kInEof && !item.ranges.empty() &&
                         !item.ranges.back().hole && item.ranges.back().end() == item.length;
  for (const FileRange& range : item.ranges) {
    int status = range.hole ? feedHole(item, range) : feedData(item, range, eofInData);
    if (status != 0) return status;
  }
  if (eofInData) return 0;
  CNyError result = feeder_->eof(0);
  if (!result.isSuccess()) return handlerFailure(item, result, item.length);
  return 0;
}

int RestoreSession::feedHole(const Item& item, const FileRange& range) {
  // Every hole of an in-place item goes through a window: zero-filled in the
  // mapping it would take the file's blocks (and write zeros back) only for
  // commit() to free them again.
  const bool window = delivery_ == Delivery::kMemory && item.placement == Placement::kInPlace;
  for (uint64_t pos = range.offset; pos < range.end();) {
    uint64_t piece =
        std::min(range.end() - pos, window ? kWindowHolePiece : PipelineFeeder::kMaxHolePiece);
    if (window && !output_.beginWindow(pos, piece)) return fail(output_.error());
    CNyError result = feeder_->hole(piece);
    // The file reads zeros there already: nothing to write back.
    if (window && !output_.endWindow(false)) return fail(output_.error());
    if (!result.isSuccess()) return handlerFailure(item, result, range.sourceOf(pos));
    pos += piece;
    advance(piece);
  }
  return 0;
}

int RestoreSession::feedData(const Item& item, const FileRange& range, bool eofInData) {
  const bool memory = delivery_ == Delivery::kMemory;
  // What the plug-in places in memory needs its blocks first, unless the
  // command reserved the output up front.
  bool reserved = !memory || item.placement == Placement::kFiltered;
  SparseInput& input = item.input;
  for (uint64_t pos = range.offset; pos < range.end();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(feeder_->capacity(), range.end() - pos));
    // Whole pages of a large run are mapped, not copied, into the buffer.
    const uint64_t from = range.sourceOf(pos);
    bool mapped =
        n >= kMinWindowBytes && n % kPageMultiple == 0 && feeder_->mapPayload(input.fd(), from, n);
    if (!mapped && !input.readAt(feeder_->writablePayload(), n, from)) return fail(input.error());
    bool last = eofInData && pos + n == item.length;
    // Large runs of an in-place item go through a window, whose write-back
    // pays for the remapping.
    bool window = memory && item.placement == Placement::kInPlace && n >= kMinWindowBytes;
    // The rest of the run at once: small buffers would reserve page by page.
    if (!window && !reserved) {
      if (!output_.reserve(pos, range.end() - pos))
        return fail(input.path() + ": " + output_.error());
      reserved = true;
    }
    if (window && !output_.beginWindow(pos, n)) return fail(output_.error());
    // The pages the plug-in may write in this call, faulted in at once: the
    // run's own, or for the stream filter everything up to what it can
    // have produced from the input so far.
    if (memory && !window) {
      if (item.placement == Placement::kFiltered) {
        output_.prefault(0, pos + n);
      } else {
        output_.prefault(pos, n);
      }
    }
    CNyError result = last ? feeder_->eof(static_cast<unsigned int>(n))
                           : feeder_->data(static_cast<unsigned int>(n));
    if (window && !output_.endWindow(result.isSuccess()))
      return fail(input.path() + ": " + output_.error());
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
                     number(inputOffset) + " failed with handler error code " +
                     number(static_cast<uint32_t>(result.code));
  if (item.placement == Placement::kFiltered && operation == PipelineFeeder::Operation::kData) {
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

int RestoreSession::checkExtent(const Item& item) {
  const std::string& input = item.input.path();
  const int64_t expected = item.extentSize;
  if (extentSize_ != expected) {
    return fail(input + ": extent size mismatch at end of file: expected " +
                std::to_string(expected) + " bytes, the plug-in placed " +
                std::to_string(extentSize_));
  }
  if (delivery_ == Delivery::kCallback &&
      output_.delivered() != static_cast<uint64_t>(extentSize_)) {
    return fail(input + ": the plug-in reported " + std::to_string(extentSize_) +
                " bytes at end of file but delivered " + number(output_.delivered()));
  }
  return 0;
}

void RestoreSession::closeHandler() {
  feeder_.reset();
  handler_.reset();
}

int RestoreSession::commit(uint64_t finalSize, const std::vector<FileRange>& holes) {
  progress_->clear();
  if (!output_.commit(finalSize, holes)) return fail(output_.error());
  return 0;
}
