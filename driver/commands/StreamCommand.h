// kelp-restore stream: restores a Windows backup stream (the BackupRead
// format) to the file it holds. The driver first walks the record heads
// itself (BackupStreamReader): to know how many $DATA bytes the stream
// announces, to name the record the plug-in's parser will refuse, and to find
// a sparse file's layout. A plain stream then goes through the plug-in's
// stream filter as one item; a sparse file goes with the filter off, the
// layout's ranges as data buffers and the gaps between them as holes.
//
// The input may be standard input ("-"): it is first copied to an unlinked
// file beside the output (StdinSpool), which the walk can seek in.
//
// Borrows the options, the plug-in, the report and, if given, what a set
// restore's worker lends its items (ItemResources; null: the command opens,
// starts and flushes its own). Errors:
// run() and restore() report one line and return the exit status. One
// thread per command; commands on distinct handlers may run in parallel.
#ifndef KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_
#define KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_

#include "driver/commands/ItemResult.h"
#include "driver/session/ItemResources.h"

class BackupStreamReader;
struct DriverOptions;
class DriverReport;
class PluginLoader;
class SparseInput;
class WindowsRecordTarget;

class StreamCommand {
 public:
  StreamCommand(const DriverOptions& options, const PluginLoader& plugin,
                const DriverReport& report, const ItemResources* shared = nullptr)
      : options_(options), plugin_(plugin), report_(report), shared_(shared) {}

  int run() { return restore().status; }
  // Restores the options' one input to their output.
  ItemResult restore();

 private:
  // A sparse file: the layout's ranges as data, the gaps as holes, with the
  // stream filter off.
  ItemResult runSparse(SparseInput& input, const BackupStreamReader& reader,
                       WindowsRecordTarget& target);

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  const ItemResources* const shared_;
};

#endif  // KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_
