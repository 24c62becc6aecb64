// kelp-restore stream: restores a Windows backup stream (the BackupRead
// format) to the file it holds. The driver first walks the record heads
// itself (BackupStreamReader): to know how many $DATA bytes the stream
// announces, to name the record the plug-in's parser will refuse, and to find
// a sparse file's layout. A plain stream then goes through the plug-in's
// stream filter as one item; a sparse file goes with the filter off, the
// layout's ranges as data buffers and the gaps between them as holes.
//
// Borrows the options, the plug-in and the report. Errors: run() reports one
// line and returns the exit status. One thread.
#ifndef KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_
#define KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_

class BackupStreamReader;
class DriverOptions;
class DriverReport;
class PluginLoader;
class SparseInput;
class WindowsRecordTarget;

class StreamCommand {
 public:
  StreamCommand(const DriverOptions& options, const PluginLoader& plugin,
                const DriverReport& report)
      : options_(options), plugin_(plugin), report_(report) {}

  int run();

 private:
  // A sparse file: the layout's ranges as data, the gaps as holes, with the
  // stream filter off.
  int runSparse(SparseInput& input, const BackupStreamReader& reader, WindowsRecordTarget& target);

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
};

#endif  // KELP_DRIVER_COMMANDS_STREAMCOMMAND_H_
