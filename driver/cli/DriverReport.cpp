#include "driver/cli/DriverReport.h"

#include <stdio.h>

namespace {

constexpr const char* kProgramName = "kelp-restore";
// Names of DriverOptions::Command values in JSON results.
constexpr const char* kCommandNames[] = {"file", "stream", "list", "merge"};

}  // namespace

DriverReport::DriverReport(const DriverOptions& options) : options_(options) {}

JsonLine DriverReport::errorRecord(const std::string& message) {
  return JsonLine()
      .addString("kind", "error")
      .addString("message", message)
      .addSigned("exit_status", kExitFailure);
}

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
  fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
  if (options_.json) errorRecord(line).print(stdout);
  return kExitFailure;
}

void DriverReport::result(const std::string& line, JsonLine fields, uint64_t placed,
                          double seconds) const {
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
    record.print(stdout);
  }
}
