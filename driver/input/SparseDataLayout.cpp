#include "driver/input/SparseDataLayout.h"

#include <string>

#include "driver/input/BackupStreamReader.h"

namespace {

std::string number(uint64_t value) { return std::to_string(value); }

}  // namespace

void SparseDataLayout::fail(uint64_t recordOffset, const std::string& what) {
  if (error_.empty()) error_ = "sparse block at offset " + number(recordOffset) + ": " + what;
}

void SparseDataLayout::add(const BackupStreamRecord& record) {
  if (failed()) return;
  switch (record.dwStreamId) {
    case BackupStreamReader::kBackupData:
      if (dataBlocks_ > 0) {
        error_ = "$DATA record at offset " + number(record.offset) +
                 " follows the sparse blocks of an earlier $DATA record";
        return;
      }
      inAlternateStream_ = false;
      if (record.Size > 0) dataHasBody_ = true;
      return;
    case BackupStreamReader::kBackupAlternateData:
      inAlternateStream_ = true;
      return;
    case BackupStreamReader::kBackupSparseBlock:
      if (inAlternateStream_) {
        ++otherStreamBlocks_;
      } else {
        addDataBlock(record);
      }
      return;
    default:
      return;
  }
}

void SparseDataLayout::addDataBlock(const BackupStreamRecord& record) {
  ++dataBlocks_;
  lastBlockOffset_ = record.offset;
  if (dataHasBody_) {
    fail(record.offset,
         "the $DATA record before it has a body of its own; a sparse file's $DATA "
         "record is empty");
    return;
  }
  if (record.Size < BackupStreamReader::kSparseBlockOffsetSize) {
    fail(record.offset, "its body of " + number(record.Size) + " bytes cannot hold the " +
                            number(BackupStreamReader::kSparseBlockOffsetSize) +
                            "-byte file offset");
    return;
  }
  // A block whose offset lies beyond the end of the input: the stream is
  // truncated, which the reader reports.
  if (!record.hasSparseOffset) return;
  const uint64_t offset = record.sparseOffset;
  const uint64_t length = record.Size - BackupStreamReader::kSparseBlockOffsetSize;
  if (endSeen_) {
    fail(record.offset, "it lies past the end marker (file size " + number(fileSize_) + ")");
    return;
  }
  if (length > UINT64_MAX - offset) {
    fail(record.offset,
         "file offset " + number(offset) + " + length " + number(length) + " wraps past 2^64");
    return;
  }
  if (offset < rangesEnd_) {
    fail(record.offset, "file offset " + number(offset) +
                            " lies before the end of the previous block (" + number(rangesEnd_) +
                            "): blocks out of order or overlapping");
    return;
  }
  if (length == 0) {
    endSeen_ = true;
    fileSize_ = offset;
    return;
  }
  ranges_.push_back({offset, length,
                     record.offset + BackupStreamReader::kHeaderSize + record.dwStreamNameSize +
                         BackupStreamReader::kSparseBlockOffsetSize});
  rangesEnd_ = offset + length;
}

void SparseDataLayout::finish() {
  if (failed() || dataBlocks_ == 0 || endSeen_) return;
  fail(lastBlockOffset_,
       "the last sparse block of $DATA, and no end marker (an empty block at "
       "the file's size) follows it");
}
