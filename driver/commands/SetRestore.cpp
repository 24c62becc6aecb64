#include "driver/commands/SetRestore.h"

#include <string.h>
#include <unistd.h>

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
#include "driver/output/DurableCommit.h"
#include "driver/output/WindowWriter.h"
#include "driver/session/ItemResources.h"
#include "driver/session/PipelineFeeder.h"
#include "driver/session/PluginLoader.h"
#include "driver/session/RestoreSession.h"

namespace {

constexpr const char* kProgramName = "kelp-restore";
constexpr const char* kCommandNames[] = {"file", "stream"};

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

void SetRestore::work(SetProgress& progress, Totals& totals) {
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler;
  // Declared after the handler it drives, so it goes first.
  std::unique_ptr<PipelineFeeder> feeder;
  std::unique_ptr<WindowWriter> writer;
  ItemResources shared;
  shared.writer = &writer;
  shared.feeder = &feeder;
  shared.folders = &folders_;
  const std::vector<SetPlan::Item>& items = plan_.items();
  for (size_t index = next_++; index < items.size(); index = next_++) {
    const SetPlan::Item& item = items[index];
    // The item as a single restore of its own, quiet: the set has the bar
    // and the summary.
    DriverOptions itemOptions = options_;
    itemOptions.inputs.assign(1, item.input);
    itemOptions.output = item.output;
    itemOptions.quiet = true;
    const DriverReport itemReport(itemOptions, &progress);
    uint64_t placed = 0;
    const int status = RestoreJob::guarded(itemOptions, itemReport, [&] {
      if (!item.refusal.empty()) return itemReport.fail(item.input + ": " + item.refusal);
      // One handler per worker, opened with its first item, for all its items.
      if (!handler) handler.reset(plugin_.openHandler());
      shared.handler = handler.get();
      const ItemResult result =
          options_.command == DriverOptions::Command::kStream
              ? StreamCommand(itemOptions, plugin_, itemReport, &shared).restore()
              : FileCommand(itemOptions, plugin_, itemReport, &shared).restore();
      placed = result.placed;
      return result.status;
    });
    if (status == 0) {
      ++totals.restored;
      totals.placed += placed;
    } else {
      ++totals.failed;
      totals.failedBytes += item.size;
    }
    progress.itemDone(item.size);
  }
}
