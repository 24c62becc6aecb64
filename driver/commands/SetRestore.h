// kelp-restore file|stream IN... -o DIR: a set restore. SetPlan names every
// item's output before anything is written; then -j workers take items from
// one shared queue, each with its own handler from the one loaded plug-in
// and its own writer thread, both kept from item to item (ItemResources),
// and restore each with the command's own per-item logic (FileCommand or
// StreamCommand::restore), so every item keeps a single restore's checks and
// guarantees: its temporary file beside its output, its data forced to disk
// before it is renamed, renamed only on success. Each worker puts its
// finished outputs in place in batches (CommitBatch): write all, flush all,
// rename all, a batch as large as the descriptor limit allows, so a set of
// small files pays about one flush per batch. An item counts as restored,
// and its --json result is printed, once its batch has renamed it. The
// folders' entries are forced to disk once per folder after the workers
// (FolderSync), before the summary; a failure there is one line and exit 1.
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

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "driver/cli/DriverOptions.h"
#include "driver/commands/SetPlan.h"
#include "driver/output/FolderSync.h"

class DriverReport;
class PluginLoader;
class SetProgress;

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

  // How an item ended: its bytes placed and held --json result, or that it
  // failed and why (no line when the item said so itself).
  struct Finished {
    uint64_t placed = 0;
    std::string record;
    bool failed = false;
    std::string error;
  };

  // The options of one item, as a quiet single restore.
  DriverOptions optionsFor(const SetPlan::Item& item) const;
  // Outputs per commit batch for `workers` workers, from the descriptor
  // limit (raised to the hard limit when it is short); 1 with --no-sync.
  size_t batchCapacity(unsigned workers) const;
  // Counts an item and prints its result or its failure.
  void finishItem(const SetPlan::Item& item, const Finished& finished, SetProgress& progress,
                  Totals& totals) const;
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
  size_t batchCapacity_ = 1;
};

#endif  // KELP_DRIVER_COMMANDS_SETRESTORE_H_
