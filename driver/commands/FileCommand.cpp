/*
 * Restores one sparse file. It reads the input's ranges, creates the output at the input's size,
 * and passes all the ranges to a RestoreSession as one item. It then checks the extent, commits,
 * and reports data bytes, hole bytes and the hole count. Any step's nonzero status returns at
 * once, converted to an ItemResult without bytes.
 */
#include "driver/commands/FileCommand.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/cli/JsonLine.h"
#include "driver/input/SparseInput.h"
#include "driver/io/FileRange.h"
#include "driver/session/RestoreSession.h"

ItemResult FileCommand::restore() {
  SparseInput input;
  // report_.fail() prints the input's error and returns kExitFailure, which becomes the item's
  // status.
  if (!input.open(options_.inputs[0])) return report_.fail(input.error());
  std::vector<FileRange> ranges;
  if (!input.ranges(ranges)) return report_.fail(input.error());
  const uint64_t size = input.size();

  RestoreSession session(options_, plugin_, report_, RestoreSession::deliveryFor(options_),
                         shared_);
  if (int status = session.createOutput(size)) return status;
  session.start(size);
  RestoreSession::Item item(input, ranges, size);
  item.lastData = RestoreSession::LastData::kInEof;
  if (int status = session.restoreItem(item)) return status;
  if (int status = session.checkExtent(item)) return status;
  // Counted, not copied: a file of a million ranges needs no second list.
  const size_t holes = static_cast<size_t>(
      std::count_if(ranges.begin(), ranges.end(), [](const FileRange& r) { return r.hole; }));
  if (int status = session.commit(size)) return status;
  session.report(
      "file " + input.path() + " -> " + options_.output + ": " +
          session.progress().summary(size, std::to_string(session.dataBytes()) + " data, " +
                                               std::to_string(session.holeBytes()) + " in " +
                                               std::to_string(holes) + " holes"),
      JsonLine()
          .addUnsigned("data_bytes", session.dataBytes())
          .addUnsigned("hole_bytes", session.holeBytes())
          .addUnsigned("holes", holes),
      size);
  // Only a full success carries the byte count that a set restore adds up.
  return ItemResult(0, size);
}
