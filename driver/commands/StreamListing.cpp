#include "driver/commands/StreamListing.h"

#include <stdio.h>

#include <string>

#include "common/BackupStreamFormat.h"
#include "driver/cli/JsonLine.h"
#include "driver/input/BackupStreamReader.h"
#include "driver/input/SparseInput.h"

namespace {}  // namespace

StreamListing::StreamListing(const DriverOptions& options, const DriverReport& report)
    : options_(options), report_(report) {}

int StreamListing::print() {
  SparseInput input;
  if (!input.open(options_.inputs[0])) return report_.fail(input.error());
  BackupStreamReader reader;
  const bool json = options_.json;
  if (!json) {
    printf("%12s  %-2s %-27s  %-10s  %12s  %s\n", "offset", "id", "type", "attributes", "size",
           "name or sparse range");
  }
  // Sparse blocks after an alternate data record are that stream's.
  bool inAlternateStream = false;
  bool ok = reader.walk(
      input.fd(), input.size(), [json, &inAlternateStream](const BackupStreamRecord& r) {
        if (r.dwStreamId == backup_stream::kData) inAlternateStream = false;
        if (r.dwStreamId == backup_stream::kAlternateData) inAlternateStream = true;
        const uint64_t length =
            r.hasSparseOffset ? r.Size - backup_stream::kSparseBlockOffsetSize : 0;
        if (json) {
          JsonLine line;
          line.addString("kind", "record")
              .addUnsigned("offset", r.offset)
              .addUnsigned("stream_id", r.dwStreamId)
              .addString("type", backup_stream::streamIdName(r.dwStreamId))
              .addUnsigned("attributes", r.dwStreamAttributes)
              .addUnsigned("size", r.Size)
              .addString("name", r.name);
          if (r.hasSparseOffset) {
            line.addUnsigned("file_offset", r.sparseOffset)
                .addUnsigned("length", length)
                .addBool("end_marker", length == 0)
                .addBool("alternate_stream", inAlternateStream);
          }
          line.print(stdout);
          return;
        }
        std::string detail = r.name;
        if (r.hasSparseOffset) {
          detail = "file offset " + std::to_string(r.sparseOffset) + ", " +
                   (length == 0 ? std::string("end marker") : std::to_string(length) + " bytes") +
                   (inAlternateStream ? " (alternate stream)" : "");
        }
        printf("%12llu  %2u %-27s  0x%08X  %12llu  %s\n", static_cast<unsigned long long>(r.offset),
               r.dwStreamId, backup_stream::streamIdName(r.dwStreamId), r.dwStreamAttributes,
               static_cast<unsigned long long>(r.Size), detail.c_str());
      });
  if (!ok) return report_.fail(input.path() + ": " + reader.error());
  const BackupStreamSummary& s = reader.summary();
  if (json) {
    JsonLine()
        .addString("kind", "totals")
        .addUnsigned("records", s.records)
        .addUnsigned("stream_bytes", input.size())
        .addUnsigned("data_bytes", s.dataBytes)
        .addUnsigned("other_bytes", s.otherBytes)
        .addUnsigned("sparse_blocks", s.sparseBlocks)
        .addUnsigned("sparse_bytes", s.sparseBytes)
        .print(stdout);
  } else {
    printf("%llu records, %llu bytes: %llu of $DATA, %llu in other records",
           static_cast<unsigned long long>(s.records),
           static_cast<unsigned long long>(input.size()),
           static_cast<unsigned long long>(s.dataBytes),
           static_cast<unsigned long long>(s.otherBytes));
    if (s.sparseBlocks > 0) {
      printf(" (%llu in %llu sparse blocks)", static_cast<unsigned long long>(s.sparseBytes),
             static_cast<unsigned long long>(s.sparseBlocks));
    }
    printf("\n");
  }
  fflush(stdout);
  if (s.truncated || s.invalid) {
    return report_.fail(input.path() + ": " +
                        (s.truncated ? "truncated stream: " : "invalid stream: ") + s.problem +
                        " at offset " + std::to_string(s.stopOffset));
  }
  if (reader.sparseLayout().failed())
    return report_.fail(input.path() + ": " + reader.sparseLayout().error());
  return 0;
}
