// One record head of a Windows backup stream as the driver's reader found it
// in a file: where it lies, its header fields and its decoded name. Plain
// data, shared by the reader, the sparse layout and the listing.
#ifndef KELP_DRIVER_INPUT_BACKUPSTREAMRECORD_H_
#define KELP_DRIVER_INPUT_BACKUPSTREAMRECORD_H_

#include <stdint.h>

#include <string>

struct BackupStreamRecord {
  uint64_t offset;  // of the header in the file
  uint32_t dwStreamId;
  uint32_t dwStreamAttributes;
  uint64_t Size;
  uint32_t dwStreamNameSize;
  std::string name;  // decoded to UTF-8
  // Sparse blocks: the file offset their body begins with, when the body is
  // long enough to hold it and lies in the file.
  bool hasSparseOffset = false;
  uint64_t sparseOffset = 0;
};

#endif  // KELP_DRIVER_INPUT_BACKUPSTREAMRECORD_H_
