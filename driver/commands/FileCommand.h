// kelp-restore file: restores a file from itself through the plug-in, its
// data ranges (found with SEEK_DATA/SEEK_HOLE) as data buffers and the gaps
// as holes, so OUT keeps the holes.
//
// Borrows the options, the plug-in, the report, and the handler and the
// folder flushes if given (a set restore's worker passes its own handler,
// and the set's FolderSync to flush the output's folder once at its end;
// null opens a handler and flushes the folder after the rename). Errors:
// run() and restore() report one line and return the exit status. One
// thread per command; commands on distinct handlers may run in parallel.
#ifndef KELP_DRIVER_COMMANDS_FILECOMMAND_H_
#define KELP_DRIVER_COMMANDS_FILECOMMAND_H_

#include "driver/commands/ItemResult.h"

class DUVBufferHandlerDirectIOImpl;
class FolderSync;
class DriverOptions;
class DriverReport;
class PluginLoader;

class FileCommand {
 public:
  FileCommand(const DriverOptions& options, const PluginLoader& plugin, const DriverReport& report,
              DUVBufferHandlerDirectIOImpl* handler = nullptr, FolderSync* folders = nullptr)
      : options_(options), plugin_(plugin), report_(report), handler_(handler), folders_(folders) {}

  int run() { return restore().status; }
  // Restores the options' one input to their output.
  ItemResult restore();

 private:
  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  DUVBufferHandlerDirectIOImpl* const handler_;
  FolderSync* const folders_;
};

#endif  // KELP_DRIVER_COMMANDS_FILECOMMAND_H_
