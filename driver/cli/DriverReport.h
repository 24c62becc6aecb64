// What kelp-restore tells its user about one run: a failure as one line on
// stderr (and, with --json, an error record on stdout), and the summary of a
// success on stderr unless --quiet (with --json, a result record on stdout
// with the fields every result shares).
//
// An item of a set restore has a report of its own that borrows the set's
// progress: its lines are printed whole while the set's bar is cleared, and
// its error record names the item's input and output.
//
// Borrows the options and the set's progress; owns nothing. Writes only to
// stdout and stderr. One thread per report; the reports of a set's items
// may be used from several threads at once.
#ifndef KELP_DRIVER_CLI_DRIVERREPORT_H_
#define KELP_DRIVER_CLI_DRIVERREPORT_H_

#include <stdint.h>

#include <string>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/JsonLine.h"

class SetProgress;

class DriverReport {
 public:
  static constexpr int kExitFailure = 1;

  // `set`: the progress of the set this item belongs to; null for a single
  // restore.
  explicit DriverReport(const DriverOptions& options, SetProgress* set = nullptr);

  // Prints "kelp-restore: LINE" and returns kExitFailure.
  int fail(const std::string& line) const;

  // The summary line and, with --json, `result` with the shared fields.
  void result(const std::string& line, JsonLine fields, uint64_t placed, double seconds) const;
  // For an item of a set whose output waits for its commit batch: result()
  // keeps its JSON record in `held` (borrowed; left empty without --json)
  // instead of printing it, and printHeld() prints it once the output is in
  // place.
  void holdResultIn(std::string* held) { held_ = held; }
  void printHeld(const std::string& record) const;

  // An interrupted run: "kelp-restore: LINE" on stderr and, with `json`, an
  // error record with `exitStatus` on stdout. Needs no DriverReport, so a
  // thread that outlives the report can say it.
  static void interrupted(const std::string& line, int exitStatus, bool json);

  // The JSON line of a failure: {"kind":"error","message":...,"exit_status":1}.
  static JsonLine errorRecord(const std::string& message);

 private:
  const DriverOptions& options_;
  SetProgress* const set_;
  std::string* held_ = nullptr;
};

#endif  // KELP_DRIVER_CLI_DRIVERREPORT_H_
