// One run of kelp-restore: picks the command the options name and runs it
// (FileCommand, StreamCommand, MergeCommand, StreamListing; SetRestore for
// a file or stream command that names a set), and turns the
// two failures any of them can meet outside its own checks, memory for the
// buffers of --buffer-size and the writer thread, into one line each.
//
// Borrows the options and the loaded plug-in; owns the report. Errors: run()
// returns the exit status after the command has printed one line naming the
// input, the operation and the handler's error code on stderr (with --json,
// an error record on stdout too). One thread.
#ifndef KELP_DRIVER_COMMANDS_RESTOREJOB_H_
#define KELP_DRIVER_COMMANDS_RESTOREJOB_H_

#include <functional>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"

class PluginLoader;

class RestoreJob {
 public:
  RestoreJob(const DriverOptions& options, const PluginLoader& plugin);

  int run();

  // Runs `body` (a restore that returns its exit status) and turns the two
  // failures any restore can meet outside its own checks into one line of
  // `report`. A set restore's workers guard each item with it.
  static int guarded(const DriverOptions& options, const DriverReport& report,
                     const std::function<int()>& body);

 private:
  int runCommand();

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport report_;
};

#endif  // KELP_DRIVER_COMMANDS_RESTOREJOB_H_
