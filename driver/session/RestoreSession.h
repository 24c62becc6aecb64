// One restore into one output: what every kelp-restore command that writes
// a file shares. The session creates the output beside its final path,
// attaches a DirectIOContext with the delivery, opens a handler from the
// plug-in, drives it item by item with PipelineFeeder, shows progress,
// checks the extent size the plug-in reports at end of file, and commits the
// output. The command says only what differs: the output's size, the items
// and their ranges, extra context fields (the bitmap of a merge) and its own
// checks and summary.
//
// The output starts as one hole, so an in-place item's stretches of windows
// that hold no data need no call at all: they are skipped, their bytes
// counted as holes walked. The item goes as extents that cover the windows
// holding data (the holes inside them placed by the plug-in), one per window
// in memory delivery, one per stretch of consecutive windows in callback
// delivery, where the session adds the extent's output offset to the offsets
// the plug-in counts from its extent's start. An item without data still
// sends one empty extent. KELP_RESTORE_NO_SKIP=1 in the environment turns the
// skipping off (see skipsHoleWindows()), for tests that compare both ways.
//
// In memory delivery the plug-in writes into windows of the driver's own
// memory, each window one extent of the item, and a WindowWriter writes each
// window to the output on a second thread while the plug-in fills the next:
// nothing maps the output, so its fresh pages are never faulted in one by
// one, and a full file system is a failed write, not a bus error.
//
// Use: createOutput(), adjust context() if needed, start(), then for each
// item restoreItem() and usually checkExtent(), then commit() and report().
// Every step that can fail returns 0 or the exit status of the failure it
// has already reported (one line on stderr, with --json an error record).
//
// Borrows the options, the plug-in and the report, the inputs of the items
// and what a set worker lends it; owns the output (until a commit batch
// takes it), the context, the handler, the feeder, the window writer and the
// progress bar, which it clears before any message, unless borrowed. One
// thread calls it; the window writer's thread only writes.
#ifndef KELP_DRIVER_SESSION_RESTORESESSION_H_
#define KELP_DRIVER_SESSION_RESTORESESSION_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
#include "driver/cli/Progress.h"
#include "driver/io/FileRange.h"
#include "driver/io/PendingOutput.h"
#include "driver/output/OutputFile.h"
#include "driver/output/WindowWriter.h"
#include "driver/session/ItemResources.h"
#include "driver/session/PipelineFeeder.h"
#include "handler/DUVBufferHandlerDirectIOImpl.h"

class PluginLoader;
class SparseInput;

class RestoreSession {
 public:
  enum class Delivery {
    kMemory,    // the plug-in writes into the session's windows
    kCallback,  // the plug-in hands chunks to OutputFile::deliver
    // The plug-in writes into memory the command provides in
    // context().buffer, set after start(), one extent per item; the command
    // writes it to the output.
    kOwnMemory,
  };

  // Where the plug-in puts an item's bytes, which decides how memory
  // delivery cuts the item into extents.
  enum class Placement {
    // Every byte once, at its offset in the item: window by window, each
    // window of the output one extent.
    kInPlace,
    // The stream filter decides how many bytes each buffer yields: the
    // input goes in spans of whole buffers (filteredSpanBytes), each one
    // extent whose bytes follow the ones before in the output.
    kFiltered,
  };

  // Whether the item's final data bytes travel in the end-of-file buffer or
  // as data followed by an empty end of file.
  enum class LastData { kInEof, kAsData };

  // The data type of items that are not Windows backup streams: no stream
  // filter.
  static constexpr int32_t kPlainDataType = 0;

  // Memory or callback delivery, as the options ask.
  static Delivery deliveryFor(const DriverOptions& options) {
    return options.callback ? Delivery::kCallback : Delivery::kMemory;
  }

  // One item: `ranges`, the data and holes of `input` from 0 to `length`,
  // sent after a header with `dataType` and `flags`. `extentSize` is what
  // the context holds when the item starts (the size the plug-in should
  // report at end of file). Made from the input, its ranges and its length;
  // a command sets the other fields by name where it differs from the
  // defaults: a plain item, no flags, the length as the extent size, placed
  // in place, its last bytes sent as data.
  struct Item {
    Item(SparseInput& input_, const std::vector<FileRange>& ranges_, uint64_t length_)
        : input(input_),
          ranges(ranges_),
          length(length_),
          extentSize(static_cast<int64_t>(length_)) {}

    SparseInput& input;
    const std::vector<FileRange>& ranges;
    uint64_t length;
    int32_t dataType = kPlainDataType;
    uint64_t flags = 0;
    int64_t extentSize;
    Placement placement = Placement::kInPlace;
    LastData lastData = LastData::kAsData;
    // For a filtered item in memory delivery: the bytes each span should
    // yield, for the plug-in's check at end of file; null where unknown.
    const std::vector<uint64_t>* spanExtentSizes = nullptr;
  };

  // The input bytes of one extent of a filtered item in memory delivery,
  // whole buffers of `bufferSize`: the most its filter can yield, so the
  // span's bytes fit a window of this size.
  static uint64_t filteredSpanBytes(size_t bufferSize);

  // `shared`, if given, is what a set restore's worker lends its items (see
  // ItemResources): its handler, feeder, writer and folder flushes are used
  // instead of the session's own (commit() then flushes the data before the
  // rename, not the folder after it; with a commit batch it only starts the
  // writeback and hands the output to the batch, which flushes and renames
  // it later). A session with `shared` is an item of a set,
  // whose SetRestore has taken over the interrupting signals for the set.
  RestoreSession(const DriverOptions& options, const PluginLoader& plugin,
                 const DriverReport& report, Delivery delivery,
                 const ItemResources* shared = nullptr);
  // Drains a borrowed writer, whose windows may still be queued for this
  // session's output.
  ~RestoreSession();
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  // Whether windows without data are skipped: true unless the environment
  // sets KELP_RESTORE_NO_SKIP=1. Read once, here, for every command.
  static bool skipsHoleWindows();

  // Creates the output with `size` bytes of holes. From here on SIGINT,
  // SIGTERM and SIGHUP remove it and end the run (InterruptGuard, installed
  // here for a single restore).
  int createOutput(uint64_t size);
  // Writes into `path` itself instead (see OutputFile::openInPlace).
  int createOutputInPlace(const std::string& path, uint64_t size);
  OutputFile& output() { return output_; }
  // The context the handler will see; fields a command adds (bitmap,
  // extent mode, fill-holes-only pass) may change between items.
  DirectIOContext& context() { return context_; }

  // Attaches the delivery, opens the handler and the feeder and starts the
  // progress bar over `walkTotal` input bytes.
  void start(uint64_t walkTotal);

  // Sends one item: header, ranges, end of file (one per extent).
  int restoreItem(const Item& item);
  // The bytes the plug-in reported at the item's end of file, summed over
  // its extents; negative if it reported a negative size.
  int64_t extentSize() const { return extentSize_; }
  // Fails unless the plug-in reported the item's extent size at end of file
  // and, in callback delivery, delivered as many bytes.
  int checkExtent(const Item& item);

  // Counts `bytes` of input holes a command passed over without the
  // plug-in (the output already reads zeros there) as walked and as holes.
  void skipHoles(uint64_t bytes);
  // The data and hole bytes of the items so far: what the feeder sent, and
  // the holes skipped.
  uint64_t dataBytes() const { return feeder_->dataBytes(); }
  uint64_t holeBytes() const { return feeder_->holeBytes() + skippedHoles_; }

  // While the stream filter runs, a failed data buffer is explained by the
  // record the driver's own walk found the parser refuses at `offset`.
  void noteRefusal(const std::string& reason, uint64_t offset);

  // Destroys the handler (and the feeder), as a host does after the last
  // item; feeder() is gone after it.
  void closeHandler();
  // Waits for the window writer, clears the bar and puts the output in
  // place, forced to disk unless --no-sync (see DurableCommit), or hands it
  // to the set worker's CommitBatch; output() is then empty.
  int commit(uint64_t finalSize);

  const PipelineFeeder& feeder() const { return *feeder_; }
  const Progress& progress() const { return *progress_; }

  // Clears the bar, then reports the failure.
  int fail(const std::string& line);
  // What follows "interrupted by SIGxxx; " in the line an interruption
  // prints, from what the guard found of the pending outputs.
  typedef std::function<std::string(const PendingOutput::Interrupted&)> InterruptionText;
  // Takes SIGINT, SIGTERM and SIGHUP over for the process (InterruptGuard),
  // before any thread starts, with a reporter that prints `describe`'s line
  // and ends the run with 128 + the signal's number. 0, or the exit status
  // of the failure it reported.
  static int guardInterrupts(const DriverOptions& options, const DriverReport& report,
                             InterruptionText describe);
  // Reports a failed write to the output with the system's reason.
  int writeFailure(int error);
  // The summary of a success, timed by the progress.
  void report(const std::string& line, JsonLine fields, uint64_t placed);

 private:
  // One extent: what of `ranges` lies in [from, to), moved down by `from`,
  // then end of file, which carries the item's final data bytes if this is
  // its last extent.
  int feedExtent(const Item& item, const std::vector<FileRange>& ranges, uint64_t from, uint64_t to,
                 bool lastExtent);
  // An in-place item: the stretches of windows that hold data, each window
  // its own extent in memory delivery, each stretch one extent in callback
  // delivery; the rest skipped.
  int feedStretches(const Item& item);
  // Memory delivery: the windows of [begin, end), each its own extent.
  int feedWindows(const Item& item, uint64_t begin, uint64_t end);
  // Callback delivery: [from, to) as one extent whose offsets start at from.
  int feedCallbackExtent(const Item& item, uint64_t from, uint64_t to);
  // Memory delivery: a filtered item span by span.
  int feedSpans(const Item& item);
  // A window for the next extent, whose data runs are `runs`, as the
  // context's buffer.
  int nextWindow(const std::vector<FileRange>& runs, char** window);
  int feedHole(const Item& item, const FileRange& range);
  // A data range; the buffer that ends at extent offset `eofAt` goes as
  // the end of file.
  int feedData(const Item& item, const FileRange& range, uint64_t eofAt);
  // The failed handler call as one line; the stream filter's refusals are
  // explained.
  int handlerFailure(const Item& item, const CNyError& result, uint64_t inputOffset);
  // The delivery callback in callback delivery: OutputFile::deliver at the
  // current extent's output offset plus the plug-in's extent offset.
  static CNyError deliverInExtent(const char* data, unsigned long long offset, unsigned int length,
                                  void* self);
  void advance(uint64_t bytes);

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  const Delivery delivery_;
  // The refusal the driver's walk found, for the message; empty if none.
  std::string refusalReason_;
  uint64_t refusalOffset_ = 0;
  // Declared in the order of use: the handler holds the context, the
  // feeder the handler.
  OutputFile output_;
  DirectIOContext context_{};
  int64_t extentSize_ = 0;
  const bool skipHoleWindows_;
  uint64_t extentBase_ = 0;    // output offset of the callback extent's start
  uint64_t skippedHoles_ = 0;  // hole bytes passed over, all items
  uint64_t itemSkipped_ = 0;   // of those, the current item's
  const ItemResources* shared_;
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler_;
  // The session's own feeder, or null when it borrows the worker's.
  std::unique_ptr<PipelineFeeder> ownFeeder_;
  PipelineFeeder* feeder_ = nullptr;
  // Memory and callback delivery only: the session's own writer (destroyed
  // before output_, whose descriptor it writes to) or the borrowed one
  // (drained by the destructor).
  std::unique_ptr<WindowWriter> ownWindows_;
  WindowWriter* windows_ = nullptr;
  std::unique_ptr<Progress> progress_;
  uint64_t walked_ = 0;  // input bytes sent so far, holes included
};

#endif  // KELP_DRIVER_SESSION_RESTORESESSION_H_
