// Reads the record heads of a Windows backup stream (the BackupRead format)
// from a file, without the plug-in: the driver uses it to list a stream, to
// learn, before a restore, how many $DATA bytes the stream announces, and to
// find the layout of a sparse file (SparseDataLayout).
//
// A record is a 20-byte little-endian header (dwStreamId, dwStreamAttributes,
// Size, dwStreamNameSize), a UTF-16LE name of dwStreamNameSize bytes and a
// body of Size bytes. Bodies are skipped, never read, except for the 8-byte
// file offset that begins a sparse block. The walk stops at the first record
// that ends beyond the file (the stream is truncated) or whose header breaks
// the format's limits (stream id above 11, name above 524 bytes): the same
// limits as the plug-in's parser, so the walk finds the record it refuses.
//
// Holds nothing but the summary and sparse layout of the last walk. Errors:
// walk() returns false only when the file cannot be read; a truncated or
// invalid stream is reported in the summary, a broken sparse layout in
// sparseLayout(). One thread at a time.
#ifndef KELP_DRIVER_INPUT_BACKUPSTREAMREADER_H_
#define KELP_DRIVER_INPUT_BACKUPSTREAMREADER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "driver/input/BackupStreamRecord.h"
#include "driver/input/SparseDataLayout.h"

struct BackupStreamSummary {
  uint64_t records = 0;
  uint64_t dataBytes = 0;          // bodies of $DATA records, as announced
  bool dataBytesOverflow = false;  // their sum passes 2^64 - 1 (dataBytes is then the max)
  uint64_t overflowOffset = 0;     // the record whose size made the sum pass it
  uint64_t otherBytes = 0;         // bodies of every other record
  uint64_t sparseBlocks = 0;       // records of stream id 9
  uint64_t sparseBytes = 0;        // file bytes those blocks carry, offsets left out
  bool truncated = false;          // the last record ends beyond the file
  bool invalid = false;            // a header breaks the format's limits
  uint64_t stopOffset = 0;         // where a truncated or invalid record begins
  std::string problem;             // what was wrong there, for messages
};

class BackupStreamReader {
 public:
  typedef std::function<void(const BackupStreamRecord&)> RecordFn;

  // Walks the heads of the stream in `fd`, `fileSize` bytes long, calling
  // onRecord (may be empty) for each complete head in order.
  bool walk(int fd, uint64_t fileSize, const RecordFn& onRecord);

  const BackupStreamSummary& summary() const { return summary_; }
  const std::string& error() const { return error_; }

  const SparseDataLayout& sparseLayout() const { return layout_; }

  // UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
  static std::string nameFromUtf16le(const char* bytes, size_t length);

 private:
  bool readAt(int fd, char* to, size_t length, uint64_t offset);

  BackupStreamSummary summary_;
  SparseDataLayout layout_;
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_BACKUPSTREAMREADER_H_
