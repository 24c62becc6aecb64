/*
 * Reports the outcome of one run as a line on stderr and, with --json, as a JSON record on stdout.
 * When the report belongs to a set item, each print first takes SetProgress::holdLines(), which
 * clears the shared bar and keeps concurrent items' lines from interleaving. holdResultIn() can
 * make result() store its record for printHeld() to print later.
 */
#include "driver/cli/DriverReport.h"

#include <stdio.h>

#include <mutex>

#include "driver/cli/SetProgress.h"

namespace {

constexpr const char* kProgramName = "kelp-restore";
// Names of DriverOptions::Command values in JSON results.
constexpr const char* kCommandNames[] = {"file", "stream", "list", "merge"};

}  // namespace

DriverReport::DriverReport(const DriverOptions& options, SetProgress* set)
    : options_(options), set_(set) {}

JsonLine DriverReport::errorRecord(const std::string& message) {
  return JsonLine()
      .addString("kind", "error")
      .addString("message", message)
      .addSigned("exit_status", kExitFailure);
}

// Takes no lock and touches no SetProgress, so it still works after every report is gone; stderr
// is flushed before the record goes to stdout.
void DriverReport::interrupted(const std::string& line, int exitStatus, bool json) {
  fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  fflush(stderr);
  if (json) {
    JsonLine()
        .addString("kind", "error")
        .addString("message", line)
        .addSigned("exit_status", exitStatus)
        .print(stdout);
    fflush(stdout);
  }
}

int DriverReport::fail(const std::string& line) const {
  // Stays unlocked for a single restore, where set_ is null and no other thread prints.
  std::unique_lock<std::mutex> hold;
  if (set_ != nullptr) hold = set_->holdLines();
  fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  if (options_.json) {
    JsonLine record = errorRecord(line);
    // An item of a set: which one failed.
    if (set_ != nullptr) {
      record.addString("input", options_.inputs.empty() ? "" : options_.inputs[0])
          .addString("output", options_.output);
    }
    record.print(stdout);
  }
  return kExitFailure;
}

void DriverReport::result(const std::string& line, JsonLine fields, uint64_t placed,
                          double seconds) const {
  std::unique_lock<std::mutex> hold;
  // The lock, which also clears the bar, is taken only when something will be printed: with
  // --quiet and no --json, nothing is.
  if (set_ != nullptr && (!options_.quiet || options_.json)) hold = set_->holdLines();
  if (!options_.quiet) fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  if (options_.json) {
    JsonLine record;
    record.addString("kind", "result")
        .addString("command", kCommandNames[static_cast<int>(options_.command)])
        .addStrings("inputs", options_.inputs)
        .addString("output", options_.output)
        .addUnsigned("bytes_placed", placed)
        .addReal("seconds", seconds)
        .addFields(fields);
    if (held_ != nullptr) {
      *held_ = record.text();
    } else {
      record.print(stdout);
    }
  }
}

void DriverReport::printHeld(const std::string& record) const {
  if (record.empty()) return;
  std::unique_lock<std::mutex> hold;
  if (set_ != nullptr) hold = set_->holdLines();
  fprintf(stdout, "%s\n", record.c_str());
  fflush(stdout);
}
