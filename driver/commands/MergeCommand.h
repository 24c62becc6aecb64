// kelp-restore merge: merges a chain of Hyper-V extents (raw disk images,
// newest first) into one disk through the plug-in's two-pass extent mode. A
// byte comes from the newest input that has data there; where none has, the
// disk reads zeros and OUT keeps a hole.
//
// The disk goes window by window, each window its own extent: every input's
// part of the window goes through the plug-in into memory, newest first,
// under one sector bitmap cleared for each window; then the window's data
// goes to the output on the window writer's thread while the next window is
// merged. Windows where no input has data are skipped: they stay holes.
// Each input's data ranges and holes are found as the windows move on, so
// memory stays bounded by the window whatever the disk's size and however
// many ranges the inputs hold.
//
// Borrows the options, the plug-in and the report; owns the inputs and the
// bitmap during run(). Errors: run() reports one line and returns the exit
// status. One thread, besides the window writer's.
#ifndef KELP_DRIVER_COMMANDS_MERGECOMMAND_H_
#define KELP_DRIVER_COMMANDS_MERGECOMMAND_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "driver/io/FileRange.h"

struct DriverOptions;
class DriverReport;
class HostBitMap;
class PluginLoader;
class RangeCursor;
class RestoreSession;
class SparseInput;

class MergeCommand {
 public:
  MergeCommand(const DriverOptions& options, const PluginLoader& plugin,
               const DriverReport& report);
  ~MergeCommand();

  int run();

 private:
  // Opens the inputs and finds where each is read up to.
  int openInputs();
  // The sector size of the merge; fails on a hole that does not align to it.
  int chooseSector();
  // Finds each input's ranges in the window [from, to) of the disk, and
  // into `runs` the window's data runs (where some input has data) and
  // holes, offsets within the window.
  int readWindow(RestoreSession& session, uint64_t from, uint64_t to, std::vector<FileRange>& runs);
  // The window, at or after `at` (a window's start), of the first byte
  // where some input has data, into `next`; the disk's end if none has.
  int nextDataWindow(RestoreSession& session, uint64_t at, uint64_t& next);
  // Merges the window [from, to) of the disk into `window`.
  int mergeWindow(RestoreSession& session, char* window, uint64_t from, uint64_t to);
  // The hole bytes the passes would walk over [from, to) of the disk, a
  // stretch of windows where no input has data, had it been merged.
  uint64_t holeBytesWalked(uint64_t from, uint64_t to) const;

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;

  std::vector<std::unique_ptr<SparseInput>> inputs_;
  // Per input, newest first: where its reading ends, the cursor over its
  // ranges up to there, and its ranges in the current window (offsets
  // within the window).
  std::vector<uint64_t> limits_;
  std::vector<std::unique_ptr<RangeCursor>> cursors_;
  std::vector<std::vector<FileRange>> windowRanges_;
  uint64_t diskBytes_ = 0;
  uint64_t walkTotal_ = 0;
  uint64_t sector_ = 0;
  // Outlives the session, whose handler uses it to the last pass.
  std::unique_ptr<HostBitMap> bitmap_;
};

#endif  // KELP_DRIVER_COMMANDS_MERGECOMMAND_H_
