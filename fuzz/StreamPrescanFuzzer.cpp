// Fuzz target: arbitrary bytes as a Windows backup stream in a memory file,
// through the driver's pre-scan: BackupStreamReader::walk with its sparse
// layout, and a checking StreamRecordPlan fed every record head, as
// kelp-restore stream does before it creates an output.
//
// Input: byte 0 picks the plan's stream name limit (modulo the number of
// limits); the rest is the stream.
//
// Checked: the walk reads a memory file without failing, stops inside the
// stream and counts no more records than it holds; a sparse layout that did
// not fail has ranges in order, apart, non-empty, within its file size and,
// for a whole stream, lying in it; a plan that did not fail covers each
// alternate stream from 0 to its size with ranges in order, its data lying
// in the stream, its name within the limit, its metadata within the record
// size limit.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "driver/input/BackupStreamReader.h"
#include "driver/input/StreamRecordPlan.h"
#include "driver/io/FileIo.h"
#include "fuzz/FuzzCheck.h"

extern const char* const kFuzzTargetName = "stream pre-scan";

namespace {

constexpr size_t kNameLimits[] = {1, 16, 250, 765};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = kNameLimits[data[0] % (sizeof kNameLimits / sizeof kNameLimits[0])];
  ++data;
  --size;
  const int fd = memfd_create("stream", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create failed");
  check(pwriteAll(fd, data, size, 0).complete(), "cannot write the memory file");

  BackupStreamReader reader;
  StreamRecordPlan plan(limit, true);
  check(reader.walk(fd, size,
                    [&](const BackupStreamRecord& record) {
                      check(record.offset < size, "a record beyond the stream");
                      plan.add(fd, size, record);
                    }),
        "the walk failed on a memory file");
  plan.finish();
  close(fd);

  const BackupStreamSummary& summary = reader.summary();
  check(summary.stopOffset <= size, "stopped beyond the stream");
  check(summary.records <= size / 20 + 1, "more records than the stream holds");
  const bool whole = !summary.truncated && !summary.invalid;

  const SparseDataLayout& layout = reader.sparseLayout();
  if (layout.sparse() && !layout.failed()) {
    uint64_t end = 0;
    for (const SparseRange& range : layout.ranges()) {
      check(range.length > 0, "an empty sparse range");
      check(range.fileOffset >= end, "sparse ranges out of order");
      end = range.fileOffset + range.length;
      if (whole) check(range.inputOffset + range.length <= size, "a sparse range past the stream");
    }
    if (whole) check(end <= layout.fileSize(), "sparse ranges past the file size");
  }

  if (!plan.failed() && whole) {
    for (const StreamRecordPlan::AlternateStream& stream : plan.streams()) {
      check(!stream.name.empty() && stream.name.size() <= limit, "stream name out of bounds");
      uint64_t at = 0;
      for (const FileRange& range : stream.ranges) {
        check(range.offset == at && range.length > 0, "stream ranges leave a gap or overlap");
        if (!range.hole) check(range.source + range.length <= size, "stream data past the stream");
        at = range.end();
      }
      check(at == stream.size, "stream ranges do not reach its size");
    }
    for (const StreamRecordPlan::Metadata* m :
         {&plan.security(), &plan.eas(), &plan.objectId(), &plan.reparse()})
      check(m->value.size() <= StreamRecordPlan::kMaxMetadataBody, "metadata above the limit");
  }
  return 0;
}
