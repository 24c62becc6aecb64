// kelp-restore stream --list: the record heads of a Windows backup stream,
// one line each (with --json, one record each), then the totals, read by
// BackupStreamReader without the plug-in.
//
// Borrows the options and the report. Errors: print() lists what it could
// read, then reports a truncated or invalid stream or a broken sparse layout
// as one line and returns the exit status. One thread.
#ifndef KELP_DRIVER_COMMANDS_STREAMLISTING_H_
#define KELP_DRIVER_COMMANDS_STREAMLISTING_H_

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"

class StreamListing {
 public:
  StreamListing(const DriverOptions& options, const DriverReport& report);

  // Lists options.inputs[0] on stdout; returns 0 or the exit status.
  int print();

 private:
  const DriverOptions& options_;
  const DriverReport& report_;
};

#endif  // KELP_DRIVER_COMMANDS_STREAMLISTING_H_
