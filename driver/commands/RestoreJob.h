// One run of kelp-restore: the host side of a restore through the plug-in.
//
// run() dispatches the command. Each restoring command opens its inputs,
// works out the items and their ranges, and hands them to a RestoreSession,
// which owns the output, the context, the handler and the feeding; it then
// checks what is particular to the command and prints the summary. A Windows
// backup stream that holds a sparse file goes to the plug-in with the stream
// filter off: the driver's own walk of the record heads gives the ranges,
// sent as data buffers, and the gaps, sent as holes. stream --list goes to
// StreamListing.
//
// Borrows the options and the loaded plug-in; owns everything else it
// creates during run(). Errors: run() prints one line naming the input, the
// operation and the handler's error code on stderr and returns a nonzero exit
// status. With --json, the summary, the records of --list and each error also
// go to stdout as JSON lines (fields in the man page). One thread.
#ifndef KELP_DRIVER_COMMANDS_RESTOREJOB_H_
#define KELP_DRIVER_COMMANDS_RESTOREJOB_H_

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/session/RestoreSession.h"

class BackupStreamReader;
class PluginLoader;
class SparseInput;

class RestoreJob {
 public:
  RestoreJob(const DriverOptions& options, const PluginLoader& plugin);

  int run();

 private:
  int runFile();
  int runStream();
  // A sparse file: the layout's ranges as data, the gaps as holes, with the
  // stream filter off.
  int runSparseStream(SparseInput& input, const BackupStreamReader& reader);
  int runMerge();
  RestoreSession::Delivery delivery() const;

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport report_;
};

#endif  // KELP_DRIVER_COMMANDS_RESTOREJOB_H_
