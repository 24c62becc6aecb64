// kelp-restore file: restores a file from itself through the plug-in, its
// data ranges (found with SEEK_DATA/SEEK_HOLE) as data buffers and the gaps
// as holes, so OUT keeps the holes.
//
// Borrows the options, the plug-in, the report and, if given, what a set
// restore's worker lends its items (ItemResources; null: the command opens,
// starts and flushes its own). Errors:
// run() and restore() report one line and return the exit status. One
// thread per command; commands on distinct handlers may run in parallel.
#ifndef KELP_DRIVER_COMMANDS_FILECOMMAND_H_
#define KELP_DRIVER_COMMANDS_FILECOMMAND_H_

#include "driver/commands/ItemResult.h"
#include "driver/session/ItemResources.h"

struct DriverOptions;
class DriverReport;
class PluginLoader;

class FileCommand {
 public:
  FileCommand(const DriverOptions& options, const PluginLoader& plugin, const DriverReport& report,
              const ItemResources* shared = nullptr)
      : options_(options), plugin_(plugin), report_(report), shared_(shared) {}

  int run() { return restore().status; }
  // Restores the options' one input to their output.
  ItemResult restore();

 private:
  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  const ItemResources* const shared_;
};

#endif  // KELP_DRIVER_COMMANDS_FILECOMMAND_H_
