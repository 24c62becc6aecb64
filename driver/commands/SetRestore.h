// kelp-restore file|stream IN... -o DIR: a set restore. SetPlan names every
// item's output before anything is written; then -j workers take items from
// one shared queue, each with its own handler from the one loaded plug-in
// and its own writer thread, both kept from item to item (ItemResources),
// and restore each with the command's own per-item logic (FileCommand or
// StreamCommand::restore), so every item keeps a single restore's checks and
// guarantees: its temporary file beside its output, its data forced to disk
// before it is renamed, renamed only on success. The folders' entries are
// forced to disk once per folder after the workers (FolderSync), before the
// summary; a failure there is one line and exit 1.
//
// A failed item is reported on its own line (with --json, an error record
// naming its input and output) and the others go on. One progress bar for
// the set (SetProgress), then one summary: items and bytes restored and
// failed (with --json, a "set" record).
//
// Borrows the options, the plug-in and the report. Errors: run() returns 0
// when every item was restored, 1 when any failed or the plan was refused
// (one line, before anything was written). Called from one thread, before
// any other thread of the process starts; it runs the workers itself and
// joins them before it returns. An interrupting signal removes every
// worker's unfinished output and ends the process with one line
// (InterruptGuard); items already renamed into place stay.
#ifndef KELP_DRIVER_COMMANDS_SETRESTORE_H_
#define KELP_DRIVER_COMMANDS_SETRESTORE_H_

#include <stdint.h>

#include <atomic>

#include "driver/commands/SetPlan.h"
#include "driver/output/FolderSync.h"

class DriverReport;
class PluginLoader;
class SetProgress;
struct DriverOptions;

class SetRestore {
 public:
  SetRestore(const DriverOptions& options, const PluginLoader& plugin, const DriverReport& report)
      : options_(options), plugin_(plugin), report_(report) {}

  int run();

 private:
  // Totals of the set, added to by every worker.
  struct Totals {
    std::atomic<uint64_t> restored{0};
    std::atomic<uint64_t> placed{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> failedBytes{0};
  };

  // Takes over SIGINT, SIGTERM and SIGHUP for the whole set; 0 or the exit
  // status of the failure it reported.
  int guardInterrupts() const;
  // One worker: takes items from the queue until it is empty.
  void work(SetProgress& progress, Totals& totals);
  // The number of workers: -j, or one per processor, at most one per item.
  unsigned workerCount() const;

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  SetPlan plan_;
  // The folders the items renamed into, flushed once after the workers.
  FolderSync folders_;
  std::atomic<size_t> next_{0};  // the queue: the index of the next item
};

#endif  // KELP_DRIVER_COMMANDS_SETRESTORE_H_
