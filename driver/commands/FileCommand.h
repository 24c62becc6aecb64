// kelp-restore file: restores a file from itself through the plug-in, its
// data ranges (found with SEEK_DATA/SEEK_HOLE) as data buffers and the gaps
// as holes, so OUT keeps the holes.
//
// Borrows the options, the plug-in and the report. Errors: run() reports one
// line and returns the exit status. One thread.
#ifndef KELP_DRIVER_COMMANDS_FILECOMMAND_H_
#define KELP_DRIVER_COMMANDS_FILECOMMAND_H_

class DriverOptions;
class DriverReport;
class PluginLoader;

class FileCommand {
 public:
  FileCommand(const DriverOptions& options, const PluginLoader& plugin, const DriverReport& report)
      : options_(options), plugin_(plugin), report_(report) {}

  int run();

 private:
  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
};

#endif  // KELP_DRIVER_COMMANDS_FILECOMMAND_H_
