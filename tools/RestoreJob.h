// One run of kelp-restore: the host side of a restore through the plug-in.
//
// For each command it opens the inputs, creates the output beside its final
// path, attaches a DirectIOContext (memory delivery into the mapped output,
// or callback delivery with pwrite; Hyper-V extent mode with a sector bitmap
// for merge), drives a handler from the plug-in item by item with
// PipelineFeeder, checks what the handler reports at end of file, and renames
// the output into place only when everything succeeded. A Windows backup
// stream that holds a sparse file goes to the plug-in with the stream filter
// off: the driver's own walk of the record heads gives the ranges, sent as
// data buffers, and the gaps, sent as holes.
//
// Borrows the options and the loaded plug-in; owns everything else it
// creates during run(). Errors: run() prints one line naming the input, the
// operation and the handler's error code on stderr and returns a nonzero exit
// status. With --json, the summary, the records of --list and each error also
// go to stdout as JSON lines (fields in the man page). One thread.
#ifndef KELP_TOOLS_RESTOREJOB_H_
#define KELP_TOOLS_RESTOREJOB_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "tools/DriverOptions.h"
#include "tools/FileRange.h"
#include "tools/JsonLine.h"

class BackupStreamReader;
class OutputFile;
class PipelineFeeder;
class PluginLoader;
class Progress;
class SparseInput;

class RestoreJob {
 public:
  static constexpr int kExitFailure = 1;

  RestoreJob(const DriverOptions& options, const PluginLoader& plugin);

  int run();

  // The JSON line of a failure: {"kind":"error","message":...,"exit_status":1}.
  static JsonLine errorRecord(const std::string& message);

 private:
  int runFile();
  int runStream();
  // A sparse file: the layout's ranges as data, the gaps as holes, with the
  // stream filter off.
  int runSparseStream(SparseInput& input, const BackupStreamReader& reader);
  int listStream();
  int runMerge();

  // Where the plug-in puts the bytes of one item.
  struct Placement {
    OutputFile& output;
    bool memory;       // memory delivery into the mapped output
    bool windows;      // large runs go through its scratch windows
    bool holesPlaced;  // holes are zero-filled (not in a fill-holes-only pass)
  };

  // Feeds `ranges`, the data and holes of `input` from 0 to `length`, as one
  // item; sendLastAsEof puts the final data bytes into the end-of-file
  // buffer. In memory delivery it first reserves the output blocks that the
  // plug-in will write through the mapping. Returns 0 or the exit status of
  // the failure it reported.
  int feedRanges(SparseInput& input, const std::vector<FileRange>& ranges, uint64_t length,
                 PipelineFeeder& feeder, bool sendLastAsEof, const Placement& placement,
                 Progress& progress, uint64_t& walked);

  std::unique_ptr<DUVBufferHandlerDirectIOImpl> openHandler(DirectIOContext& context);
  void attachDelivery(DirectIOContext& context, OutputFile& output);
  bool showProgress() const;

  int fail(const std::string& line);
  int handlerFailure(const std::string& input, const PipelineFeeder& feeder, const CNyError& result,
                     uint64_t inputOffset, const OutputFile* output);
  int checkExtent(const std::string& input, int64_t expected, int64_t actual,
                  const OutputFile& output);
  // The summary line on stderr (unless --quiet) and, with --json, `result`
  // with the fields every result shares on stdout.
  void report(const std::string& line, JsonLine result, uint64_t placed, double seconds);

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  // The item's data passes through the plug-in's stream parser.
  bool streamFiltered_ = false;
  // Why the driver's own walk of the stream's heads stopped at a record the
  // parser refuses, for the message when it does; empty if it found none.
  std::string refusalReason_;
  uint64_t refusalOffset_ = 0;
};

#endif  // KELP_TOOLS_RESTOREJOB_H_
