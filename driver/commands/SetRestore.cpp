#include "driver/commands/SetRestore.h"

#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
#include "driver/cli/Progress.h"
#include "driver/cli/SetProgress.h"
#include "driver/commands/FileCommand.h"
#include "driver/commands/RestoreJob.h"
#include "driver/commands/StreamCommand.h"
#include "driver/io/PendingOutput.h"
#include "driver/output/CommitBatch.h"
#include "driver/output/DurableCommit.h"
#include "driver/output/OutputFile.h"
#include "driver/output/WindowWriter.h"
#include "driver/session/ItemResources.h"
#include "driver/session/PipelineFeeder.h"
#include "driver/session/PluginLoader.h"
#include "driver/session/RestoreSession.h"

namespace {

constexpr const char* kProgramName = "kelp-restore";
constexpr const char* kCommandNames[] = {"file", "stream"};
// Descriptors kept aside for the process (standard streams, the plug-in,
// folders), and those one item needs besides its batched output (its input,
// a spool, the output being written).
constexpr rlim_t kReservedDescriptors = 64;
constexpr rlim_t kDescriptorsPerItem = 8;

}  // namespace

unsigned SetRestore::workerCount() const {
  unsigned count = options_.jobs;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  const size_t items = plan_.items().size();
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(count, items)));
}

int SetRestore::run() {
  if (!plan_.build(options_) || !plan_.createFolders()) return report_.fail(plan_.error());
  if (int status = guardInterrupts()) return status;
  uint64_t totalBytes = 0;
  for (const SetPlan::Item& item : plan_.items()) totalBytes += item.size;
  SetProgress progress(!options_.quiet && isatty(STDERR_FILENO), plan_.items().size(), totalBytes);
  Totals totals;
  const unsigned workers = workerCount();
  batchCapacity_ = batchCapacity(workers);
  // Every worker's batch of temporary outputs is watched, so that an
  // interruption removes them all.
  size_t longest = 0;
  for (const SetPlan::Item& item : plan_.items())
    longest = std::max(longest, OutputFile::tempPathLength(item.output));
  const size_t slots = workers * batchCapacity_ + PendingOutput::kDefaultSlots;
  if (!PendingOutput::reserve(static_cast<int>(slots), longest))
    return report_.fail("not enough memory to track " + std::to_string(slots) +
                        " temporary outputs");
  std::vector<std::thread> threads;
  // Workers beyond the first run on threads of their own; the first on
  // this one. A thread that cannot start leaves its share to the others.
  for (unsigned i = 1; i < workers; ++i) {
    try {
      threads.emplace_back([&] { work(progress, totals); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(progress, totals);
  for (std::thread& thread : threads) thread.join();

  // The renames, and the folders the plan made, last only once their
  // folders are flushed: once per folder for the whole set.
  bool flushed = true;
  if (options_.sync) {
    for (const std::string& folder : plan_.createdFolders())
      folders_.add(DurableCommit::folderOf(folder));
    flushed = folders_.syncAll();
    if (!flushed) DriverReport(options_, &progress).fail(folders_.error());
  }

  const uint64_t failed = totals.failed.load();
  const uint64_t items = plan_.items().size();
  const double seconds = progress.elapsedSeconds();
  const int status = failed > 0 || !flushed ? DriverReport::kExitFailure : 0;
  const char* command = kCommandNames[options_.command == DriverOptions::Command::kStream];
  std::unique_lock<std::mutex> hold = progress.holdLines();
  if (!options_.quiet) {
    char rate[96];
    snprintf(rate, sizeof rate, ", %.3f s, %.1f items/s", seconds,
             seconds > 0 ? static_cast<double>(items) / seconds : 0.0);
    fprintf(stderr,
            "%s: %s set -> %s: %llu of %llu items restored, %llu bytes placed; %llu failed (%llu "
            "input bytes)%s\n",
            kProgramName, command, options_.output.c_str(),
            static_cast<unsigned long long>(totals.restored.load()),
            static_cast<unsigned long long>(items),
            static_cast<unsigned long long>(totals.placed.load()),
            static_cast<unsigned long long>(failed),
            static_cast<unsigned long long>(totals.failedBytes.load()), rate);
  }
  if (options_.json) {
    JsonLine()
        .addString("kind", "set")
        .addString("command", command)
        .addStrings("inputs", options_.inputs)
        .addString("output", options_.output)
        .addUnsigned("items", items)
        .addUnsigned("items_restored", totals.restored.load())
        .addUnsigned("items_failed", failed)
        .addUnsigned("bytes_placed", totals.placed.load())
        .addUnsigned("failed_input_bytes", totals.failedBytes.load())
        .addUnsigned("jobs", workers)
        .addReal("seconds", seconds)
        .addSigned("exit_status", status)
        .print(stdout);
  }
  return status;
}

int SetRestore::guardInterrupts() const {
  // Once for the set, before any worker starts: the workers' temporary
  // outputs are all removed, and one line says how many.
  const std::string output = options_.output;
  return RestoreSession::guardInterrupts(
      options_, report_, [output](const PendingOutput::Interrupted& found) {
        return "set -> " + output + ": removed " + std::to_string(found.removed) +
               " unfinished output" + (found.removed == 1 ? "" : "s") +
               ", items restored before it stay in place";
      });
}

DriverOptions SetRestore::optionsFor(const SetPlan::Item& item) const {
  // The item as a single restore of its own, quiet: the set has the bar and
  // the summary.
  DriverOptions itemOptions = options_;
  itemOptions.inputs.assign(1, item.input);
  itemOptions.output = item.output;
  itemOptions.quiet = true;
  return itemOptions;
}

size_t SetRestore::batchCapacity(unsigned workers) const {
  if (!options_.sync) return 1;
  // A batch keeps one descriptor per output: take what the hard limit
  // allows (nothing here uses select()), then share it among the workers.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const rlim_t wanted =
      kReservedDescriptors + workers * (CommitBatch::kMaxOutputs + kDescriptorsPerItem);
  if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur <= kReservedDescriptors) return 1;
  const rlim_t share = (limit.rlim_cur - kReservedDescriptors) / workers;
  if (share <= kDescriptorsPerItem) return 1;
  return static_cast<size_t>(
      std::min<rlim_t>(share - kDescriptorsPerItem, CommitBatch::kMaxOutputs));
}

void SetRestore::finishItem(const SetPlan::Item& item, const Finished& finished,
                            SetProgress& progress, Totals& totals) const {
  if (!finished.failed) {
    ++totals.restored;
    totals.placed += finished.placed;
    DriverOptions itemOptions = optionsFor(item);
    DriverReport(itemOptions, &progress).printHeld(finished.record);
    return;
  }
  ++totals.failed;
  totals.failedBytes += item.size;
  // A failure the item reported itself has no line here.
  if (!finished.error.empty()) {
    DriverOptions itemOptions = optionsFor(item);
    DriverReport(itemOptions, &progress).fail(finished.error);
  }
}

void SetRestore::work(SetProgress& progress, Totals& totals) {
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler;
  // Declared after the handler it drives, so it goes first.
  std::unique_ptr<PipelineFeeder> feeder;
  std::unique_ptr<WindowWriter> writer;
  CommitBatch batch(batchCapacity_, folders_);
  ItemResources shared;
  shared.writer = &writer;
  shared.feeder = &feeder;
  shared.folders = &folders_;
  if (options_.sync) shared.batch = &batch;
  const std::vector<SetPlan::Item>& items = plan_.items();
  // The items whose outputs wait in the batch, in the batch's order.
  std::vector<std::pair<size_t, Finished>> waiting;
  auto commitWaiting = [&] {
    const std::vector<CommitBatch::Outcome> outcomes = batch.commit();
    for (size_t i = 0; i < outcomes.size(); ++i) {
      Finished& finished = waiting[i].second;
      finished.failed = !outcomes[i].published;
      finished.error = outcomes[i].error;
      finishItem(items[waiting[i].first], finished, progress, totals);
    }
    waiting.clear();
  };
  for (size_t index = next_++; index < items.size(); index = next_++) {
    const SetPlan::Item& item = items[index];
    const DriverOptions itemOptions = optionsFor(item);
    DriverReport itemReport(itemOptions, &progress);
    Finished finished;
    itemReport.holdResultIn(&finished.record);
    const size_t batched = batch.size();
    const int status = RestoreJob::guarded(itemOptions, itemReport, [&] {
      if (!item.refusal.empty()) return itemReport.fail(item.input + ": " + item.refusal);
      // One handler per worker, opened with its first item, for all its items.
      if (!handler) handler.reset(plugin_.openHandler());
      shared.handler = handler.get();
      const ItemResult result =
          options_.command == DriverOptions::Command::kStream
              ? StreamCommand(itemOptions, plugin_, itemReport, &shared).restore()
              : FileCommand(itemOptions, plugin_, itemReport, &shared).restore();
      finished.placed = result.placed;
      return result.status;
    });
    progress.itemDone(item.size);
    // An item that failed after its output went to the batch (memory ran
    // out while it reported) takes its output back out.
    if (status != 0 && batch.size() > batched) batch.discardLast();
    if (status == 0 && batch.size() > batched) {
      waiting.emplace_back(index, std::move(finished));
      if (batch.full()) commitWaiting();
      continue;
    }
    finished.failed = status != 0;
    finishItem(item, finished, progress, totals);
  }
  commitWaiting();
}
