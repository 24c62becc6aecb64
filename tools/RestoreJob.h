// One run of kelp-restore: the host side of a restore through the plug-in.
//
// For each command it opens the inputs, creates the output beside its final
// path, attaches a DirectIOContext (memory delivery into the mapped output,
// or callback delivery with pwrite; Hyper-V extent mode with a sector bitmap
// for merge), drives a handler from the plug-in item by item with
// PipelineFeeder, checks what the handler reports at end of file, and renames
// the output into place only when everything succeeded.
//
// Borrows the options and the loaded plug-in; owns everything else it
// creates during run(). Errors: run() prints one line naming the input, the
// operation and the handler's error code on stderr and returns a nonzero exit
// status. One thread.
#ifndef KELP_TOOLS_RESTOREJOB_H_
#define KELP_TOOLS_RESTOREJOB_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "tools/DriverOptions.h"
#include "tools/FileRange.h"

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

 private:
  int runFile();
  int runStream();
  int listStream();
  int runMerge();

  // Feeds the data and holes of `input` as one item; sendLastAsEof puts the
  // file's final data bytes into the end-of-file buffer. With `windows`
  // (memory delivery into that output), large holes, and with windowData
  // large data runs, are placed through its scratch windows. Returns 0 or the
  // exit status of the failure it reported.
  int feedRanges(SparseInput& input, const std::vector<FileRange>& ranges, PipelineFeeder& feeder,
                 bool sendLastAsEof, OutputFile* windows, bool windowData, Progress& progress,
                 uint64_t& walked);

  std::unique_ptr<DUVBufferHandlerDirectIOImpl> openHandler(DirectIOContext& context);
  void attachDelivery(DirectIOContext& context, OutputFile& output);
  bool showProgress() const;

  int fail(const std::string& line);
  int handlerFailure(const std::string& input, const PipelineFeeder& feeder, const CNyError& result,
                     uint64_t inputOffset, const OutputFile* output);
  int checkExtent(const std::string& input, int64_t expected, int64_t actual,
                  const OutputFile& output);
  void report(const std::string& line);

  const DriverOptions& options_;
  const PluginLoader& plugin_;
};

#endif  // KELP_TOOLS_RESTOREJOB_H_
