// What restoring one input to one output came to: the exit status of the
// command that restored it alone (0, or the status of a failure it has
// already reported) and, on success, the bytes it placed. A set restore adds
// these up; a single restore returns the status.
//
// A plain value type; no errors of its own.
#ifndef KELP_DRIVER_COMMANDS_ITEMRESULT_H_
#define KELP_DRIVER_COMMANDS_ITEMRESULT_H_

#include <stdint.h>

struct ItemResult {
  // A failure's status (or 0 without bytes), so a failed step's
  // `return status;` reads as before.
  ItemResult(int status_) : status(status_) {}  // NOLINT(runtime/explicit)
  ItemResult(int status_, uint64_t placed_) : status(status_), placed(placed_) {}

  bool ok() const { return status == 0; }

  int status;
  uint64_t placed = 0;
};

#endif  // KELP_DRIVER_COMMANDS_ITEMRESULT_H_
