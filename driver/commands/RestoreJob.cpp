/*
 * Runs the command that the options name, and turns the two failures any command can hit outside
 * its own checks into one reported line and an exit status. `run()` installs `FaultGuard`, then
 * goes through `guarded()`, which calls `runCommand()`. File and stream commands become a
 * `SetRestore` whenever `SetPlan::wanted` says so.
 */
#include "driver/commands/RestoreJob.h"

#include <new>
#include <string>
#include <system_error>

#include "driver/commands/FileCommand.h"
#include "driver/commands/MergeCommand.h"
#include "driver/commands/SetPlan.h"
#include "driver/commands/SetRestore.h"
#include "driver/commands/StreamCommand.h"
#include "driver/commands/StreamListing.h"
#include "driver/io/FaultGuard.h"

RestoreJob::RestoreJob(const DriverOptions& options, const PluginLoader& plugin)
    : options_(options), plugin_(plugin), report_(options) {}

int RestoreJob::run() {
  // Installed before the command body runs, so it is in place for the whole command.
  FaultGuard::install();
  return guarded(options_, report_, [this] { return runCommand(); });
}

int RestoreJob::guarded(const DriverOptions& options, const DriverReport& report,
                        const std::function<int()>& body) {
  // Buffers and windows sized by --buffer-size may not fit in memory; the
  // session is gone (its temporary output removed) before the line is said.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return report.fail("out of memory for the buffers of --buffer-size " +
                       std::to_string(options.bufferSize));
  } catch (const std::system_error& error) {
    return report.fail(std::string("cannot start the writer thread: ") + error.what());
  }
}

int RestoreJob::runCommand() {
  switch (options_.command) {
    case DriverOptions::Command::kFile:
      if (SetPlan::wanted(options_)) return SetRestore(options_, plugin_, report_).run();
      return FileCommand(options_, plugin_, report_).run();
    case DriverOptions::Command::kStream:
      if (SetPlan::wanted(options_)) return SetRestore(options_, plugin_, report_).run();
      return StreamCommand(options_, plugin_, report_).run();
    case DriverOptions::Command::kStreamList:
      return StreamListing(options_, report_).print();
    case DriverOptions::Command::kMerge:
      return MergeCommand(options_, plugin_, report_).run();
  }
  // Reached only if `command` holds a value that none of the cases above name.
  return DriverReport::kExitFailure;
}
